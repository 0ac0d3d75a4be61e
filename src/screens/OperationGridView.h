#pragma once
#include <QColor>
#include <QDateTime>
#include <QList>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <optional>

class QTimer;

namespace tarnwick {

class LanguageStore;

// A strip of small rounded cells that fill from the first as work advances, the front cell pulsing; or,
// indeterminate, a bright band sweeping back and forth. One still picture when the desktop asks for less
// motion. Everything drawn follows from the inputs and the time.
class OperationGridView : public QWidget {
    Q_OBJECT
public:
    static constexpr int gridHeight = 64;
    static constexpr int frameIntervalMs = 33;

    struct Options {
        LanguageStore* languages = nullptr;  // none: the shared store
        std::optional<bool> reduceMotion;    // none: the desktop's setting
        std::function<QDateTime()> now;      // none: the current time
    };

    explicit OperationGridView(Options options, QWidget* parent = nullptr);
    explicit OperationGridView(QWidget* parent = nullptr);

    // Cells for a size, in row order: up to 28 columns and 4 rows of squares 3 apart, centred.
    static QList<QRectF> cellRects(const QSizeF& size);
    // Intensity of cell `u` of `n` (0 unlit .. 0.95); `t` in seconds since 2001-01-01 00:00 UTC.
    static double cellIntensity(int u, int n, double fraction, bool indeterminate, double t);
    static double referenceSeconds(const QDateTime& time);
    // The accessibility value: the whole percentage done, or the loading text when indeterminate.
    QString valueText() const;

    void setFraction(double fraction);
    double fraction() const { return fraction_; }
    void setIndeterminate(bool indeterminate);
    bool indeterminate() const { return indeterminate_; }
    void setColor(const QColor& color);
    bool reduceMotion() const { return reduceMotion_; }
    bool isAnimating() const;
    // A label the screen gives the placed grid, read before the grid's own.
    void setPlacedLabel(const QString& label);

    QSize sizeHint() const override { return {320, gridHeight}; }
    QSize minimumSizeHint() const override { return {16, gridHeight}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateAccessibility();
    LanguageStore& languages() const;
    double now() const;

    Options options_;
    bool reduceMotion_;
    double fraction_ = 0;
    bool indeterminate_ = false;
    QColor color_;
    QString placedLabel_;
    QTimer* timer_;
};

}  // namespace tarnwick

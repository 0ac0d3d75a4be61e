#pragma once
#include <QAbstractButton>
#include <QColor>

class QVariantAnimation;

namespace tarnwick {

// How a section tab is drawn: brand colour when selected, secondary otherwise, on a faint rounded fill.
struct HistoryTabButtonStyle {
    bool isSelected = false;

    struct Look {
        QColor foreground;
        QColor fill;
        qreal cornerRadius = 8;
        bool operator==(const Look&) const = default;
    };
    Look look(bool pressed, const QColor& accent, const QColor& primary, const QColor& secondary) const;
};

// A section tab: symbol and title centred on the whole width it is given.
class HistoryTabButton : public QAbstractButton {
    Q_OBJECT
public:
    HistoryTabButton(const QString& title, const QString& symbol, QWidget* parent = nullptr);

    bool isSelected() const { return selected_; }
    // Changes of the selection blend over 0.16 s (ease in and out) unless `animated` is false.
    void setSelected(bool selected, bool animated = true);
    QString symbol() const { return symbol_; }
    HistoryTabButtonStyle::Look currentLook() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString symbol_;
    bool selected_ = false;
    qreal selection_ = 0;  // drawn selection, 0 unselected .. 1 selected
    QVariantAnimation* animation_;
};

}  // namespace tarnwick

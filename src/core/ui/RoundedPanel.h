#pragma once
#include <QColor>
#include <QWidget>

namespace tarnwick {

// A container drawn as a rounded rectangle with a fill and an optional 1-pixel outline; cards and
// banners are built on it.
class RoundedPanel : public QWidget {
    Q_OBJECT
public:
    explicit RoundedPanel(QWidget* parent = nullptr);
    RoundedPanel(const QColor& fill, const QColor& border, qreal radius, QWidget* parent = nullptr);

    void setLook(const QColor& fill, const QColor& border, qreal radius);
    QColor fill() const { return fill_; }
    QColor border() const { return border_; }
    qreal radius() const { return radius_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fill_ = Qt::transparent;
    QColor border_ = Qt::transparent;
    qreal radius_ = 0;
};

}  // namespace tarnwick

#pragma once
#include <QAbstractButton>
#include <QColor>

class QHBoxLayout;

namespace tarnwick {

// A whole rounded card that takes clicks: its row of children is laid out in `row()`, the fill is drawn
// under it. Children that are plain labels pass their clicks on to the card.
class CardButton : public QAbstractButton {
    Q_OBJECT
public:
    CardButton(qreal radius, QWidget* parent = nullptr);

    QHBoxLayout* row() const { return row_; }
    void setFill(const QColor& fill);
    QColor fill() const { return fill_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QHBoxLayout* row_;
    QColor fill_ = Qt::transparent;
    qreal radius_;
};

}  // namespace tarnwick

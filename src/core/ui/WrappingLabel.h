#pragma once
#include <QLabel>

namespace tarnwick {

// A word-wrapping label that asks its layout for exactly the height its lines take at its current width.
// A plain wrapping label asks for the height of a guessed narrower width, which leaves gaps under short
// texts.
class WrappingLabel : public QLabel {
    Q_OBJECT
public:
    explicit WrappingLabel(const QString& text = {}, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
};

}  // namespace tarnwick

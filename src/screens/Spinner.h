#pragma once
#include <QWidget>

class QTimer;

namespace tarnwick {

// A small spinning arc in the text colour, turning only while shown.
class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(int side, QWidget* parent = nullptr);
    bool isSpinning() const;
    QSize sizeHint() const override { return {side_, side_}; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int side_;
    int angle_ = 0;
    QTimer* timer_;
};

}  // namespace tarnwick

#pragma once
#include <QWidget>

namespace tarnwick {

// A row whose whole rectangle takes clicks: a press and release inside it that no child control took.
class ClickableRow : public QWidget {
    Q_OBJECT
public:
    explicit ClickableRow(QWidget* parent = nullptr);

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool pressed_ = false;
};

}  // namespace tarnwick

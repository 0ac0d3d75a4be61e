#pragma once
#include <QAbstractButton>
#include <QList>
#include <QWidget>

namespace tarnwick {

// A row of mutually exclusive options on one rounded track. Each option is a checkable button named
// after its identifier, so it can be found and pressed.
class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    struct Option {
        QString title;
        QString identifier;
    };

    explicit SegmentedControl(const QList<Option>& options, QWidget* parent = nullptr);

    int currentIndex() const { return current_; }
    void setCurrentIndex(int index);
    QAbstractButton* button(int index) const { return buttons_.value(index); }

signals:
    // Only when the user picks another option.
    void activated(int index);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QList<QAbstractButton*> buttons_;
    int current_ = 0;
};

}  // namespace tarnwick

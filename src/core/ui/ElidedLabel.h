#pragma once
#include <QWidget>

namespace tarnwick {

// One line of outside text (a name, a path) cut in the middle when it does not fit, so both its start and
// its end stay readable. Line breaks in the text are shown as blanks; the text is never taken as markup.
class ElidedLabel : public QWidget {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);
    // What is drawn at the current width.
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString oneLine() const;

    QString text_;
};

}  // namespace tarnwick

#pragma once
#include <QWidget>

namespace tarnwick {

// One line of text cut in the middle with an ellipsis when it does not fit, so both the start and the
// end of a long name stay visible. Line breaks and other control characters in the text (names from
// disk may hold them) are drawn as visible marks, never as a second line. text() stays the whole text.
class ElidedLabel : public QWidget {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);
    // The line drawn at the current width.
    QString shownText() const;
    // `text` with every line break or control character replaced by a visible mark.
    static QString singleLine(const QString& text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString text_;
    QString line_;
};

}  // namespace tarnwick

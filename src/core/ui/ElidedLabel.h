#pragma once
#include <QStringList>
#include <QWidget>

namespace tarnwick {

// One line of text cut with an ellipsis when it does not fit, in the middle unless told otherwise, so both
// the start and the end of a long name stay visible. Line breaks and other control characters in the text
// (names from disk may hold them) are drawn as visible marks, never as a second line, and bidirectional
// overrides as U+FFFD, so a name cannot reorder what is shown. text() stays the whole text. With a limit of
// two lines, a text too wide for one fills the first line and continues on the second; one too long for
// both is cut in the middle, where the first line ends.
class ElidedLabel : public QWidget {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);
    void setElideMode(Qt::TextElideMode mode);
    // One (the default) or two lines; two always cut in the middle.
    void setMaximumLineCount(int lines);
    // The line drawn at the current width; with two lines, both joined by a line feed.
    QString shownText() const;
    // `text` with every line break, control character or bidirectional override replaced by a visible mark.
    static QString singleLine(const QString& text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return maxLines_ > 1; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString text_;
    QString line_;
    Qt::TextElideMode mode_ = Qt::ElideMiddle;
    int maxLines_ = 1;
    QStringList linesAt(int width) const;
};

}  // namespace tarnwick

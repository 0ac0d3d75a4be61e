#pragma once
#include <QLabel>
#include <QStringList>

namespace tarnwick {

// A label of at most `maxLines` lines: wrapped at word boundaries, else between characters, and the last
// line cut with an ellipsis when the text goes on. Cuts fall between whole characters (grapheme
// clusters), never inside one. text() stays the whole text.
class LineLimitedLabel : public QLabel {
    Q_OBJECT
public:
    LineLimitedLabel(const QString& text, int maxLines, QWidget* parent = nullptr);

    // The lines shown for `text` in `font` at `width` pixels.
    static QStringList fittedLines(const QString& text, const QFont& font, int width, int maxLines);
    // The lines shown at `width` pixels of content, and at the current width.
    QStringList lines(int width) const { return fittedLines(text(), font(), width, maxLines_); }
    QStringList shownLines() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int maxLines_;
};

}  // namespace tarnwick

#pragma once
#include <QWidget>

namespace tarnwick {

// One line of plain text cut with an ellipsis where it does not fit (in the middle by default, so both
// ends of a path stay readable). Line breaks and other control characters show as U+FFFD, so a name
// cannot draw a second line or hide part of itself.
class ElidedLabel : public QWidget {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text = {}, Qt::TextElideMode mode = Qt::ElideMiddle, QWidget* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);
    // The text as drawn at the current width.
    QString shownText() const;
    // The one-line form of a text: control characters and bidirectional overrides replaced.
    static QString singleLine(const QString& text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString text_;
    QString line_;
    Qt::TextElideMode mode_;
};

}  // namespace tarnwick

#pragma once
#include <QWidget>

namespace tarnwick {

// One line of outside text (a name, a path) cut where it does not fit, in the middle by default so both its
// start and its end stay readable. Line breaks and tabs show as blanks, other control characters and
// bidirectional overrides as U+FFFD, so a name can neither draw a second line nor reorder what is shown;
// the text is never taken as markup.
class ElidedLabel : public QWidget {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);
    void setElideMode(Qt::TextElideMode mode);
    // What is drawn at the current width.
    QString shownText() const;
    // The one-line form of a text, as drawn before any cut.
    static QString singleLine(const QString& text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString text_;
    Qt::TextElideMode mode_ = Qt::ElideMiddle;
};

}  // namespace tarnwick

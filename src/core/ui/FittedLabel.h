#pragma once
#include <QWidget>

#include <optional>

namespace tarnwick {

// A one-line text that shrinks its font down to a minimum scale factor when it does not fit, and is cut
// with an ellipsis only below that.
class FittedLabel : public QWidget {
    Q_OBJECT
public:
    FittedLabel(const QString& text, const QFont& font, qreal minimumScaleFactor, QWidget* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);
    qreal minimumScaleFactor() const { return minimumScale_; }
    // The font drawn at the current width.
    QFont fittedFont() const;
    // The text drawn at the current width (cut with an ellipsis when even the smallest font is too wide).
    QString shownText() const;
    // Where the cut falls (the end of the line unless set) and where the line sits (the leading edge).
    void setElideMode(Qt::TextElideMode mode);
    void setHorizontalAlignment(Qt::Alignment alignment);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QFont font_;
    qreal minimumScale_;
    std::optional<Qt::TextElideMode> elideMode_;
    std::optional<Qt::Alignment> alignment_;
};

}  // namespace tarnwick

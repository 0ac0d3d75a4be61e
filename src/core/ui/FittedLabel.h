#pragma once
#include <QWidget>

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

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QFont font_;
    qreal minimumScale_;
};

}  // namespace tarnwick

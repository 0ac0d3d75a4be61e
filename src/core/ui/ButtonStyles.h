#pragma once
#include "core/ui/Theme.h"

#include <QAbstractButton>
#include <QColor>
#include <QFont>

class QVariantAnimation;

namespace tarnwick {

// Everything a button style decides for one state of a button.
struct ButtonLook {
    Theme::TextStyle textStyle = Theme::TextStyle::body;
    QFont::Weight weight = QFont::Normal;
    QColor textColor;
    int paddingH = 0;
    int paddingV = 0;
    qreal cornerRadius = 0;
    QColor fill;
    QColor border;             // a 1-pixel line over the fill; fully transparent when there is none
    qreal opacity = 1;         // of the whole button
    int pressAnimationMs = 0;  // ease-out
    bool singleLine = false;
    qreal minimumScaleFactor = 1;  // how far a single-line label may shrink before it is cut

    bool operator==(const ButtonLook&) const = default;
};

// The filled button of a screen's main action.
struct BrandButtonStyle {
    bool isEnabled = true;
    ColorScheme colorScheme = ColorScheme::light;
    ButtonLook look(bool pressed) const;
};

// A quiet button on a faint fill; `primary` is the label colour it is drawn on.
struct SecondaryButtonStyle {
    bool isEnabled = true;
    ButtonLook look(bool pressed, const QColor& primary) const;
};

// The compact button of list rows, filled when emphasized.
struct RowActionButtonStyle {
    bool emphasized = false;
    bool isEnabled = true;
    ColorScheme colorScheme = ColorScheme::light;
    ButtonLook look(bool pressed, const QColor& primary) const;
};

// A push button drawn with one of the shared styles. Enabled state and appearance come from the widget
// (its enabled flag and palette); changes of the pressed state are animated as the style says.
class StyledButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Kind { brand, secondary, rowEmphasized, rowPlain };

    explicit StyledButton(Kind kind, const QString& text = {}, QWidget* parent = nullptr);

    Kind kind() const { return kind_; }
    void setKind(Kind kind);
    // A symbol shown before the label, in the label's colour.
    void setSymbol(const QString& symbolName);
    QString symbol() const { return symbol_; }

    // The style's look for the button's current enabled state and appearance.
    ButtonLook look(bool pressed) const;
    // What is drawn now: the press animation's blend of the two looks.
    ButtonLook currentLook() const;
    // The label's font after shrinking a single-line label to the width it has.
    QFont fittedFont() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    // Return presses the button whose focus ring shows, before any default action of its window.
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void pressedChanged(bool pressed);
    QFont labelFont() const;
    int symbolExtent() const;

    Kind kind_;
    QString symbol_;
    qreal pressProgress_ = 0;  // 0 released .. 1 pressed
    QVariantAnimation* animation_;
};

}  // namespace tarnwick

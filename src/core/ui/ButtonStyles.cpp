#include "core/ui/ButtonStyles.h"

#include "core/ui/Symbols.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

namespace tarnwick {

namespace {

QColor onBrandText(ColorScheme scheme)
{
    return scheme == ColorScheme::dark ? QColor(0, 0, 0, qRound(0.85 * 255)) : QColor(Qt::white);
}

qreal rowOpacity(bool isEnabled, bool pressed)
{
    if (!isEnabled)
        return 0.38;
    return pressed ? 0.95 : 1.0;
}

constexpr int symbolGap = 5;

}  // namespace

ButtonLook BrandButtonStyle::look(bool pressed) const
{
    ButtonLook l;
    l.textStyle = Theme::TextStyle::headline;
    l.weight = QFont::DemiBold;
    l.textColor = onBrandText(colorScheme);
    l.paddingH = 22;
    l.paddingV = 10;
    l.cornerRadius = 12;
    // A disabled button ignores presses entirely.
    const bool shownPressed = pressed && isEnabled;
    l.fill = Theme::withOpacity(Theme::brandAccent(colorScheme), shownPressed ? 0.72 : 1.0);
    l.border = Qt::transparent;
    l.opacity = rowOpacity(isEnabled, shownPressed);
    l.pressAnimationMs = 120;
    return l;
}

ButtonLook SecondaryButtonStyle::look(bool pressed, const QColor& primary) const
{
    ButtonLook l;
    l.textStyle = Theme::TextStyle::subheadline;
    l.weight = QFont::Medium;
    l.textColor = primary;
    l.paddingH = 12;
    l.paddingV = 6;
    l.cornerRadius = 8;
    const bool shownPressed = pressed && isEnabled;
    l.fill = Theme::withOpacity(primary, shownPressed ? 0.12 : 0.055);
    l.border = Theme::withOpacity(primary, 0.08);
    l.opacity = isEnabled ? 1.0 : 0.45;
    l.pressAnimationMs = 100;
    return l;
}

ButtonLook RowActionButtonStyle::look(bool pressed, const QColor& primary) const
{
    ButtonLook l;
    l.textStyle = Theme::TextStyle::callout;
    l.singleLine = true;
    l.minimumScaleFactor = 0.8;
    l.paddingV = 4;
    l.cornerRadius = 7;
    l.pressAnimationMs = 100;
    const bool shownPressed = pressed && isEnabled;
    l.opacity = rowOpacity(isEnabled, shownPressed);
    if (emphasized) {
        l.weight = QFont::DemiBold;
        l.textColor = onBrandText(colorScheme);
        l.paddingH = 12;
        l.fill = Theme::withOpacity(Theme::brandAccent(colorScheme), shownPressed ? 0.72 : 1.0);
        l.border = Theme::withOpacity(primary, 0);
    } else {
        l.weight = QFont::Medium;
        l.textColor = primary;
        l.paddingH = 10;
        l.fill = Theme::withOpacity(primary, shownPressed ? 0.12 : 0.055);
        l.border = Theme::withOpacity(primary, 0.08);
    }
    return l;
}

StyledButton::StyledButton(Kind kind, const QString& text, QWidget* parent)
    : QAbstractButton(parent), kind_(kind), animation_(new QVariantAnimation(this))
{
    setText(text);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    animation_->setEasingCurve(QEasingCurve::OutCubic);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        pressProgress_ = v.toReal();
        update();
    });
    connect(this, &QAbstractButton::pressed, this, [this] { pressedChanged(true); });
    connect(this, &QAbstractButton::released, this, [this] { pressedChanged(false); });
}

void StyledButton::setKind(Kind kind)
{
    kind_ = kind;
    updateGeometry();
    update();
}

void StyledButton::setSymbol(const QString& symbolName)
{
    symbol_ = symbolName;
    updateGeometry();
    update();
}

ButtonLook StyledButton::look(bool pressed) const
{
    const ColorScheme scheme = Theme::colorScheme(palette());
    const QColor primary = Theme::primary(palette());
    switch (kind_) {
    case Kind::brand: return BrandButtonStyle{isEnabled(), scheme}.look(pressed);
    case Kind::secondary: return SecondaryButtonStyle{isEnabled()}.look(pressed, primary);
    case Kind::rowEmphasized: return RowActionButtonStyle{true, isEnabled(), scheme}.look(pressed, primary);
    case Kind::rowPlain: return RowActionButtonStyle{false, isEnabled(), scheme}.look(pressed, primary);
    }
    return {};
}

ButtonLook StyledButton::currentLook() const
{
    ButtonLook released = look(false);
    if (pressProgress_ <= 0)
        return released;
    const ButtonLook pressed = look(true);
    released.fill = Theme::blend(released.fill, pressed.fill, pressProgress_);
    released.border = Theme::blend(released.border, pressed.border, pressProgress_);
    released.opacity += (pressed.opacity - released.opacity) * pressProgress_;
    return released;
}

void StyledButton::pressedChanged(bool pressed)
{
    const ButtonLook l = look(pressed);
    animation_->stop();
    animation_->setDuration(l.pressAnimationMs);
    animation_->setStartValue(pressProgress_);
    animation_->setEndValue(pressed ? 1.0 : 0.0);
    animation_->start();
}

QFont StyledButton::labelFont() const
{
    const ButtonLook l = look(false);
    return Theme::font(l.textStyle, l.weight);
}

int StyledButton::symbolExtent() const
{
    if (symbol_.isEmpty())
        return 0;
    return QFontMetrics(labelFont()).height() + symbolGap;
}

QFont StyledButton::fittedFont() const
{
    const ButtonLook l = look(false);
    QFont f = labelFont();
    if (!l.singleLine || text().isEmpty())
        return f;
    const qreal available = width() - 2 * l.paddingH - symbolExtent();
    const qreal natural = QFontMetricsF(f).horizontalAdvance(text());
    if (natural <= available || available <= 0)
        return f;
    const qreal scale = std::max(l.minimumScaleFactor, available / natural);
    f.setPixelSize(std::max(1, int(f.pixelSize() * scale)));
    return f;
}

QSize StyledButton::sizeHint() const
{
    const ButtonLook l = look(false);
    const QFontMetrics fm(labelFont());
    const int textWidth = text().isEmpty() ? 0 : fm.horizontalAdvance(text());
    const int gap = (!symbol_.isEmpty() && textWidth == 0) ? symbolGap : 0;
    return {textWidth + symbolExtent() - gap + 2 * l.paddingH, fm.height() + 2 * l.paddingV};
}

QSize StyledButton::minimumSizeHint() const
{
    const ButtonLook l = look(false);
    if (!l.singleLine)
        return sizeHint();
    const QFontMetrics fm(labelFont());
    return {symbolExtent() + 2 * l.paddingH + fm.horizontalAdvance(u'…'), fm.height() + 2 * l.paddingV};
}

void StyledButton::paintEvent(QPaintEvent*)
{
    const ButtonLook l = currentLook();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(l.opacity);

    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, l.cornerRadius, l.cornerRadius);
    p.fillPath(shape, l.fill);
    if (l.border.alpha() > 0) {
        p.setPen(QPen(l.border, 1));
        p.drawPath(shape);
    }
    if (Theme::showsFocusRing(this)) {
        p.setPen(QPen(Theme::withOpacity(Theme::brandAccent(this), 0.6), 2));
        p.drawRoundedRect(box.adjusted(1, 1, -1, -1), l.cornerRadius - 1, l.cornerRadius - 1);
    }

    const QFont f = fittedFont();
    const QFontMetrics fm(f);
    const QRect inner = rect().adjusted(l.paddingH, l.paddingV, -l.paddingH, -l.paddingV);
    const int symbolSide = symbol_.isEmpty() ? 0 : QFontMetrics(labelFont()).height();
    const int gap = (symbolSide && !text().isEmpty()) ? symbolGap : 0;
    QString label = text();
    const int textRoom = std::max(0, inner.width() - symbolSide - gap);
    if (fm.horizontalAdvance(label) > textRoom)
        label = fm.elidedText(label, Qt::ElideRight, textRoom);
    const int contentWidth = symbolSide + gap + fm.horizontalAdvance(label);
    // Laid out by hand, so the mirroring of a right-to-left window is ours too: the symbol leads the text.
    const int left = inner.left() + std::max(0, (inner.width() - contentWidth) / 2);
    const int textWidth = fm.horizontalAdvance(label);
    const bool mirrored = isRightToLeft();
    int textX = left + (mirrored ? 0 : symbolSide + gap);
    if (symbolSide) {
        const int symbolX = mirrored ? left + textWidth + gap : left;
        const QRect symbolRect(symbolX, inner.top() + (inner.height() - symbolSide) / 2, symbolSide, symbolSide);
        p.drawPixmap(symbolRect, Symbols::pixmap(symbol_, symbolSide, l.textColor, devicePixelRatioF()));
    }
    p.setFont(f);
    p.setPen(l.textColor);
    p.drawText(QRect(textX, inner.top(), textWidth + 1, inner.height()),
               Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter, label);
}

namespace {

bool isPlainReturn(const QKeyEvent* key)
{
    return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
           (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

}  // namespace

bool StyledButton::event(QEvent* event)
{
    // Claimed before the window's own shortcuts for Return see it.
    if (event->type() == QEvent::ShortcutOverride && isPlainReturn(static_cast<QKeyEvent*>(event)) &&
        Theme::showsFocusRing(this)) {
        event->accept();
        return true;
    }
    return QAbstractButton::event(event);
}

void StyledButton::keyPressEvent(QKeyEvent* event)
{
    if (isPlainReturn(event) && Theme::showsFocusRing(this) && isEnabled()) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void StyledButton::changeEvent(QEvent* event)
{
    switch (event->type()) {
    case QEvent::EnabledChange:
    case QEvent::PaletteChange:
    case QEvent::FontChange:
        updateGeometry();
        update();
        break;
    default: break;
    }
    QAbstractButton::changeEvent(event);
}

}  // namespace tarnwick

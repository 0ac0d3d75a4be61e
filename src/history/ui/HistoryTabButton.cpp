#include "history/ui/HistoryTabButton.h"

#include "core/ui/Symbols.h"
#include "core/ui/Theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

namespace tarnwick {

namespace {
constexpr int verticalPadding = 7;
constexpr int symbolGap = 6;

QFont tabFont()
{
    return Theme::font(Theme::TextStyle::subheadline, QFont::Medium);
}
}  // namespace

HistoryTabButtonStyle::Look HistoryTabButtonStyle::look(bool pressed, const QColor& accent, const QColor& primary,
                                                        const QColor& secondary) const
{
    if (isSelected)
        return {accent, Theme::withOpacity(accent, pressed ? 0.20 : 0.12)};
    return {secondary, Theme::withOpacity(primary, pressed ? 0.08 : 0.035)};
}

HistoryTabButton::HistoryTabButton(const QString& title, const QString& symbol, QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol), animation_(new QVariantAnimation(this))
{
    animation_->setDuration(160);
    animation_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        selection_ = v.toReal();
        update();
    });
    setText(title);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::pressed, this, qOverload<>(&QWidget::update));
    connect(this, &QAbstractButton::released, this, qOverload<>(&QWidget::update));
}

void HistoryTabButton::setSelected(bool selected, bool animated)
{
    if (selected == selected_ && animation_->state() != QAbstractAnimation::Running)
        return;
    selected_ = selected;
    animation_->stop();
    if (!animated || !isVisible()) {
        selection_ = selected ? 1 : 0;
        update();
        return;
    }
    animation_->setStartValue(selection_);
    animation_->setEndValue(selected ? 1.0 : 0.0);
    animation_->start();
}

HistoryTabButtonStyle::Look HistoryTabButton::currentLook() const
{
    return HistoryTabButtonStyle{selected_}.look(isDown(), Theme::brandAccent(this), Theme::primary(palette()),
                                                 Theme::secondary(palette()));
}

QSize HistoryTabButton::sizeHint() const
{
    const QFontMetrics fm(tabFont());
    return {fm.height() + symbolGap + fm.horizontalAdvance(text()) + 16, fm.height() + 2 * verticalPadding};
}

QSize HistoryTabButton::minimumSizeHint() const
{
    const QFontMetrics fm(tabFont());
    return {fm.height() + 16, fm.height() + 2 * verticalPadding};
}

void HistoryTabButton::paintEvent(QPaintEvent*)
{
    HistoryTabButtonStyle::Look l = currentLook();
    if (selection_ > 0 && selection_ < 1) {
        // Mid-animation: blend the unselected and selected looks.
        const auto from = HistoryTabButtonStyle{false}.look(isDown(), Theme::brandAccent(this),
                                                            Theme::primary(palette()), Theme::secondary(palette()));
        const auto to = HistoryTabButtonStyle{true}.look(isDown(), Theme::brandAccent(this), Theme::primary(palette()),
                                                         Theme::secondary(palette()));
        l.fill = Theme::blend(from.fill, to.fill, selection_);
        l.foreground = Theme::blend(from.foreground, to.foreground, selection_);
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), l.cornerRadius, l.cornerRadius);
    p.fillPath(shape, l.fill);
    if (Theme::showsFocusRing(this)) {
        p.setPen(QPen(Theme::withOpacity(Theme::brandAccent(this), 0.6), 2));
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), l.cornerRadius - 1, l.cornerRadius - 1);
    }

    const QFont f = tabFont();
    const QFontMetrics fm(f);
    const int side = fm.height();
    const int room = width() - 8 - side - symbolGap;
    const QString label = fm.elidedText(text(), Qt::ElideRight, std::max(0, room));
    const int contentWidth = side + symbolGap + fm.horizontalAdvance(label);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const int start = (width() - contentWidth) / 2;
    const int symbolX = rtl ? start + contentWidth - side : start;
    const int textX = rtl ? start : start + side + symbolGap;
    p.drawPixmap(QRect(symbolX, (height() - side) / 2, side, side),
                 Symbols::pixmap(symbol_, side, l.foreground, devicePixelRatioF()));
    p.setFont(f);
    p.setPen(l.foreground);
    p.drawText(QRect(textX, 0, fm.horizontalAdvance(label) + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, label);
}

}  // namespace tarnwick

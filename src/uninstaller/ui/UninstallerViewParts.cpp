#include "uninstaller/ui/UninstallerViewParts.h"

#include "core/ui/ElidedLabel.h"
#include "core/ui/RoundedPanel.h"
#include "core/ui/Symbols.h"
#include "core/ui/WidgetKit.h"
#include "core/ui/WrappingLabel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tarnwick::uninstallerui {

QColor secondaryColour(const QWidget* widget)
{
    return Theme::secondary(widget->palette());
}

void setTextColour(QWidget* widget, const QColor& colour)
{
    Kit::setTextColor(widget, colour);
}

QLabel* secondaryLabel(const QString& text, TS style, QWidget* parent)
{
    return Kit::label(text, style, secondaryColour(parent), QFont::Normal, parent);
}

QLabel* versionLabel(const QString& version, TS style, QWidget* parent)
{
    QLabel* label = secondaryLabel(QString(), style, parent);
    const QFontMetrics metrics = label->fontMetrics();
    label->setText(
        metrics.elidedText(ElidedLabel::singleLine(version), Qt::ElideRight, 24 * metrics.averageCharWidth()));
    return label;
}

WrappingLabel* wrappingLabel(const QString& text, TS style, const QColor& colour, QWidget* parent, int maxWidth)
{
    auto* label = new WrappingLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(Theme::font(style));
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    setTextColour(label, colour);
    if (maxWidth > 0) {
        // Centred in a column, a label gets only its own width; give it the line it needs, up to the cap,
        // so it wraps there instead of being cut.
        const int needed = QFontMetrics(label->font()).horizontalAdvance(text) + 4;
        label->setFixedWidth(std::min(maxWidth, needed));
    }
    return label;
}

ElidedLabel* elided(const QString& text, TS style, QWidget* parent, QFont::Weight weight)
{
    auto* label = new ElidedLabel(text, parent);
    label->setFont(Theme::font(style, weight));
    return label;
}

QProgressBar* spinner(QWidget* parent, int width, int height)
{
    auto* bar = new QProgressBar(parent);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(width, height);
    return bar;
}

QToolButton* symbolButton(const QString& symbol, int side, const QColor& colour, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(QIcon(Symbols::pixmap(symbol, side, colour, parent->devicePixelRatioF())));
    button->setIconSize(QSize(side, side));
    button->setProperty("symbol", symbol);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::TabFocus);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; background: transparent; }"));
    return button;
}

void identify(QWidget* widget, const QString& identifier)
{
    widget->setObjectName(identifier);
    widget->setAccessibleName(identifier);
}

PanelButton::PanelButton(const QColor& fill, qreal radius, QWidget* parent)
    : QAbstractButton(parent), fill_(fill), radius_(radius)
{
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
}

QSize PanelButton::sizeHint() const
{
    return layout() ? layout()->sizeHint() : QSize();
}

QSize PanelButton::minimumSizeHint() const
{
    return layout() ? layout()->minimumSize() : QSize();
}

void PanelButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = fill_;
    if (isEnabled() && underMouse())
        fill = Theme::withOpacity(Theme::primary(palette()), isDown() ? 0.10 : 0.05);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
}

void passClicks(QWidget* container)
{
    for (QWidget* child : container->findChildren<QWidget*>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

QWidget* capsule(const QString& text, int padH, int padV, QWidget* parent)
{
    auto* badge =
        new RoundedPanel(Theme::withOpacity(Theme::primary(parent->palette()), 0.08), Qt::transparent, 8, parent);
    auto* layout = new QHBoxLayout(badge);
    layout->setContentsMargins(padH, padV, padH, padV);
    QLabel* label = secondaryLabel(text, TS::caption2, badge);
    label->setFont(Theme::font(TS::caption2, QFont::Medium));
    layout->addWidget(label);
    badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return badge;
}

void clearLayout(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget())
            delete widget;
        else if (QLayout* inner = item->layout())
            clearLayout(inner);
        delete item;
    }
}

QVBoxLayout* statusLayout(QWidget* page)
{
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(10);
    layout->setAlignment(Qt::AlignCenter);
    return layout;
}

bool anyLowerBound(const QList<FootprintEntry>& entries)
{
    return std::any_of(entries.begin(), entries.end(), [](const FootprintEntry& e) { return !e.sizeKnown; });
}

QString lastComponent(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? path : path.mid(slash + 1);
}

}  // namespace tarnwick::uninstallerui

/*
 * Builds the small widgets that the deep-clean tabs are put together from: toned labels, buttons,
 * banners, name blocks and placeholder pages. The free functions return new widgets, most of them
 * without a parent, so the caller has to put them into a layout that takes them over. Tones are
 * turned into colours from a palette while a widget is being built. The page classes lay out empty
 * labels and hand them out, and the owner fills in the texts and sets them again when the language
 * changes.
 */
#include "deepclean/ui/DeepCleanWidgets.h"

#include "core/ui/ButtonStyles.h"
#include "core/ui/ElidedLabel.h"
#include "core/ui/RoundedPanel.h"
#include "core/ui/Symbols.h"
#include "core/ui/WidgetKit.h"
#include "core/ui/WrappingLabel.h"
#include "deepclean/ui/DeepCleanText.h"
#include "platform/gui/Launcher.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace tarnwick::DeepCleanWidgets {

QColor toneColor(const QWidget* widget, Tone tone)
{
    // Without a widget the colours come from a default-constructed palette, so a null pointer is
    // allowed here.
    const QPalette palette = widget ? widget->palette() : QPalette();
    switch (tone) {
    case Tone::primary: return Theme::primary(palette);
    case Tone::secondary: return Theme::secondary(palette);
    case Tone::tertiary: return Theme::withOpacity(palette.color(QPalette::WindowText), 0.42);
    }
    // Reached only by a value outside the three tones, which then counts as primary.
    return Theme::primary(palette);
}

namespace {

void colour(QWidget* w, Tone tone)
{
    Kit::setTextColor(w, toneColor(w, tone));
}

}  // namespace

QLabel* label(Theme::TextStyle style, Tone tone, QFont::Weight weight, QWidget* parent)
{
    // The label starts without text. It has to exist before its tone is worked out, because the
    // colour is read from the label's own palette.
    QLabel* l = Kit::label(QString(), style, weight, parent);
    colour(l, tone);
    return l;
}

QLabel* figuresLabel(Theme::TextStyle style, Tone tone, QWidget* parent)
{
    // Qt 6.4 cannot ask a font for tabular figures; the interface fonts' digits are of one width already,
    // so a counting number does not jitter. Kept apart so the labels that count are named as such.
    return label(style, tone, QFont::Normal, parent);
}

QLabel* wrappedNote(Theme::TextStyle style, Tone tone, const QString& name, const QMargins& margins)
{
    QLabel* note = label(style, tone);
    note->setObjectName(name);
    note->setWordWrap(true);
    note->setContentsMargins(margins);
    return note;
}

QPushButton* linkButton(const QString& name)
{
    auto* b = new QPushButton;
    b->setObjectName(name);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setFont(Theme::font(Theme::TextStyle::callout));
    // The colours are named by palette role, so the style sheet holds no fixed colour. The second
    // rule is needed because the first one applies to the disabled state too.
    b->setStyleSheet(QStringLiteral("QPushButton { color: palette(link); border: none; padding: 0 2px; }"
                                    "QPushButton:disabled { color: palette(mid); }"));
    return b;
}

QCheckBox* checkBox(const QString& name)
{
    auto* box = new QCheckBox;
    box->setObjectName(name);
    // Fixed in both directions, the box stays at its size hint and the spare width of a row goes
    // to its neighbours.
    box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return box;
}

QProgressBar* busyIndicator(bool small)
{
    auto* bar = new QProgressBar;
    // A minimum and maximum of 0 put a QProgressBar into its busy mode, where no value is
    // expected.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(small ? 48 : 120, small ? 6 : 8);
    return bar;
}

QWidget* messageBanner(bool isError, const QColor& tint, const QString& message, std::function<void()> onClose,
                       const QString& name)
{
    auto* box = new RoundedPanel(Theme::withOpacity(tint, 0.10), Theme::withOpacity(tint, 0.20), 8);
    box->setObjectName(name);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(8);
    // The symbol is as tall as one line of the message font. Together with the top alignment this
    // keeps it beside the first line when the message wraps.
    const int side = QFontMetrics(Theme::font(Theme::TextStyle::callout)).height();
    auto* symbol =
        Kit::symbol(isError ? QStringLiteral("exclamationmark.triangle.fill") : QStringLiteral("checkmark.circle.fill"),
                    side, tint);
    symbol->setObjectName(name + QStringLiteral(".symbol"));
    row->addWidget(symbol, 0, Qt::AlignTop);
    auto* text = new WrappingLabel(message);
    text->setObjectName(name + QStringLiteral(".message"));
    // Characters such as < in a message are shown as they are and not read as markup.
    text->setTextFormat(Qt::PlainText);
    text->setFont(Theme::font(Theme::TextStyle::callout));
    text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(text, 1);
    row->addSpacing(8);
    auto* close = new QToolButton;
    close->setObjectName(name + QStringLiteral(".close"));
    close->setAutoRaise(true);
    close->setIcon(QIcon(Symbols::pixmap(QStringLiteral("xmark"), 10, Theme::secondary(box->palette()))));
    close->setIconSize(QSize(10, 10));
    const QString closeText = deepCleanText(QStringLiteral("common.close"));
    close->setToolTip(closeText);
    close->setAccessibleName(closeText);
    close->setCursor(Qt::PointingHandCursor);
    // The click only calls onClose; taking the banner away is left to the caller. The function
    // must not be empty, since calling an empty std::function throws. With the box as context, the
    // connection ends when the box is destroyed.
    QObject::connect(close, &QToolButton::clicked, box, [onClose = std::move(onClose)] { onClose(); });
    row->addWidget(close, 0, Qt::AlignTop);
    return box;
}

QWidget* bannerRow(QWidget* banner, QWidget* trailing)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(20, 0, 20, 0);
    layout->setSpacing(8);
    // The banner takes all the spare width, and the trailing control keeps the width it asks for.
    // The layout makes both children of the row.
    layout->addWidget(banner, 1);
    if (trailing)
        layout->addWidget(trailing);
    return row;
}

void attachRevealMenu(QWidget* row, const QString& path, Launcher& launcher)
{
    row->setContextMenuPolicy(Qt::CustomContextMenu);
    // The path is copied but the launcher is held by reference, so the launcher must outlive the
    // row.
    QObject::connect(row, &QWidget::customContextMenuRequested, row, [row, path, &launcher](const QPoint& at) {
        auto* menu = new QMenu(row);
        menu->setObjectName(QStringLiteral("deepclean.revealMenu"));
        // Each request makes a new menu, which deletes itself on closing; otherwise old menus
        // would pile up as children of the row.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        QAction* reveal = menu->addAction(deepCleanText(QStringLiteral("results.revealInFinder")));
        reveal->setObjectName(QStringLiteral("results.revealInFinder"));
        QObject::connect(reveal, &QAction::triggered, row, [path, &launcher] { launcher.revealInFileManager(path); });
        // The position arrives in the row's coordinates and popup() wants global ones. popup()
        // also returns at once, which is why the menu lives on the heap.
        menu->popup(row->mapToGlobal(at));
    });
}

}  // namespace tarnwick::DeepCleanWidgets

namespace tarnwick {

using namespace DeepCleanWidgets;

TapArea::TapArea(QWidget* parent) : QWidget(parent)
{
    setCursor(Qt::PointingHandCursor);
}

TapArea* TapArea::nameBlock(const QString& prefix, const QString& name, const QString& folder)
{
    auto* block = new TapArea;
    block->setObjectName(prefix + QStringLiteral(".nameBlock"));
    auto* names = new QVBoxLayout(block);
    names->setContentsMargins(0, 0, 0, 0);
    names->setSpacing(2);
    auto* nameLabel = new ElidedLabel(name);
    nameLabel->setObjectName(prefix + QStringLiteral(".name"));
    nameLabel->setFont(Theme::font(Theme::TextStyle::callout));
    names->addWidget(nameLabel);
    auto* folderLabel = new ElidedLabel(folder);
    folderLabel->setObjectName(prefix + QStringLiteral(".folder"));
    folderLabel->setFont(Theme::font(Theme::TextStyle::caption2));
    QPalette p = folderLabel->palette();
    p.setColor(QPalette::WindowText, toneColor(folderLabel, Tone::tertiary));
    folderLabel->setPalette(p);
    names->addWidget(folderLabel);
    block->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return block;
}

void TapArea::mousePressEvent(QMouseEvent* event)
{
    // Each press sets the flag anew. With the left button held, a press of the right one sets it
    // to false, so the later left release is no tap.
    pressed_ = event->button() == Qt::LeftButton;
    event->accept();
}

void TapArea::mouseReleaseEvent(QMouseEvent* event)
{
    // Releasing outside the rectangle calls the tap off, as with a button. The flag is cleared and
    // the event accepted before the signal goes out, so a slot finds the area at rest.
    const bool tap = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    pressed_ = false;
    event->accept();
    if (tap)
        emit tapped();
}

ScanningPlaceholder::ScanningPlaceholder(QWidget* parent) : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setSpacing(10);
    column->addStretch(1);
    column->addWidget(busyIndicator(false), 0, Qt::AlignHCenter);
    hint_ = label(Theme::TextStyle::callout, Tone::secondary);
    hint_->setAlignment(Qt::AlignHCenter);
    column->addWidget(hint_, 0, Qt::AlignHCenter);
    column->addStretch(1);
}

EmptyState::EmptyState(const QString& name, QWidget* parent)
    : EmptyState(name, QStringLiteral("checkmark.seal"), false, parent)
{
}

EmptyState::EmptyState(const QString& name, const QString& symbol, bool warning, QWidget* parent) : QWidget(parent)
{
    setObjectName(name);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(40, 0, 40, 0);
    column->setSpacing(8);
    column->addStretch(1);
    const QColor tint = warning ? Theme::orange(Theme::colorScheme(this)) : Theme::brandAccent(this);
    column->addWidget(Kit::symbol(symbol, 34, tint), 0, Qt::AlignHCenter);
    title_ = label(Theme::TextStyle::headline, Tone::primary, QFont::DemiBold);
    title_->setObjectName(name + QStringLiteral(".title"));
    title_->setAlignment(Qt::AlignHCenter);
    title_->setWordWrap(true);
    // Added without a layout alignment, the title spans the column and wraps at its width; the
    // label itself centres the text.
    column->addWidget(title_);
    subtitle_ = label(Theme::TextStyle::callout, Tone::secondary);
    subtitle_->setObjectName(name + QStringLiteral(".sub"));
    subtitle_->setAlignment(Qt::AlignHCenter);
    subtitle_->setWordWrap(true);
    column->addWidget(subtitle_);
    button_ = new StyledButton(StyledButton::Kind::secondary);
    button_->setObjectName(name + QStringLiteral(".button"));
    // The button stays hidden until the owner of the page shows it, so a page without an action
    // needs no extra call.
    button_->setVisible(false);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->setContentsMargins(0, 4, 0, 0);
    buttonRow->addStretch(1);
    buttonRow->addWidget(button_);
    buttonRow->addStretch(1);
    column->addLayout(buttonRow);
    column->addStretch(1);
}

BannerStack::BannerStack(QWidget* parent) : QWidget(parent)
{
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(8);
}

void BannerStack::clear()
{
    // A banner may be clearing itself from its own close button: let it finish its click first.
    while (QLayoutItem* item = layout_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            // Once detached, the old banner is no longer found among the children by its object
            // name while it waits for deletion. It must be hidden and deleted by hand, because
            // deleting the layout item leaves its widget alive.
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    setVisible(false);
}

void BannerStack::add(QWidget* banner)
{
    // The layout takes the banner over and puts it below the earlier ones. Showing the stack
    // undoes the hiding done by clear().
    layout_->addWidget(banner);
    setVisible(true);
}

bool BannerStack::isEmpty() const
{
    // Counts layout items and not child widgets, so the answer is right straight after clear(),
    // before the banners are really deleted.
    return layout_->count() == 0;
}

}  // namespace tarnwick

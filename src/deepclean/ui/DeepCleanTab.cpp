/*
 * Provides the shared frame of a deep-clean tab: a scan button and busy row, a stack of pages, a
 * scrolling row list, and a footer with banners. The make functions build the parts, store
 * pointers to the shared ones in members and leave placing them to the caller. Later, syncScanRow,
 * showPage and addBanner bring those same widgets in line with the scan state and messages, so the
 * parts each one touches must be built first.
 */
#include "deepclean/ui/DeepCleanTab.h"

#include "core/ui/ButtonStyles.h"
#include "deepclean/ui/DeepCleanText.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace tarnwick {

using namespace DeepCleanWidgets;

DeepCleanTab::DeepCleanTab(DeepCleanStore& store, const QString& name, QWidget* parent)
    : QWidget(parent), store_(store), column_(new QVBoxLayout(this))
{
    setObjectName(name);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
}

// The box has no parent until the caller puts it in a layout. With an empty cancelName no link is
// built, `cancel` is dropped and cancelScan_ is left as it was.
QWidget* DeepCleanTab::makeScanningBox(QLabel* text, int spacing, const QString& cancelName,
                                       std::function<void()> cancel)
{
    scanningBox_ = new QWidget;
    auto* row = new QHBoxLayout(scanningBox_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    row->addWidget(busyIndicator(true));
    scanningText_ = text;
    row->addWidget(scanningText_);
    if (!cancelName.isEmpty()) {
        cancelScan_ = linkButton(cancelName);
        connect(cancelScan_, &QPushButton::clicked, this, std::move(cancel));
        row->addWidget(cancelScan_);
    }
    return scanningBox_;
}

StyledButton* DeepCleanTab::makeScanButton(const QString& name, std::function<void()> scan)
{
    scanButton_ = new StyledButton(StyledButton::Kind::secondary);
    scanButton_->setObjectName(name);
    connect(scanButton_, &QAbstractButton::clicked, this, std::move(scan));
    return scanButton_;
}

void DeepCleanTab::makePages(const QString& placeholderName, const QString& emptyName)
{
    content_ = new QStackedWidget;
    placeholder_ = new ScanningPlaceholder;
    placeholder_->setObjectName(placeholderName);
    empty_ = new EmptyState(emptyName);
}

// Needs makePages to have run and list_ to be set. A special empty page meant for showPage belongs
// in `others`, since the stack can only switch to pages it holds.
void DeepCleanTab::stackPages(const QList<QWidget*>& others)
{
    content_->addWidget(placeholder_);
    content_->addWidget(empty_);
    for (QWidget* page : others)
        content_->addWidget(page);
    content_->addWidget(list_);
}

QHBoxLayout* DeepCleanTab::makeListHeader()
{
    auto* header = new QHBoxLayout;
    header->setContentsMargins(20, 8, 20, 8);
    header->setSpacing(10);
    return header;
}

QScrollArea* DeepCleanTab::makeRowScroll(const QString& name, QVBoxLayout*& rows)
{
    auto* scroll = new QScrollArea;
    scroll->setObjectName(name);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* host = new QWidget;
    rows = new QVBoxLayout(host);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    // The trailing stretch takes up the spare height and keeps a short list at the top; rows must
    // be inserted before it, not appended.
    rows->addStretch(1);
    scroll->setWidget(host);
    return scroll;
}

// Joins column_ at once, so call it after adding whatever belongs above the footer. The returned
// row is empty, for the caller's buttons.
QHBoxLayout* DeepCleanTab::addFooter(QLabel* tip)
{
    auto* footer = new QVBoxLayout;
    footer->setContentsMargins(0, 12, 0, 12);
    footer->setSpacing(8);
    banners_ = new BannerStack;
    footer->addWidget(banners_);
    auto* action = new QHBoxLayout;
    action->setContentsMargins(20, 0, 20, 0);
    action->setSpacing(12);
    footer->addLayout(action);
    tip_ = tip;
    footer->addWidget(tip_);
    column_->addLayout(footer);
    return action;
}

void DeepCleanTab::syncScanRow(bool scanning, bool scanned)
{
    scanningBox_->setVisible(scanning);
    scanButton_->setVisible(!scanning);
    scanButton_->setText(
        deepCleanText(scanned ? QStringLiteral("deepclean.rescan") : QStringLiteral("deepclean.scan")));
}

// `none` means there are no rows to show. A rescan with rows still present keeps the list up
// instead of the placeholder, and so does a tab that was never scanned.
void DeepCleanTab::showPage(bool scanning, bool scanned, bool none, QWidget* emptyPage)
{
    if (scanning && none)
        content_->setCurrentWidget(placeholder_);
    else if (scanned && none)
        content_->setCurrentWidget(emptyPage ? emptyPage : empty_);
    else
        content_->setCurrentWidget(list_);
}

// Tries nextRow_, then the first visible banner button that Tab can reach, then the scan button;
// if none qualifies, focus stays where it is.
void DeepCleanTab::takeFocusAfterAction()
{
    QWidget* target = nullptr;
    if (nextRow_ && nextRow_->isVisible() && nextRow_->isEnabled())
        target = nextRow_;
    if (!target)
        for (QAbstractButton* button : banners_->findChildren<QAbstractButton*>())
            if (button->isVisible() && (button->focusPolicy() & Qt::TabFocus)) {
                target = button;
                break;
            }
    if (!target && scanButton_ && scanButton_->isVisible())
        target = scanButton_;
    if (!target)
        return;
    // Moved here by the program, it is shown, so the next key visibly goes somewhere.
    window()->setAttribute(Qt::WA_KeyboardFocusChange);
    target->setFocus(Qt::TabFocusReason);
}

// Closing the banner only clears `message` in the store; nothing here takes the widget down.
void DeepCleanTab::addBanner(bool isError, const QString& text, DeepCleanStore::Message message, const QString& name,
                             QWidget* trailing)
{
    const QColor tint = isError ? Theme::orange(Theme::colorScheme(this)) : Theme::brandAccent(this);
    banners_->add(bannerRow(messageBanner(
                                isError, tint, text, [this, message] { store_.clearMessage(message); }, name),
                            trailing));
}

}  // namespace tarnwick

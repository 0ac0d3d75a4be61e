/*
 * Lists the snapshots held in the store, lets the user tick them and asks for the ticked ones to
 * be deleted. Clicks go to the snapshots flow, and its signals lead back to sync() for the page,
 * figures and buttons, to rebuildRows() for the list and to syncSelection() for the ticks. A
 * failed listing can be shown as a page of its own or as a banner; listingFailedShown() decides
 * between them for both sync() and rebuildBanners(), so the same error does not appear twice.
 */
#include "deepclean/ui/SnapshotsTab.h"

#include "core/LanguageStore.h"
#include "core/ui/ButtonStyles.h"
#include "core/ui/ElidedLabel.h"
#include "core/ui/WidgetKit.h"
#include "core/ui/WrappingLabel.h"
#include "deepclean/ui/DeepCleanText.h"

#include <QCheckBox>
#include <QProgressBar>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace tarnwick {

using namespace DeepCleanWidgets;
using TS = Theme::TextStyle;

// The order matters: buildList() comes before content_ is placed, and the widgets exist before
// watchChanges() connects slots that use them unchecked. rebuildRows() then shows what the store
// already holds, and retext() fills in the words and ends with the banners and sync().
SnapshotsTab::SnapshotsTab(DeepCleanStore& store, std::function<void()> requestDeleteConfirm, QWidget* parent)
    : DeepCleanTab(store, QStringLiteral("deepclean.snapshots"), parent),
      requestDeleteConfirm_(std::move(requestDeleteConfirm))
{
    QVBoxLayout* column = this->column();
    column->addLayout(buildHeader());
    column->addWidget(Kit::divider());
    buildList();
    column->addWidget(content_, 1);
    column->addWidget(Kit::divider());
    buildFooter();
    watchChanges();
    rebuildRows();
    retext();
}

// The warning about what a snapshot is, the scan button and the count.
QVBoxLayout* SnapshotsTab::buildHeader()
{
    auto* header = new QVBoxLayout;
    header->setContentsMargins(20, 12, 20, 12);
    header->setSpacing(10);
    auto* warningRow = new QHBoxLayout;
    warningRow->setSpacing(8);
    // The symbol is as tall as one line of the warning's font and is aligned to the top, so it
    // stays beside the first line when the text wraps.
    const int side = QFontMetrics(Theme::font(TS::callout)).height();
    warningRow->addWidget(Kit::symbol(QStringLiteral("clock.arrow.circlepath"), side, Theme::brandAccent(this)), 0,
                          Qt::AlignTop);
    warning_ = new WrappingLabel;
    warning_->setTextFormat(Qt::PlainText);
    warning_->setObjectName(QStringLiteral("snapshot.warning"));
    warning_->setFont(Theme::font(TS::callout));
    QPalette wp = warning_->palette();
    wp.setColor(QPalette::WindowText, toneColor(warning_, Tone::secondary));
    warning_->setPalette(wp);
    warningRow->addWidget(warning_, 1);
    warningRow->addSpacing(8);
    header->addLayout(warningRow);
    auto* scanRow = new QHBoxLayout;
    scanRow->setSpacing(10);
    QLabel* scanningText = label(TS::callout, Tone::secondary);
    scanningText->setObjectName(QStringLiteral("snapshot.scanning"));
    // No cancel handler is passed, unlike in the large-files tab, so this tab offers no way to
    // stop a scan.
    scanRow->addWidget(makeScanningBox(scanningText, 10));
    scanRow->addWidget(makeScanButton(QStringLiteral("snapshot.scan"), [this] { store_.snapshotsFlow().refresh(); }));
    scanRow->addStretch(1);
    count_ = figuresLabel(TS::caption, Tone::secondary);
    count_->setObjectName(QStringLiteral("snapshot.count"));
    scanRow->addWidget(count_);
    header->addLayout(scanRow);
    return header;
}

// The pages of the content: scanning, empty, unavailable, and the list with its select-all header.
void SnapshotsTab::buildList()
{
    makePages(QStringLiteral("snapshot.scanningHint"), QStringLiteral("snapshot.empty"));
    // An extra page beyond those from makePages(), so it has to be handed to stackPages() below,
    // and sync() has to name it to have it shown.
    unavailable_ =
        new EmptyState(QStringLiteral("snapshot.unavailable"), QStringLiteral("exclamationmark.triangle"), true);
    list_ = new QWidget;
    list_->setObjectName(QStringLiteral("snapshot.list"));
    auto* listColumn = new QVBoxLayout(list_);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(0);
    QHBoxLayout* listHeader = makeListHeader();
    selectAll_ = checkBox(QStringLiteral("snapshot.selectAll"));
    // The click has already flipped the box, so syncSelection() is called directly to set it to
    // what the store says, without relying on a change signal.
    connect(selectAll_, &QCheckBox::clicked, this, [this](bool on) {
        store_.snapshotsFlow().selectAll(on);
        syncSelection();
    });
    listHeader->addWidget(selectAll_);
    selectAllText_ = label(TS::caption, Tone::secondary);
    listHeader->addWidget(selectAllText_);
    listHeader->addStretch(1);
    dateTitle_ = label(TS::caption, Tone::secondary);
    listHeader->addWidget(dateTitle_);
    listColumn->addLayout(listHeader);
    listColumn->addWidget(Kit::divider());
    listColumn->addWidget(makeRowScroll(QStringLiteral("snapshot.scroll"), rowsLayout_), 1);
    stackPages({unavailable_});
}

// The tip, the selected size and the delete button.
void SnapshotsTab::buildFooter()
{
    QLabel* tip = label(TS::caption2, Tone::tertiary);
    tip->setObjectName(QStringLiteral("snapshot.tip"));
    tip->setWordWrap(true);
    tip->setContentsMargins(20, 0, 20, 0);
    QHBoxLayout* action = addFooter(tip);
    selected_ = figuresLabel(TS::callout, Tone::secondary);
    selected_->setObjectName(QStringLiteral("snapshot.selected"));
    action->addWidget(selected_);
    action->addStretch(1);
    deletingBox_ = new QWidget;
    auto* deleting = new QHBoxLayout(deletingBox_);
    deleting->setContentsMargins(0, 0, 0, 0);
    deleting->setSpacing(8);
    deleting->addWidget(busyIndicator(true));
    deletingText_ = label(TS::callout, Tone::secondary);
    deletingText_->setObjectName(QStringLiteral("snapshot.deleting"));
    deleting->addWidget(deletingText_);
    action->addWidget(deletingBox_);
    delete_ = new StyledButton(StyledButton::Kind::brand);
    delete_->setObjectName(QStringLiteral("snapshot.delete"));
    // Deleting is only ever asked for here; the window confirms it.
    connect(delete_, &QAbstractButton::clicked, this, [this] {
        if (requestDeleteConfirm_)
            requestDeleteConfirm_();
    });
    action->addWidget(delete_);
}

// On listChanged, sync() runs before rebuildRows(), as Qt keeps the order of connection; that
// works because sync() reads the store and not the rows. statusChanged also rebuilds the banners,
// since the error banner depends on the state of the scan as well as on the message.
void SnapshotsTab::watchChanges()
{
    DeepCleanSnapshotsFlow& snapshots = store_.snapshotsFlow();
    for (auto signal : {&DeepCleanSnapshotsFlow::listChanged, &DeepCleanSnapshotsFlow::statusChanged,
                        &DeepCleanSnapshotsFlow::selectedNamesChanged})
        connect(&snapshots, signal, this, &SnapshotsTab::sync);
    connect(&snapshots, &DeepCleanSnapshotsFlow::listChanged, this, &SnapshotsTab::rebuildRows);
    connect(&snapshots, &DeepCleanSnapshotsFlow::selectedNamesChanged, this, &SnapshotsTab::syncSelection);
    connect(&store_, &DeepCleanStore::messagesChanged, this, &SnapshotsTab::rebuildBanners);
    connect(&snapshots, &DeepCleanSnapshotsFlow::statusChanged, this, &SnapshotsTab::rebuildBanners);
    connect(&LanguageStore::shared(), &LanguageStore::tokenChanged, this, &SnapshotsTab::retext);
}

void SnapshotsTab::retext()
{
    warning_->setText(t("snapshot.warning"));
    scanningText_->setText(t("snapshot.scanning"));
    placeholder_->hint()->setText(t("deepclean.scanningHint"));
    empty_->title()->setText(t("snapshot.empty.title"));
    // Time Machine keeps the start-up disk's; snapper keeps those of the btrfs volumes it is set up for.
    empty_->subtitle()->setText(SnapshotScanner::isTimeMachine() ? t("snapshot.empty.sub")
                                                                 : t("snapshot.empty.subSnapper"));
    // Only the title is set here; the subtitle is the listing error itself, which sync() fills in
    // when the page is shown.
    unavailable_->title()->setText(t("snapshot.unavailable.title"));
    selectAll_->setToolTip(t("deepclean.selectAll"));
    selectAllText_->setText(t("deepclean.selectAll"));
    dateTitle_->setText(t("snapshot.listDate"));
    deletingText_->setText(t("snapshot.deleting"));
    delete_->setText(t("snapshot.delete"));
    tip_->setText(t("snapshot.tip"));
    rebuildBanners();
    sync();
}

void SnapshotsTab::sync()
{
    const bool scanning = store_.state().snapshots.isScanning;
    const bool none = store_.state().snapshots.list.isEmpty();
    syncScanRow(scanning, store_.state().snapshots.hasScanned);
    count_->setText(t("snapshot.count", {int(store_.state().snapshots.list.size())}));
    // One state at a time: a listing that failed says so in place of the empty state, not beside it, and
    // counts nothing it did not list.
    const bool failed = listingFailedShown();
    // Tests the error itself and not listingFailedShown(), so the count stays hidden even if the
    // message has gone or been replaced by another. If a listing fails while three snapshots are
    // still in the list, the count shows three.
    count_->setVisible(!(store_.state().snapshots.hasScanned && none && store_.state().snapshots.listingError));
    // Reading through listingError is valid here only because listingFailedShown() has already
    // found it set.
    if (failed)
        unavailable_->subtitle()->setText(*store_.state().snapshots.listingError);
    showPage(scanning, store_.state().snapshots.hasScanned, none, failed ? unavailable_ : nullptr);
    selected_->setText(t("snapshot.selected", {int(store_.state().snapshots.selectedNames.size())}));
    deletingBox_->setVisible(store_.state().snapshots.isDeleting);
    // Switched off while a deletion runs, so a second one cannot be requested from this button in
    // the meantime.
    delete_->setEnabled(!store_.state().snapshots.selectedNames.isEmpty() && !store_.state().snapshots.isDeleting);
}

// Rows carry their snapshot's name, so ticks are matched by name and do not depend on the order of
// the store's list. The select-all box is set here too, not in sync() as in the large-files tab.
void SnapshotsTab::syncSelection()
{
    const QSet<QString>& selected = store_.state().snapshots.selectedNames;
    for (const Row& row : rows_) {
        const QSignalBlocker block(row.box);
        row.box->setChecked(selected.contains(row.name));
    }
    const QSignalBlocker block(selectAll_);
    selectAll_->setChecked(store_.state().snapshots.allSelected());
}

// A result and an error can show together. The error is left out while the unavailable page
// already carries the same text.
void SnapshotsTab::rebuildBanners()
{
    banners_->clear();
    if (const auto& message = store_.state().messages.snapshot)
        addBanner(false, *message, DeepCleanStore::Message::snapshot, QStringLiteral("snapshot.banner.result"));
    if (const auto& message = store_.state().messages.snapshotError; message && !listingFailedShown())
        addBanner(true, *message, DeepCleanStore::Message::snapshotError, QStringLiteral("snapshot.banner.error"));
}

// True only when a finished scan listed nothing and the current error message is the listing
// error. Another message, such as one set after the listing failed, makes it false, so that
// message gets a banner and the ordinary page returns. The test that listingError is set is needed
// because two unset values would also compare equal.
bool SnapshotsTab::listingFailedShown() const
{
    return store_.state().snapshots.hasScanned && store_.state().snapshots.list.isEmpty() &&
           store_.state().snapshots.listingError &&
           store_.state().messages.snapshotError == store_.state().snapshots.listingError;
}

// Builds a row for each snapshot at once, without the batches of the large-files tab. Both lists
// are cleared together, because the boxes in rows_ belong to the widgets in rowWidgets_ and go
// with them.
void SnapshotsTab::rebuildRows()
{
    for (QWidget* w : rowWidgets_) {
        w->hide();
        w->setParent(nullptr);
        w->deleteLater();
    }
    rowWidgets_.clear();
    rows_.clear();
    for (const SnapshotScanner::LocalSnapshot& snapshot : store_.state().snapshots.list) {
        auto* widget = new QWidget;
        widget->setObjectName(QStringLiteral("snapshot.row.") + snapshot.name);
        auto* outer = new QVBoxLayout(widget);
        outer->setContentsMargins(0, 0, 0, 0);
        outer->setSpacing(0);
        auto* row = new QHBoxLayout;
        row->setContentsMargins(20, 7, 20, 7);
        row->setSpacing(10);
        QCheckBox* box = checkBox(QStringLiteral("snapshot.row.check"));
        // The snapshot is captured by copy, because the loop variable refers into the store's
        // list, which can change while the row is still there.
        connect(box, &QCheckBox::clicked, this, [this, snapshot] { store_.snapshotsFlow().toggle(snapshot); });
        row->addWidget(box);
        // Everything beside the check box lies in this one tap area, so a click on the symbol,
        // name or date also toggles the snapshot.
        auto* body = new TapArea;
        body->setObjectName(QStringLiteral("snapshot.row.body"));
        auto* bodyRow = new QHBoxLayout(body);
        bodyRow->setContentsMargins(0, 0, 0, 0);
        bodyRow->setSpacing(10);
        auto* symbolFrame = new QWidget;
        symbolFrame->setFixedWidth(18);
        auto* symbolLayout = new QHBoxLayout(symbolFrame);
        symbolLayout->setContentsMargins(0, 0, 0, 0);
        symbolLayout->addWidget(Kit::symbol(QStringLiteral("internaldrive"), 16, toneColor(this, Tone::secondary)), 0,
                                Qt::AlignCenter);
        bodyRow->addWidget(symbolFrame);
        // Snapper's description follows the name: it tells one snapshot of a day from the next.
        const QString shown = snapshot.description.isEmpty()
                                  ? snapshotDisplayName(snapshot.name)
                                  : snapshotDisplayName(snapshot.name) + QStringLiteral(" · ") + snapshot.description;
        // A long description is shortened to fit, which leaves room for the date.
        auto* name = new ElidedLabel(shown);
        name->setObjectName(QStringLiteral("snapshot.row.name"));
        name->setFont(Theme::font(TS::callout));
        bodyRow->addWidget(name, 1);
        bodyRow->addSpacing(8);
        QLabel* date = figuresLabel(TS::caption, Tone::secondary);
        date->setObjectName(QStringLiteral("snapshot.row.date"));
        date->setText(snapshotDateFormatter().string(snapshot.date));
        bodyRow->addWidget(date);
        connect(body, &TapArea::tapped, this, [this, snapshot] { store_.snapshotsFlow().toggle(snapshot); });
        row->addWidget(body, 1);
        outer->addLayout(row);
        outer->addWidget(Kit::divider(40));
        // Placing each row before the layout's last item keeps the rows in list order and that
        // item below them.
        rowsLayout_->insertWidget(rowsLayout_->count() - 1, widget);
        rowWidgets_.append(widget);
        rows_.append(Row{box, snapshot.name});
    }
    // New boxes start unticked. This also refreshes the select-all box, even when the list is
    // empty.
    syncSelection();
}

}  // namespace tarnwick

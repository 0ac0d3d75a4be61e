/*
 * Builds and refreshes the tab for finding large files and moving the chosen ones to the Trash or
 * another disk. Clicks go into the store's large-files and transfer flows, or through a callback
 * that asks for confirmation; the flows' change signals then lead to sync(), which repaints from
 * the store's state. Rows work differently: rebuildRows() keeps a copy of the items,
 * buildMoreRows() turns it into widgets in batches, and syncSelection() sets the ticks. The slots
 * need the widgets to exist, so the constructor runs the first fill last.
 */
#include "deepclean/ui/LargeFilesTab.h"

#include "core/LanguageStore.h"
#include "core/ui/ButtonStyles.h"
#include "core/ui/ElidedLabel.h"
#include "core/ui/Symbols.h"
#include "core/ui/WidgetKit.h"
#include "core/ui/WrappingLabel.h"
#include "deepclean/ui/DeepCleanText.h"
#include "platform/gui/FolderChooser.h"
#include "platform/gui/Launcher.h"
#include "platform/fs/Trash.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <utility>

namespace tarnwick {

using namespace DeepCleanWidgets;
using TS = Theme::TextStyle;

namespace {

// Minimum sizes in bytes, in decimal units, so 500'000'000 is 500 MB. The first entry is also
// written out as 10'000'000 in the constructor and in sync(), where it means that no size filter
// is on, so these places have to change together.
constexpr std::array<qint64, 8> sizeOptions{10'000'000,    50'000'000,    100'000'000,   500'000'000,
                                            1'000'000'000, 2'000'000'000, 5'000'000'000, 10'000'000'000};
// Ages in days; 0 means no age limit and gets its own wording in retext().
constexpr std::array<int, 5> ageOptions{0, 30, 90, 180, 365};
constexpr int rowBatch = 60;

QDateTime toDateTime(std::chrono::sys_seconds when)
{
    return QDateTime::fromSecsSinceEpoch(when.time_since_epoch().count());
}

}  // namespace

// Widgets come first, then the connections, then the first fill, because the slots use the widget
// pointers without checking them. context_.mounts must be set from the start, since the first
// sync() already reads through it, while the folder chooser and the launcher may be null.
LargeFilesTab::LargeFilesTab(DeepCleanStore& store, DeepCleanTabContext context,
                             std::function<void()> requestTrashConfirm, QWidget* parent)
    : DeepCleanTab(store, QStringLiteral("deepclean.largeFiles"), parent), context_(std::move(context)),
      requestTrashConfirm_(std::move(requestTrashConfirm))
{
    QVBoxLayout* column = this->column();
    column->addWidget(buildToolbar());
    column->addWidget(Kit::divider());
    skipped_ =
        wrappedNote(TS::caption, Tone::secondary, QStringLiteral("deepclean.skippedRoots"), QMargins(20, 6, 20, 6));
    skipped_->setVisible(false);
    column->addWidget(skipped_);

    makePages(QStringLiteral("deepclean.scanningHint"), QStringLiteral("deepclean.empty"));
    // Goes back to the smallest size in the menu and leaves the age filter alone, which is why
    // sync() offers this button only while the minimum size is larger.
    connect(empty_->button(), &QAbstractButton::clicked, this,
            [this] { store_.largeFilesFlow().setMinSizeBytes(10'000'000); });
    buildList();
    stackPages();
    column->addWidget(content_, 1);

    band_ = buildProgressBand();
    column->addWidget(band_);
    column->addWidget(Kit::divider());
    column->addWidget(buildActionBar());

    DeepCleanLargeFilesFlow& files = store_.largeFilesFlow();
    // A list in braces needs one type, so signals of another class get their own loop. Qt runs
    // slots in the order they were connected: on itemsChanged, sync() runs before rebuildRows(),
    // which works because sync() reads the items from the store and not from shownItems_.
    for (auto signal : {&DeepCleanLargeFilesFlow::isScanningChanged, &DeepCleanLargeFilesFlow::hasScannedChanged,
                        &DeepCleanLargeFilesFlow::progressChanged, &DeepCleanLargeFilesFlow::minSizeBytesChanged,
                        &DeepCleanLargeFilesFlow::olderThanDaysChanged, &DeepCleanLargeFilesFlow::selectedPathsChanged,
                        &DeepCleanLargeFilesFlow::itemsChanged})
        connect(&files, signal, this, &LargeFilesTab::sync);
    for (auto signal : {&DeepCleanTransferFlow::isTransferringChanged, &DeepCleanTransferFlow::progressChanged,
                        &DeepCleanTransferFlow::destinationRootChanged})
        connect(&store_.transferFlow(), signal, this, &LargeFilesTab::sync);
    connect(&files, &DeepCleanLargeFilesFlow::itemsChanged, this, &LargeFilesTab::rebuildRows);
    connect(&files, &DeepCleanLargeFilesFlow::selectedPathsChanged, this, &LargeFilesTab::syncSelection);
    connect(&store_, &DeepCleanStore::messagesChanged, this, &LargeFilesTab::rebuildBanners);
    connect(&LanguageStore::shared(), &LanguageStore::tokenChanged, this, &LargeFilesTab::retext);
    // The store may already hold items, so the rows are filled once without waiting for a signal.
    // retext() ends with rebuildBanners() and sync(), which completes the first display.
    rebuildRows();
    retext();
}

// The entries of both menus are added without text. Their data carries the value and retext()
// derives the words from it, so a change of language leaves the choices and their order alone.
QWidget* LargeFilesTab::buildToolbar()
{
    auto* bar = new QWidget;
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(20, 10, 20, 10);
    row->setSpacing(14);

    auto* sizeGroup = new QHBoxLayout;
    sizeGroup->setSpacing(6);
    minSizeLabel_ = label(TS::callout, Tone::secondary);
    sizeMenu_ = new QComboBox;
    sizeMenu_->setObjectName(QStringLiteral("deepclean.minSize"));
    sizeMenu_->setFixedWidth(92);
    for (qint64 v : sizeOptions)
        sizeMenu_->addItem(QString(), QVariant::fromValue<qlonglong>(v));
    // activated comes from the user's choice and not from setCurrentIndex(), so sync() can set the
    // menu without sending the value back to the store.
    connect(sizeMenu_, &QComboBox::activated, this,
            [this](int index) { store_.largeFilesFlow().setMinSizeBytes(sizeMenu_->itemData(index).toLongLong()); });
    sizeGroup->addWidget(minSizeLabel_);
    sizeGroup->addWidget(sizeMenu_);
    row->addLayout(sizeGroup);

    auto* ageGroup = new QHBoxLayout;
    ageGroup->setSpacing(6);
    agedLabel_ = label(TS::callout, Tone::secondary);
    ageMenu_ = new QComboBox;
    ageMenu_->setObjectName(QStringLiteral("deepclean.aged"));
    ageMenu_->setFixedWidth(150);
    for (int days : ageOptions)
        ageMenu_->addItem(QString(), days);
    connect(ageMenu_, &QComboBox::activated, this,
            [this](int index) { store_.largeFilesFlow().setOlderThanDays(ageMenu_->itemData(index).toInt()); });
    ageGroup->addWidget(agedLabel_);
    ageGroup->addWidget(ageMenu_);
    row->addLayout(ageGroup);
    row->addStretch(1);

    QLabel* scanningText = figuresLabel(TS::callout, Tone::secondary);
    scanningText->setObjectName(QStringLiteral("deepclean.scanning"));
    row->addWidget(makeScanningBox(scanningText, 8, QStringLiteral("deepclean.scan.cancel"),
                                   [this] { store_.largeFilesFlow().cancel(); }));
    row->addWidget(makeScanButton(QStringLiteral("deepclean.scan"), [this] { store_.largeFilesFlow().scan(); }));
    return bar;
}

QWidget* LargeFilesTab::buildList()
{
    list_ = new QWidget;
    list_->setObjectName(QStringLiteral("deepclean.list"));
    auto* column = new QVBoxLayout(list_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    QHBoxLayout* header = makeListHeader();
    selectAll_ = checkBox(QStringLiteral("deepclean.selectAll"));
    // clicked is not emitted by setChecked(), so a repaint never reaches the store this way.
    // sync() later sets the tick from allSelected(), whatever the click left in the box.
    connect(selectAll_, &QCheckBox::clicked, this, [this](bool on) { store_.largeFilesFlow().selectAll(on); });
    header->addWidget(selectAll_);
    listSummary_ = figuresLabel(TS::caption, Tone::secondary);
    listSummary_->setObjectName(QStringLiteral("deepclean.listSummary"));
    header->addWidget(listSummary_);
    header->addStretch(1);
    modifiedTitle_ = label(TS::caption, Tone::secondary);
    // This 96, the 84 of the size title and the closing space of 4 repeat the figures in
    // buildRow(); changing one side alone moves the titles off their columns.
    modifiedTitle_->setFixedWidth(96);
    modifiedTitle_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    header->addWidget(modifiedTitle_);
    sizeTitle_ = label(TS::caption, Tone::secondary);
    sizeTitle_->setFixedWidth(84);
    sizeTitle_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    header->addWidget(sizeTitle_);
    header->addSpacing(4);
    column->addLayout(header);
    column->addWidget(Kit::divider());

    scroll_ = makeRowScroll(QStringLiteral("deepclean.scroll"), rowsLayout_);
    // Rows are made as they come near the bottom of the view, not all at once.
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        // The bar's maximum is the content height less the view height, so this starts one view
        // height before the end. With 3000 pixels of content and a view of 500 the maximum is
        // 2500, and the next batch is built from a value of 2000 on.
        if (value + scroll_->viewport()->height() >= scroll_->verticalScrollBar()->maximum())
            buildMoreRows();
    });
    connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this, header](int, int max) {
        // The column titles stay above their columns while the scroll bar takes its width.
        header->setContentsMargins(20, 8, 20 + (max > 0 ? scroll_->verticalScrollBar()->sizeHint().width() : 0), 8);
        // At 0 the built rows fit in the view, so there is nothing to scroll and valueChanged
        // cannot ask for more. Once each item has a row, buildMoreRows() adds nothing.
        if (max == 0)
            buildMoreRows();
    });
    column->addWidget(scroll_, 1);
    return list_;
}

QWidget* LargeFilesTab::buildProgressBand()
{
    auto* band = new QWidget;
    band->setObjectName(QStringLiteral("deepclean.transferBand"));
    auto* column = new QVBoxLayout(band);
    column->setContentsMargins(20, 8, 20, 8);
    column->setSpacing(6);
    bandProgress_ = new QProgressBar;
    bandProgress_->setObjectName(QStringLiteral("deepclean.transferProgress"));
    bandProgress_->setRange(0, 1000);
    bandProgress_->setTextVisible(false);
    bandProgress_->setFixedHeight(6);
    column->addWidget(bandProgress_);
    bandText_ = new ElidedLabel;
    bandText_->setObjectName(QStringLiteral("deepclean.transferText"));
    bandText_->setFont(Theme::font(TS::caption));
    QPalette p = bandText_->palette();
    p.setColor(QPalette::WindowText, toneColor(bandText_, Tone::secondary));
    bandText_->setPalette(p);
    column->addWidget(bandText_);
    return band;
}

// Holds the controls for different states side by side, and sync() shows those that apply: the
// hint with its button or the link for changing the disk, and the cancel button or the Trash and
// transfer buttons.
QWidget* LargeFilesTab::buildActionBar()
{
    auto* bar = new QWidget;
    auto* column = new QVBoxLayout(bar);
    column->setContentsMargins(0, 12, 0, 12);
    column->setSpacing(8);

    hintRow_ = new QWidget;
    hintRow_->setObjectName(QStringLiteral("deepclean.insertDiskHint"));
    auto* hint = new QHBoxLayout(hintRow_);
    hint->setContentsMargins(20, 0, 20, 0);
    hint->setSpacing(10);
    hint->addWidget(Kit::symbol(QStringLiteral("externaldrive.badge.plus"), 20, Theme::brandAccent(this)));
    hintText_ = new WrappingLabel;
    hintText_->setTextFormat(Qt::PlainText);
    hintText_->setFont(Theme::font(TS::callout));
    hint->addWidget(hintText_, 1);
    hint->addSpacing(8);
    hintChoose_ = new StyledButton(StyledButton::Kind::brand);
    hintChoose_->setObjectName(QStringLiteral("deepclean.chooseDisk"));
    connect(hintChoose_, &QAbstractButton::clicked, this, &LargeFilesTab::chooseDestination);
    hint->addWidget(hintChoose_);
    column->addWidget(hintRow_);

    banners_ = new BannerStack;
    banners_->setContentsMargins(0, 0, 0, 0);
    column->addWidget(banners_);

    auto* destination = new QHBoxLayout;
    destination->setContentsMargins(20, 0, 20, 0);
    destination->setSpacing(10);
    destination->addWidget(Kit::symbol(QStringLiteral("externaldrive"), 18, toneColor(this, Tone::secondary)));
    auto* names = new QVBoxLayout;
    names->setSpacing(1);
    destinationTitle_ = label(TS::caption, Tone::secondary);
    names->addWidget(destinationTitle_);
    destinationText_ = new ElidedLabel;
    destinationText_->setObjectName(QStringLiteral("deepclean.destinationLabel"));
    destinationText_->setFont(Theme::font(TS::callout));
    // Keeps part of the destination readable when the controls beside it need the width.
    destinationText_->setMinimumWidth(120);
    names->addWidget(destinationText_);
    destination->addLayout(names, 1);
    changeDisk_ = linkButton(QStringLiteral("deepclean.changeDisk"));
    connect(changeDisk_, &QPushButton::clicked, this, &LargeFilesTab::chooseDestination);
    destination->addWidget(changeDisk_);
    destination->addSpacing(12);
    selectedSummary_ = figuresLabel(TS::callout, Tone::secondary);
    selectedSummary_->setObjectName(QStringLiteral("deepclean.selectedSummary"));
    destination->addWidget(selectedSummary_);
    cancelTransfer_ = new StyledButton(StyledButton::Kind::secondary);
    cancelTransfer_->setObjectName(QStringLiteral("deepclean.transfer.cancel"));
    connect(cancelTransfer_, &QAbstractButton::clicked, this, [this] { store_.transferFlow().cancel(); });
    destination->addWidget(cancelTransfer_);
    trashButton_ = new StyledButton(StyledButton::Kind::secondary);
    trashButton_->setObjectName(QStringLiteral("deepclean.trash"));
    // The click only passes the request on and moves nothing itself. Calling an empty
    // std::function would throw, hence the test.
    connect(trashButton_, &QAbstractButton::clicked, this, [this] {
        if (requestTrashConfirm_)
            requestTrashConfirm_();
    });
    destination->addWidget(trashButton_);
    transferButton_ = new StyledButton(StyledButton::Kind::brand);
    transferButton_->setObjectName(QStringLiteral("deepclean.transfer"));
    connect(transferButton_, &QAbstractButton::clicked, this, [this] { store_.transferFlow().start(); });
    destination->addWidget(transferButton_);
    column->addLayout(destination);

    tip_ = wrappedNote(TS::caption2, Tone::tertiary, QStringLiteral("deepclean.tip"), QMargins(20, 0, 20, 0));
    column->addWidget(tip_);
    return bar;
}

// Without a folder chooser the click does nothing. An empty result leaves the destination as it
// is; a chosen folder goes to the transfer flow, whose destinationRootChanged signal leads back to
// sync().
void LargeFilesTab::chooseDestination()
{
    if (!context_.folderChooser)
        return;
    if (const auto chosen = context_.folderChooser->chooseFolder(window(), t("transfer.chooseDestination"),
                                                                 store_.transferFlow().destinationStartFolder()))
        store_.transferFlow().useChosenDestination(*chosen);
}

// Runs at the end of the constructor and on each tokenChanged. Banners and the figures in sync()
// hold translated text too, so both are redone at the end; otherwise they would keep the old
// language until something in the store changed.
void LargeFilesTab::retext()
{
    minSizeLabel_->setText(t("deepclean.minSize"));
    agedLabel_->setText(t("deepclean.aged"));
    for (int i = 0; i < sizeMenu_->count(); ++i)
        sizeMenu_->setItemText(i, sizeOptionLabel(sizeMenu_->itemData(i).toLongLong()));
    for (int i = 0; i < ageMenu_->count(); ++i) {
        const int days = ageMenu_->itemData(i).toInt();
        ageMenu_->setItemText(i, days == 0 ? t("deepclean.aged.any") : t("deepclean.aged.days", {days}));
    }
    cancelScan_->setText(t("scan.cancel"));
    placeholder_->hint()->setText(t("deepclean.scanningHint"));
    empty_->title()->setText(t("deepclean.empty.title"));
    empty_->subtitle()->setText(t("deepclean.empty.sub"));
    empty_->button()->setText(t("deepclean.empty.trySmaller"));
    selectAll_->setToolTip(t("deepclean.selectAll"));
    modifiedTitle_->setText(t("deepclean.listModified"));
    sizeTitle_->setText(t("deepclean.listSize"));
    hintText_->setText(t("deepclean.insertDiskHint"));
    hintChoose_->setText(t("deepclean.chooseDisk"));
    destinationTitle_->setText(t("deepclean.destination"));
    changeDisk_->setText(t("deepclean.chooseDisk"));
    cancelTransfer_->setText(t("scan.cancel"));
    trashButton_->setText(t("deepclean.trash"));
    transferButton_->setText(t("deepclean.transfer"));
    tip_->setText(t("deepclean.tip"));
    rebuildBanners();
    sync();
}

// Repaints the controls around the rows from the store's state. It works out the full display on
// each run and remembers nothing from the last one, so the connected signals can call it in any
// order.
void LargeFilesTab::sync()
{
    const bool scanning = store_.state().largeFiles.isScanning;
    const auto& files = store_.state().largeFiles.items;
    // findData() gives -1 for a size that is not in the menu. The menu then stays where it was,
    // since setCurrentIndex(-1) would blank it.
    if (const int i = sizeMenu_->findData(QVariant::fromValue<qlonglong>(store_.state().largeFiles.minSizeBytes));
        i >= 0)
        sizeMenu_->setCurrentIndex(i);
    if (const int i = ageMenu_->findData(store_.state().largeFiles.olderThanDays); i >= 0)
        ageMenu_->setCurrentIndex(i);
    syncScanRow(scanning, store_.state().largeFiles.hasScanned);
    scanningText_->setText(t("deepclean.scanning", {store_.state().largeFiles.progress}));
    showPage(scanning, store_.state().largeFiles.hasScanned, files.isEmpty());
    const QString skipped = skippedRootsText(store_.state().largeFiles.skippedRoots, context_.home);
    skipped_->setText(skipped);
    skipped_->setVisible(!skipped.isEmpty());
    // The advice applies when either filter is on, but the button can lower only the size. With
    // 10'000'000 and 90 days the subtitle shows without the button; with 50'000'000 and 0 days
    // both show.
    const bool filtered =
        store_.state().largeFiles.minSizeBytes > 10'000'000 || store_.state().largeFiles.olderThanDays > 0;
    empty_->subtitle()->setVisible(filtered);
    empty_->button()->setVisible(store_.state().largeFiles.minSizeBytes > 10'000'000);

    // Summed over the store's whole list, including items that have no row yet.
    qint64 total = 0;
    for (const auto& item : files)
        total += item.sizeBytes;
    listSummary_->setText(t("deepclean.listSummary", {int(files.size()), deepCleanSizeText(total)}));
    {
        const QSignalBlocker block(selectAll_);
        selectAll_->setChecked(store_.state().largeFiles.allSelected());
    }

    const bool transferring = store_.state().transfer.isTransferring;
    band_->setVisible(transferring);
    // The bar runs from 0 to 1000 and the progress from 0 to 1, so 0.5 gives 500. Values outside
    // are held at the ends: 1.2 gives 1000.
    bandProgress_->setValue(int(std::clamp(store_.state().transfer.progress, 0.0, 1.0) * 1000));
    bandText_->setText(store_.state().transfer.label.isEmpty()
                           ? t("deepclean.transferring")
                           : t("deepclean.transferringFile", {store_.state().transfer.label}));

    const bool hasDestination = store_.state().transfer.destinationRoot.has_value();
    hintRow_->setVisible(!hasDestination);
    destinationText_->setText(destinationLabel(store_.state().transfer.destinationRoot, *context_.mounts));
    changeDisk_->setVisible(hasDestination);
    selectedSummary_->setText(
        t("deepclean.selectedSummary", {int(store_.state().largeFiles.selected().size()),
                                        deepCleanSizeText(store_.state().largeFiles.selectedBytes())}));
    cancelTransfer_->setVisible(transferring);
    trashButton_->setVisible(!transferring);
    transferButton_->setVisible(!transferring);
    // Only the selection counts here; a missing destination does not grey out the transfer button.
    const bool anySelected = !store_.state().largeFiles.selectedPaths.isEmpty();
    trashButton_->setEnabled(anySelected);
    transferButton_->setEnabled(anySelected);
}

// Clears the banners and makes them anew, so one whose message has left the store goes too. The
// outcome of a transfer can stand beside one error, so at most two show.
void LargeFilesTab::rebuildBanners()
{
    banners_->clear();
    if (const auto& message = store_.state().messages.transfer) {
        QPushButton* open = linkButton(QStringLiteral("done.openTrash"));
        open->setText(t("done.openTrash"));
        connect(open, &QPushButton::clicked, this, &LargeFilesTab::openTrash);
        addBanner(false, *message, DeepCleanStore::Message::transfer, QStringLiteral("deepclean.banner.result"), open);
    }
    if (const auto& message = store_.state().messages.error) {
        addBanner(true, *message, DeepCleanStore::Message::error, QStringLiteral("deepclean.banner.error"));
    } else if (const auto& message = store_.state().messages.destination) {
        // A destination error waits behind an error message.
        addBanner(true, *message, DeepCleanStore::Message::destination, QStringLiteral("deepclean.banner.destination"));
    }
}

// Uses the system launcher when the context brings none. If the folder does not open, the user is
// told its path.
void LargeFilesTab::openTrash()
{
    Launcher& launcher = context_.launcher ? *context_.launcher : Launcher::system();
    const QString folder = Trash::userTrashFolder(context_.home);
    if (!launcher.openTrash(folder))
        Kit::tellNotOpened(this, t("launch.trashNotOpened"), t("launch.trashFolder", {folder}), t("common.close"));
}

// Replaces the rows with the first batch of the store's current items, then compares the old list
// with the new one to find the row that should take the focus.
void LargeFilesTab::rebuildRows()
{
    for (Row& row : rows_) {
        // Losing its parent takes the widget out of the layout at once, while deleteLater() waits
        // for the event loop, so a row still handling its own event is not destroyed under it.
        row.widget->hide();
        row.widget->setParent(nullptr);
        row.widget->deleteLater();
    }
    rows_.clear();
    // rows_ must be empty and shownItems_ new before buildMoreRows(), which starts at rows_.size()
    // and pairs rows with items by index.
    const QList<LargeFileScanner::Item> before = std::exchange(shownItems_, store_.state().largeFiles.items);
    buildMoreRows();

    // The row that followed the first one that went (or the one before it, at the end) takes a focus that
    // went with the rows.
    QSet<QString> now;
    for (const LargeFileScanner::Item& item : shownItems_)
        now.insert(item.path);
    const auto gone = std::find_if(before.begin(), before.end(),
                                   [&](const LargeFileScanner::Item& item) { return !now.contains(item.path); });
    // The old value may point to a check box that was just given up for deletion.
    nextRow_ = nullptr;
    if (gone == before.end())
        return;
    QString next;
    // When A, B, C, D becomes A, D, the first one gone is B; the walk passes C and stops at D.
    for (auto it = gone; it != before.end() && next.isEmpty(); ++it)
        if (now.contains(it->path))
            next = it->path;
    // Steps back only if nothing after the gap is left: when A, B, C becomes A, B, it goes from C
    // to B. If none of the old items is left, next stays empty.
    for (auto it = gone; it != before.begin() && next.isEmpty();)
        if (now.contains((--it)->path))
            next = it->path;
    // Only built rows are searched, so for a neighbour beyond the first 60 nextRow_ stays null.
    for (int i = 0; i < rows_.size(); ++i)
        if (shownItems_[i].path == next)
            nextRow_ = rows_[i].check;
}

// Continues where the rows end: with 130 items the calls add 60, 60 and 10, and later ones add
// none.
void LargeFilesTab::buildMoreRows()
{
    const int from = int(rows_.size());
    const int to = std::min<int>(int(shownItems_.size()), from + rowBatch);
    for (int i = from; i < to; ++i) {
        QWidget* widget = buildRow(shownItems_[i]);
        rowsLayout_->insertWidget(rowsLayout_->count() - 1, widget);
    }
    // New boxes start unticked, so the selection is applied to them here.
    if (to > from)
        syncSelection();
}

// Makes the widget for one item and also appends it to rows_, so calls must follow the order of
// shownItems_: row i stands for item i. The caller puts the widget into the layout.
QWidget* LargeFilesTab::buildRow(const LargeFileScanner::Item& item)
{
    auto* widget = new QWidget;
    widget->setObjectName(QStringLiteral("deepclean.row.") + item.path);
    auto* outer = new QVBoxLayout(widget);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(20, 7, 20, 7);
    row->setSpacing(10);

    QCheckBox* check = checkBox(QStringLiteral("deepclean.row.check"));
    // item is captured by copy, because the reference points into shownItems_, which rebuildRows()
    // replaces.
    connect(check, &QCheckBox::clicked, this, [this, item] { store_.largeFilesFlow().toggle(item); });
    row->addWidget(check);
    auto* symbol = Kit::symbol(fileSymbol(item.path), 16, toneColor(this, Tone::secondary));
    symbol->setObjectName(QStringLiteral("deepclean.row.symbol"));
    auto* symbolFrame = new QWidget;
    symbolFrame->setFixedWidth(18);
    auto* symbolLayout = new QHBoxLayout(symbolFrame);
    symbolLayout->setContentsMargins(0, 0, 0, 0);
    symbolLayout->addWidget(symbol, 0, Qt::AlignCenter);
    row->addWidget(symbolFrame);

    // The part after the last slash is the name, so /data/film.iso gives film.iso.
    TapArea* nameBlock = TapArea::nameBlock(QStringLiteral("deepclean.row"), item.path.section(u'/', -1),
                                            folderDisplayPath(item.path, context_.home));
    connect(nameBlock, &TapArea::tapped, this, [this, item] { store_.largeFilesFlow().toggle(item); });
    row->addWidget(nameBlock, 1);
    row->addSpacing(8);

    QLabel* date = figuresLabel(TS::caption, Tone::secondary);
    date->setObjectName(QStringLiteral("deepclean.row.date"));
    date->setText(modifiedDateFormatter().string(toDateTime(item.modifiedAt)));
    date->setFixedWidth(96);
    date->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(date);
    QLabel* size = figuresLabel(TS::callout, Tone::primary);
    size->setObjectName(QStringLiteral("deepclean.row.size"));
    size->setText(deepCleanSizeText(item.sizeBytes));
    size->setFixedWidth(84);
    size->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(size);
    row->addSpacing(4);
    outer->addLayout(row);
    outer->addWidget(Kit::divider(40));

    attachRevealMenu(widget, item.path, context_.launcher ? *context_.launcher : Launcher::system());
    rows_.append(Row{widget, check});
    return widget;
}

// Sets the tick of each built row. rows_ is never longer than shownItems_, so the index holds. The
// copy is read and not the store's list, which may have changed before rebuildRows() has run.
void LargeFilesTab::syncSelection()
{
    const QSet<QString>& selected = store_.state().largeFiles.selectedPaths;
    for (int i = 0; i < rows_.size(); ++i) {
        const QSignalBlocker block(rows_[i].check);
        rows_[i].check->setChecked(selected.contains(shownItems_[i].path));
    }
}

}  // namespace tarnwick

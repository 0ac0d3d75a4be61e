/*
 * Shows groups of identical files as cards and sends the chosen extra copies to the Trash through
 * the store's duplicates flow. User actions call the flow; its change signals lead back to slots
 * here, which read the store again and update the widgets. The cards are built in batches from
 * shownGroups_, a copy of the store's groups, as the user scrolls. The lists of labels and check
 * boxes point into those cards, so they must be emptied and refilled together with them. Texts are
 * set again in place when the language changes.
 */
#include "deepclean/ui/DuplicatesTab.h"

#include "core/LanguageStore.h"
#include "core/ui/ButtonStyles.h"
#include "core/ui/ElidedLabel.h"
#include "core/ui/WidgetKit.h"
#include "deepclean/ui/DeepCleanText.h"
#include "platform/gui/Launcher.h"

#include <QCheckBox>
#include <QProgressBar>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace tarnwick {

using namespace DeepCleanWidgets;
using TS = Theme::TextStyle;

namespace {

// The number of cards built in one go, so that a long result does not create all its row widgets
// at once.
constexpr int groupBatch = 20;

}  // namespace

DuplicatesTab::DuplicatesTab(DeepCleanStore& store, DeepCleanTabContext context, QWidget* parent)
    : DeepCleanTab(store, QStringLiteral("deepclean.duplicates"), parent), context_(std::move(context))
{
    QVBoxLayout* column = this->column();

    column->addLayout(buildHeader());
    column->addWidget(Kit::divider());
    skipped_ =
        wrappedNote(TS::caption, Tone::secondary, QStringLiteral("deepclean.dup.skippedRoots"), QMargins(20, 6, 20, 6));
    // Hidden until sync() finds skipped folders to report.
    skipped_->setVisible(false);
    column->addWidget(skipped_);

    buildList();
    column->addWidget(content_, 1);
    column->addWidget(Kit::divider());

    buildFooter();
    watchChanges();
    // Shows a result the store may already hold, since no signal will come for it. retext()
    // follows because it fills the texts left empty so far and ends with sync(), which needs the
    // header, the pages and the footer to exist.
    rebuildGroups();
    retext();
}

// The size threshold, the scan's progress and the scan button.
QHBoxLayout* DuplicatesTab::buildHeader()
{
    auto* header = new QHBoxLayout;
    header->setContentsMargins(20, 10, 20, 10);
    header->setSpacing(10);
    threshold_ = label(TS::callout, Tone::secondary);
    header->addWidget(threshold_);
    header->addStretch(1);
    QLabel* scanningText = figuresLabel(TS::callout, Tone::secondary);
    scanningText->setObjectName(QStringLiteral("deepclean.dup.scanning"));
    header->addWidget(makeScanningBox(scanningText, 10, QStringLiteral("deepclean.dup.cancel"),
                                      [this] { store_.duplicatesFlow().cancel(); }));
    header->addWidget(makeScanButton(QStringLiteral("deepclean.dup.scan"), [this] { store_.duplicatesFlow().scan(); }));
    return header;
}

// The pages of the content: scanning, empty, more to find, and the groups with their select-all header.
void DuplicatesTab::buildList()
{
    makePages(QStringLiteral("deepclean.dup.scanningHint"), QStringLiteral("deepclean.dup.empty"));
    // A result cut at its cap, all of whose groups were dealt with, is no proof that nothing is left.
    more_ = new EmptyState(QStringLiteral("deepclean.dup.more"));
    // The button of an EmptyState starts hidden; this page needs it to offer another scan.
    more_->button()->setVisible(true);
    connect(more_->button(), &QAbstractButton::clicked, this, [this] { store_.duplicatesFlow().scan(); });
    list_ = new QWidget;
    list_->setObjectName(QStringLiteral("deepclean.dup.list"));
    auto* listColumn = new QVBoxLayout(list_);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(0);
    QHBoxLayout* listHeader = makeListHeader();
    selectAllExtra_ = checkBox(QStringLiteral("deepclean.dup.selectAllExtra"));
    // clicked comes from the user and not from setChecked(), so syncSelection() cannot set this
    // off. The whole selection is replaced: by the extra copies when switched on, by nothing when
    // switched off. The paths come from the store and not from the rows, so groups without a card
    // yet are covered too.
    connect(selectAllExtra_, &QCheckBox::clicked, this, [this](bool on) {
        QSet<QString> paths;
        if (on)
            for (const QString& p : store_.state().duplicates.extraCopyPaths())
                paths.insert(p);
        store_.duplicatesFlow().setSelectedPaths(paths);
        syncSelection();  // with no copies the box must fall back to off
    });
    listHeader->addWidget(selectAllExtra_);
    selectAllText_ = label(TS::caption, Tone::secondary);
    listHeader->addWidget(selectAllText_);
    listHeader->addStretch(1);
    totalWasted_ = figuresLabel(TS::caption, Tone::secondary);
    totalWasted_->setObjectName(QStringLiteral("deepclean.dup.totalWasted"));
    listHeader->addWidget(totalWasted_);
    listColumn->addLayout(listHeader);
    cutNote_ = wrappedNote(TS::caption, Tone::secondary, QStringLiteral("deepclean.dup.cut"), QMargins(20, 0, 20, 8));
    listColumn->addWidget(cutNote_);
    listColumn->addWidget(Kit::divider());
    scroll_ = makeRowScroll(QStringLiteral("deepclean.dup.scroll"), cardsLayout_);
    // Builds the next batch before the end is reached, when at most one viewport height is left to
    // scroll. With a viewport of 600 and a maximum of 2400, this starts at a value of 1800.
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (value + scroll_->viewport()->height() >= scroll_->verticalScrollBar()->maximum())
            buildMoreGroups();
    });
    listColumn->addWidget(scroll_, 1);
    stackPages({more_});
}

// The tip, the selected size and the clean button.
void DuplicatesTab::buildFooter()
{
    QHBoxLayout* action = addFooter(
        wrappedNote(TS::caption2, Tone::tertiary, QStringLiteral("deepclean.dup.tip"), QMargins(20, 0, 20, 0)));
    selectedSummary_ = figuresLabel(TS::callout, Tone::secondary);
    selectedSummary_->setObjectName(QStringLiteral("deepclean.dup.selectedSummary"));
    action->addWidget(selectedSummary_);
    action->addStretch(1);
    clean_ = new StyledButton(StyledButton::Kind::brand);
    clean_->setObjectName(QStringLiteral("deepclean.dup.clean"));
    // No confirmation here: the kept copy of every group stays, and the rest go to the Trash.
    connect(clean_, &QAbstractButton::clicked, this, [this] { store_.duplicatesFlow().trashSelected(); });
    action->addWidget(clean_);
}

void DuplicatesTab::watchChanges()
{
    DeepCleanDuplicatesFlow& duplicates = store_.duplicatesFlow();
    // The five signals have the same signature, so one loop can connect them. sync() reads the
    // whole state again and need not know which of them fired.
    for (auto signal : {&DeepCleanDuplicatesFlow::isScanningChanged, &DeepCleanDuplicatesFlow::hasScannedChanged,
                        &DeepCleanDuplicatesFlow::progressChanged, &DeepCleanDuplicatesFlow::groupsChanged,
                        &DeepCleanDuplicatesFlow::selectedPathsChanged})
        connect(&duplicates, signal, this, &DuplicatesTab::sync);
    // Slots run in the order they were connected, so a change of groups runs sync() first and the
    // rebuilding second. That works because sync() takes its figures from the store and touches no
    // card.
    connect(&duplicates, &DeepCleanDuplicatesFlow::groupsChanged, this, &DuplicatesTab::rebuildGroups);
    connect(&duplicates, &DeepCleanDuplicatesFlow::selectedPathsChanged, this, &DuplicatesTab::syncSelection);
    connect(&store_, &DeepCleanStore::messagesChanged, this, &DuplicatesTab::rebuildBanners);
    // A language change goes through retext(), which keeps the built cards and so the place the
    // user has scrolled to.
    connect(&LanguageStore::shared(), &LanguageStore::tokenChanged, this, &DuplicatesTab::retext);
}

void DuplicatesTab::retext()
{
    threshold_->setText(t("deepclean.dup.threshold"));
    cancelScan_->setText(t("scan.cancel"));
    placeholder_->hint()->setText(t("deepclean.dup.scanningHint"));
    empty_->title()->setText(t("deepclean.dup.empty.title"));
    empty_->subtitle()->setText(t("deepclean.dup.empty.sub"));
    more_->title()->setText(t("deepclean.dup.more.title"));
    more_->subtitle()->setText(t("deepclean.dup.more.sub"));
    more_->button()->setText(t("deepclean.rescan"));
    cutNote_->setText(t("deepclean.dup.cut"));
    // The sentence names other paths and has to be composed again, which is why each note keeps
    // its file beside the label.
    for (const SharedNote& note : sharedNotes_)
        note.label->setText(sharedText(note.file));
    selectAllExtra_->setToolTip(t("deepclean.dup.selectAllExtra"));
    selectAllText_->setText(t("deepclean.dup.selectAllExtra"));
    clean_->setText(t("deepclean.dup.clean"));
    tip_->setText(t("deepclean.dup.tip"));
    for (QLabel* l : keepLabels_)
        l->setText(t("deepclean.dup.keep"));
    for (QLabel* l : copyLabels_)
        l->setText(t("deepclean.dup.copy"));
    // Summary i belongs to group i, since cards are built in list order from the first group on.
    // The loop runs over the summaries because there may be fewer of them: with 20 of 45 groups
    // built, it ends at index 19.
    for (int i = 0; i < groupSummaries_.size(); ++i) {
        const auto& g = shownGroups_[i];
        groupSummaries_[i]->setText(
            t("deepclean.dup.groupSummary", {int(g.files.size()), deepCleanSizeText(g.sizeBytes),
                                             deepCleanSizeText(DuplicateScanner::wastedBytes(g))}));
    }
    // The close button of a banner looks up its text only while being built, so the banners are
    // made anew. sync() then sets the texts that contain figures.
    rebuildBanners();
    sync();
}

void DuplicatesTab::sync()
{
    // Everything here is read from the store, so the method can be called at any time and repeated
    // without harm once the widgets exist.
    const bool scanning = store_.state().duplicates.isScanning;
    const bool none = store_.state().duplicates.groups.isEmpty();
    syncScanRow(scanning, store_.state().duplicates.hasScanned);
    scanningText_->setText(t("deepclean.dup.scanning", {store_.state().duplicates.progress}));
    // For a result that was cut, more_ is handed over in place of empty_, so that a list emptied
    // by cleaning does not claim that no duplicates are left.
    showPage(scanning, store_.state().duplicates.hasScanned, none,
             store_.state().duplicates.cut ? static_cast<QWidget*>(more_) : empty_);
    cutNote_->setVisible(store_.state().duplicates.cut);
    const QString skipped = skippedRootsText(store_.state().duplicates.skippedRoots, context_.home);
    skipped_->setText(skipped);
    // An empty note would still take up room with its margins, so it is hidden.
    skipped_->setVisible(!skipped.isEmpty());
    totalWasted_->setText(
        t("deepclean.dup.totalWasted", {deepCleanSizeText(store_.state().duplicates.totalWastedBytes())}));
    selectedSummary_->setText(
        t("deepclean.dup.selectedSummary", {int(store_.state().duplicates.selectedFiles().size()),
                                            deepCleanSizeText(store_.state().duplicates.selectedBytes())}));
    clean_->setEnabled(!store_.state().duplicates.selectedPaths.isEmpty());
}

void DuplicatesTab::syncSelection()
{
    const QSet<QString>& selected = store_.state().duplicates.selectedPaths;
    // Only boxes of built cards are listed here. Those of later cards get their state when
    // buildMoreGroups() calls this method at its end.
    for (const Check& c : checks_) {
        // Signals are blocked while the box is set, so that writing the store's state into it is
        // not taken for a change by the user.
        const QSignalBlocker block(c.box);
        c.box->setChecked(selected.contains(c.path));
    }
    const QStringList extra = store_.state().duplicates.extraCopyPaths();
    // std::all_of is true for an empty list, hence the first test. With the extra copies a and b,
    // selecting only a leaves the box off and selecting both turns it on; without extra copies it
    // stays off.
    const bool all = !extra.isEmpty() &&
                     std::all_of(extra.begin(), extra.end(), [&](const QString& p) { return selected.contains(p); });
    const QSignalBlocker block(selectAllExtra_);
    selectAllExtra_->setChecked(all);
}

void DuplicatesTab::rebuildBanners()
{
    // Starts from nothing each time, so a message that has gone from the store loses its banner.
    // The transfer result is added before the error.
    banners_->clear();
    if (const auto& message = store_.state().messages.transfer)
        addBanner(false, *message, DeepCleanStore::Message::transfer, QStringLiteral("deepclean.dup.banner.result"));
    if (const auto& message = store_.state().messages.error)
        addBanner(true, *message, DeepCleanStore::Message::error, QStringLiteral("deepclean.dup.banner.error"));
}

void DuplicatesTab::rebuildGroups()
{
    for (QWidget* card : cards_) {
        card->hide();
        // Leaving its parent also takes the card out of the layout at once, so the new cards are
        // not placed among old ones. The deletion itself waits for the event loop, in case a
        // widget of the card is still handling an event.
        card->setParent(nullptr);
        card->deleteLater();
    }
    // These lists hold pointers into the cards just given up. They must be empty before new cards
    // are built, or retext() and syncSelection() would reach deleted widgets.
    cards_.clear();
    keepLabels_.clear();
    copyLabels_.clear();
    groupSummaries_.clear();
    sharedNotes_.clear();
    checks_.clear();
    // Later batches are cut from this copy, so their indexes go on matching the cards already
    // built.
    shownGroups_ = store_.state().duplicates.groups;
    buildMoreGroups();
}

void DuplicatesTab::buildMoreGroups()
{
    // The number of cards built so far is also the index of the next group. With 45 groups the
    // calls build 0 to 19, 20 to 39 and 40 to 44; after that both bounds are 45 and nothing is
    // added.
    const int from = int(cards_.size());
    const int to = std::min<int>(int(shownGroups_.size()), from + groupBatch);
    for (int i = from; i < to; ++i) {
        QWidget* card = buildCard(shownGroups_[i]);
        cards_.append(card);
        // Inserts before the last item of the layout, which therefore stays below the cards.
        cardsLayout_->insertWidget(cardsLayout_->count() - 1, card);
    }
    // New boxes start unchecked, so the selection has to be written into them.
    syncSelection();
}

QWidget* DuplicatesTab::buildCard(const DuplicateScanner::Group& group)
{
    auto* card = new QWidget;
    card->setObjectName(QStringLiteral("deepclean.dup.group.") + group.contentHash);
    auto* outer = new QVBoxLayout(card);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* column = new QVBoxLayout;
    column->setContentsMargins(20, 8, 20, 8);
    column->setSpacing(6);
    QLabel* summary = label(TS::caption, Tone::secondary);
    summary->setObjectName(QStringLiteral("deepclean.dup.groupSummary"));
    summary->setText(t("deepclean.dup.groupSummary", {int(group.files.size()), deepCleanSizeText(group.sizeBytes),
                                                      deepCleanSizeText(DuplicateScanner::wastedBytes(group))}));
    // Building a card also registers its labels and boxes. Each group must therefore be built once
    // and in list order, or retext() would pair summaries with the wrong groups.
    groupSummaries_.append(summary);
    column->addWidget(summary);
    // The position is passed on because the file at index 0 is the copy that stays.
    for (int i = 0; i < group.files.size(); ++i)
        column->addWidget(buildFileRow(group.files[i], i));
    outer->addLayout(column);
    outer->addWidget(Kit::divider());
    return card;
}

// Why moving this copy gives nothing back: another name keeps its data.
QString DuplicatesTab::sharedText(const DuplicateScanner::FileItem& file) const
{
    // No other name is known here, so the text can only say that the data is shared elsewhere.
    if (file.otherNames.isEmpty())
        return t("deepclean.dup.sharedElsewhere");
    QStringList shown;
    for (const QString& name : file.otherNames)
        shown << homeDisplayPath(name, context_.home);
    return t("deepclean.dup.sharedHere", {shown.join(QStringLiteral(", "))});
}

QWidget* DuplicatesTab::buildFileRow(const DuplicateScanner::FileItem& file, int position)
{
    auto* widget = new QWidget;
    widget->setObjectName(QStringLiteral("deepclean.dup.row.") + file.path);
    auto* row = new QHBoxLayout(widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* markerFrame = new QWidget;
    // The fixed widths of marker, caption and date keep the columns of all rows in line, whether a
    // row starts with a symbol or a check box.
    markerFrame->setFixedWidth(14);
    auto* markerLayout = new QHBoxLayout(markerFrame);
    markerLayout->setContentsMargins(0, 0, 0, 0);
    QLabel* marker = nullptr;
    // The first file gets a symbol and no check box, so its row offers nothing to select.
    if (position == 0) {
        markerLayout->addWidget(Kit::symbol(QStringLiteral("checkmark.circle.fill"), 13, Theme::brandAccent(this)), 0,
                                Qt::AlignCenter);
        marker = label(TS::caption2, Tone::primary, QFont::Medium);
        QPalette p = marker->palette();
        p.setColor(QPalette::WindowText, Theme::brandAccent(this));
        marker->setPalette(p);
        marker->setText(t("deepclean.dup.keep"));
        marker->setObjectName(QStringLiteral("deepclean.dup.keep"));
        keepLabels_.append(marker);
    } else {
        QCheckBox* box = checkBox(QStringLiteral("deepclean.dup.row.check"));
        // The file is captured by value because the row outlives the reference passed in. Clicking
        // flips the box at once; syncSelection() then sets it to what the store holds.
        connect(box, &QCheckBox::clicked, this, [this, file] { store_.duplicatesFlow().toggle(file); });
        markerLayout->addWidget(box, 0, Qt::AlignCenter);
        checks_.append(Check{box, file.path});
        marker = label(TS::caption2, Tone::secondary);
        marker->setText(t("deepclean.dup.copy"));
        marker->setObjectName(QStringLiteral("deepclean.dup.copy"));
        copyLabels_.append(marker);
    }
    row->addWidget(markerFrame);
    marker->setFixedWidth(54);
    row->addWidget(marker);

    // Takes the part after the last slash as the name, so /a/b.txt gives b.txt; the folder goes on
    // the line below.
    TapArea* nameBlock = TapArea::nameBlock(QStringLiteral("deepclean.dup.row"), file.path.section(u'/', -1),
                                            folderDisplayPath(file.path, context_.home));
    // The kept copy cannot be selected, not even through its name.
    if (position > 0)
        connect(nameBlock, &TapArea::tapped, this, [this, file] { store_.duplicatesFlow().toggle(file); });
    // The kept copy gets no note, since it is not going to be moved. For the others, the note sits
    // under the name in a column of its own, which takes the row's spare width in place of the
    // name block.
    if (position > 0 && !DuplicateScanner::freesSpace(file)) {
        auto* names = new QVBoxLayout;
        names->setContentsMargins(0, 0, 0, 0);
        names->setSpacing(2);
        names->addWidget(nameBlock);
        QLabel* note = label(TS::caption2, Tone::secondary);
        note->setObjectName(QStringLiteral("deepclean.dup.row.shared"));
        note->setWordWrap(true);
        note->setText(sharedText(file));
        // Remembered with its file so that retext() can compose the sentence in another language.
        sharedNotes_.append(SharedNote{note, file});
        names->addWidget(note);
        row->addLayout(names, 1);
    } else {
        row->addWidget(nameBlock, 1);
    }
    row->addSpacing(8);
    QLabel* date = figuresLabel(TS::caption2, Tone::secondary);
    date->setObjectName(QStringLiteral("deepclean.dup.row.date"));
    // Qt wants milliseconds since the epoch; the cast drops anything finer.
    date->setText(modifiedDateFormatter().string(QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(file.modifiedAt.time_since_epoch()).count())));
    date->setFixedWidth(96);
    date->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(date);
    // Without a launcher in the context, the system one is used. The row's menu keeps a reference
    // to it, so a launcher given by the context must outlive the rows.
    attachRevealMenu(widget, file.path, context_.launcher ? *context_.launcher : Launcher::system());
    return widget;
}

}  // namespace tarnwick

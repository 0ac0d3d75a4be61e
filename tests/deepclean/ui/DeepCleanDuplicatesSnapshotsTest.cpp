#include "DeepCleanWindowFixture.h"

namespace tarnwick::test {
namespace {

TEST_F(DeepCleanWindow, DuplicatesKeepTheOldestAndMoveChosenCopiesAtOnce)
{
    // Two groups: two copies of one content, three of another.
    const QString a0 = sparseFile("Documents/a.bin", 10'000'001, 'a');
    // The two sizes differ by one byte, so a file of the first content can never match one of the
    // second.
    const QString a1 = sparseFile("Downloads/a copy.bin", 10'000'001, 'a');
    const QString b0 = sparseFile("Pictures/b.bin", 10'000'002, 'b');
    const QString b1 = sparseFile("Desktop/b 2.bin", 10'000'002, 'b');
    const QString b2 = sparseFile("Music/b 3.bin", 10'000'002, 'b');
    // Modification time decides which copy of a group is kept. With ages of 10 and 5 days a0
    // stays; with 10, 5 and 1 days b0 stays. That leaves a1, b1 and b2 as the extra copies.
    const auto age = [](const QString& path, int days) {
        QFile f(path);
        f.open(QIODevice::ReadWrite);
        f.setFileTime(QDateTime::currentDateTime().addDays(-days), QFileDevice::FileModificationTime);
    };
    age(a0, 10), age(a1, 5), age(b0, 10), age(b1, 5), age(b2, 1);
    DeepCleanView& v = openScanned();
    chooseTab(DeepCleanStore::Tab::duplicates);
    // The large-file scan has already run when the window is ready, but a duplicate search waits
    // for its own button. Until then the list page shows, with a wasted total of zero.
    EXPECT_FALSE(v.store().state().duplicates.isScanning) << "choosing the tab starts nothing";
    EXPECT_EQ(currentPage("deepclean.duplicates")->objectName(), QStringLiteral("deepclean.dup.list"));
    EXPECT_EQ(find<QLabel>("deepclean.dup.totalWasted")->text(),
              t("deepclean.dup.totalWasted", {deepCleanSizeText(0)}));

    // With no groups the select-all-extra box stays off.
    click(find("deepclean.dup.selectAllExtra"));
    // A QCheckBox ticks itself when clicked, so this catches a box left ticked while the store has
    // nothing selected.
    EXPECT_FALSE(find<QCheckBox>("deepclean.dup.selectAllExtra")->isChecked());
    EXPECT_FALSE(find<StyledButton>("deepclean.dup.clean")->isEnabled());

    click(find("deepclean.dup.scan"));
    // The search runs in the background. ASSERT stops the test here on a timeout, since the lines
    // below look up rows that exist only after a result.
    ASSERT_TRUE(settle([&] { return v.store().state().duplicates.hasScanned; }));
    ASSERT_EQ(v.store().state().duplicates.groups.size(), 2);
    for (const QString& kept : {a0, b0}) {
        QWidget* row = find(QStringLiteral("deepclean.dup.row.") + kept);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->findChild<QCheckBox*>(), nullptr) << "the kept copy has no checkbox";
        EXPECT_TRUE(row->findChild<QLabel*>("deepclean.dup.keep"));
        // The same click on an extra copy's name block, further down, does select it. Here it must
        // leave the selection empty, or the last copy of a content could be moved away.
        click(row->findChild<QWidget*>("deepclean.dup.row.nameBlock"));
        EXPECT_TRUE(v.store().state().duplicates.selectedPaths.isEmpty()) << "its name does nothing";
    }
    QWidget* copy = find(QStringLiteral("deepclean.dup.row.") + b1);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->findChild<QLabel*>("deepclean.dup.copy"));
    click(copy->findChild<QWidget*>("deepclean.dup.row.nameBlock"));
    // Clicking the name is a second way to tick the row: the store gets the path and the row's
    // checkbox follows it.
    EXPECT_EQ(v.store().state().duplicates.selectedPaths, QSet<QString>{b1});
    EXPECT_TRUE(copy->findChild<QCheckBox*>()->isChecked());

    auto* all = find<QCheckBox>("deepclean.dup.selectAllExtra");
    click(all);
    // Select-all reaches across groups: b1 was already chosen and stays so, a1 and b2 join it, and
    // the kept a0 and b0 stay out.
    EXPECT_EQ(v.store().state().duplicates.selectedPaths, (QSet<QString>{a1, b1, b2}));
    EXPECT_TRUE(all->isChecked());
    // The select-all box follows the selection. Two of three extras clear it, and ticking the
    // third by hand sets it again without a click on the box itself.
    click(find(QStringLiteral("deepclean.dup.row.") + a1)->findChild<QCheckBox*>());
    EXPECT_FALSE(all->isChecked());
    click(find(QStringLiteral("deepclean.dup.row.") + a1)->findChild<QCheckBox*>());
    EXPECT_TRUE(all->isChecked());
    // Three files: 10,000,001 + 2 × 10,000,002 = 30,000,005 bytes.
    EXPECT_EQ(find<QLabel>("deepclean.dup.selectedSummary")->text(),
              t("deepclean.dup.selectedSummary", {3, deepCleanSizeText(10'000'001 + 2 * 10'000'002)}));

    // No settle() follows, so the move has to be complete by the time the click returns. The disk
    // checks below rely on that.
    click(find("deepclean.dup.clean"));
    EXPECT_EQ(view->findChild<QMessageBox*>(), nullptr) << "no confirmation";
    for (const QString& p : {a1, b1, b2})
        EXPECT_FALSE(QFile::exists(p));
    for (const QString& p : {a0, b0})
        EXPECT_TRUE(QFile::exists(p));
    // Being gone from its folder is not enough: each copy must also be in the trash list under its
    // original path, which tells a move to the trash from a plain deletion.
    const QStringList trashed = trashList();
    for (const QString& p : {a1, b1, b2})
        EXPECT_TRUE(trashed.contains(p)) << p.toStdString();
    // The outcome of the clean is published in messages.transfer, and the Duplicates banner shows
    // that same text.
    EXPECT_EQ(bannerText("deepclean.dup.banner.result"), *v.store().state().messages.transfer);
    // Both groups lost their extra copies, so no group is left. As this result was not cut, the
    // plain empty page follows; a cut one leads to another page, tested below.
    EXPECT_EQ(currentPage("deepclean.duplicates")->objectName(), QStringLiteral("deepclean.dup.empty"));
    // A result banner lasts only until the tab is left: going away and coming back must not show
    // it again.
    chooseTab(DeepCleanStore::Tab::snapshots);
    chooseTab(DeepCleanStore::Tab::duplicates);
    EXPECT_TRUE(bannerText("deepclean.dup.banner.result").isEmpty());
}

// A copy whose data another name keeps is marked so, wastes nothing and frees nothing when it goes.
TEST_F(DeepCleanWindow, ACopyWhoseDataAnotherNameKeepsIsMarkedAndFreesNothing)
{
    const qint64 size = 10'000'001;
    const QString kept = sparseFile("Documents/a.bin", size, 'a');
    const QString linked = sparseFile("Downloads/a copy.bin", size, 'a');
    const QString plain = sparseFile("Desktop/a 3.bin", size, 'a');
    const auto age = [](const QString& path, int days) {
        QFile f(path);
        f.open(QIODevice::ReadWrite);
        f.setFileTime(QDateTime::currentDateTime().addDays(-days), QFileDevice::FileModificationTime);
    };
    // Here kept is the oldest at 10 days, so linked and plain are the extras. The times are set
    // before the hard link is made, and the link shares them because both names lead to one inode.
    age(kept, 10), age(linked, 5), age(plain, 1);
    // link() does not create missing parent folders, so Pictures has to exist first.
    QDir().mkpath(home.path("Pictures"));
    const QString otherName = home.path("Pictures/a link.bin");
    // A hard link gives the data of linked a second name. Moving linked to the trash then removes
    // one name only, and the bytes stay in use through the other.
    ASSERT_EQ(::link(QFile::encodeName(linked).constData(), QFile::encodeName(otherName).constData()), 0);
    DeepCleanView& v = openScanned();
    chooseTab(DeepCleanStore::Tab::duplicates);
    click(find("deepclean.dup.scan"));
    ASSERT_TRUE(settle([&] { return v.store().state().duplicates.hasScanned; }));
    // Pictures is searched as well (the test above finds b.bin there), yet the hard link is not
    // listed as a copy of its own. The comparison is ordered: linked first, then plain.
    ASSERT_EQ(v.store().state().duplicates.extraCopyPaths(), QStringList({linked, plain}));

    // The note sits on the row of the copy that has another name and gives that name with the home
    // folder shortened to ~. The plain copy must have no such label.
    auto* note = find(QStringLiteral("deepclean.dup.row.") + linked)->findChild<QLabel*>("deepclean.dup.row.shared");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text(), t("deepclean.dup.sharedHere", {QStringLiteral("~/Pictures/a link.bin")}));
    EXPECT_EQ(find(QStringLiteral("deepclean.dup.row.") + plain)->findChild<QLabel*>("deepclean.dup.row.shared"),
              nullptr);
    // Three copies of 10,000,001 bytes, but only one size is wasted, not two: removing plain gives
    // space back, removing linked does not.
    EXPECT_EQ(find<QLabel>("deepclean.dup.groupSummary")->text(),
              t("deepclean.dup.groupSummary", {3, deepCleanSizeText(size), deepCleanSizeText(size)}));
    EXPECT_EQ(find<QLabel>("deepclean.dup.totalWasted")->text(),
              t("deepclean.dup.totalWasted", {deepCleanSizeText(size)}));
    click(find("deepclean.dup.selectAllExtra"));
    // Two files are selected, while the size counts one of them: 10,000,001 bytes, not 20,000,002.
    EXPECT_EQ(find<QLabel>("deepclean.dup.selectedSummary")->text(),
              t("deepclean.dup.selectedSummary", {2, deepCleanSizeText(size)}));

    click(find("deepclean.dup.clean"));
    // The arguments are two files moved, one file's size freed, and one file whose data another
    // name still holds.
    EXPECT_EQ(bannerText("deepclean.dup.banner.result"),
              t("deepclean.dup.doneShared", {2, deepCleanSizeText(size), 1}));
    const QStringList trashed = trashList();
    EXPECT_TRUE(trashed.contains(linked));
    EXPECT_TRUE(trashed.contains(plain));
    EXPECT_TRUE(QFile::exists(otherName)) << "its other name keeps the data";
    EXPECT_TRUE(QFile::exists(kept));
}

// A result cut at its cap says so, and once its groups are dealt with it offers to search again rather
// than claiming every file is unique.
TEST_F(DeepCleanWindow, ACutResultOffersANewSearchOnceItsGroupsAreMoved)
{
    const QString kept = sparseFile("Documents/c.bin", 10'000'001, 'c');
    const QString copy = sparseFile("Downloads/c.bin", 10'000'001, 'c');
    {
        // Both files were written just now, so their times could be too close to order. Putting
        // the copy one day ahead makes kept the older one. The inner block closes the file before
        // any scan reads it.
        QFile later(copy);
        ASSERT_TRUE(later.open(QIODevice::ReadWrite));
        ASSERT_TRUE(later.setFileTime(QDateTime::currentDateTime().addDays(1), QFileDevice::FileModificationTime));
    }
    // The counter is shared because the lambda is handed over to the window, and atomic because
    // the search may raise it on another thread while the test reads it.
    auto searches = std::make_shared<std::atomic<int>>(0);
    auto deps = dependencies();
    // The real search, over far fewer groups than its cap: the result is marked as a cut one would be.
    deps.store.duplicateScan = [searches](qint64 minSize, const QStringList& roots, int maxFiles, int maxGroups,
                                          const CancellationFlag& flag, const std::function<void(int)>& progress) {
        ++*searches;
        DuplicateScanner::Result result = DuplicateScanner::scan(minSize, roots, maxFiles, maxGroups, flag, progress);
        result.cut = true;
        return result;
    };
    // openScanned() takes no dependencies, so the window is opened with the changed ones and the
    // first large-file scan is waited for here.
    DeepCleanView& v = open(std::move(deps));
    ASSERT_TRUE(settle([&] { return v.store().state().largeFiles.hasScanned; }));
    chooseTab(DeepCleanStore::Tab::duplicates);
    EXPECT_FALSE(shown("deepclean.dup.cut")) << "nothing is cut before a search";
    click(find("deepclean.dup.scan"));
    ASSERT_TRUE(settle([&] { return v.store().state().duplicates.hasScanned; }));
    ASSERT_EQ(v.store().state().duplicates.extraCopyPaths(), QStringList{copy});
    // The notice appears with the result, beside the groups that were found.
    EXPECT_TRUE(shown("deepclean.dup.cut"));
    EXPECT_EQ(find<QLabel>("deepclean.dup.cut")->text(), t("deepclean.dup.cut"));

    click(find("deepclean.dup.selectAllExtra"));
    click(find("deepclean.dup.clean"));
    // No group is left, just as after the clean in the first test. Only the cut flag makes the
    // page differ: more copies may exist, so "more" shows instead of "empty".
    ASSERT_TRUE(v.store().state().duplicates.groups.isEmpty());
    EXPECT_FALSE(QFile::exists(copy));
    EXPECT_EQ(currentPage("deepclean.duplicates")->objectName(), QStringLiteral("deepclean.dup.more"));
    EXPECT_EQ(find<QLabel>("deepclean.dup.more.title")->text(), t("deepclean.dup.more.title"));
    EXPECT_FALSE(shown("deepclean.dup.empty.title")) << "never the every-file-is-unique state";
    auto* again = find<StyledButton>("deepclean.dup.more.button");
    ASSERT_TRUE(again && again->isVisibleTo(view.get()));
    EXPECT_EQ(again->text(), t("deepclean.rescan"));
    click(again);
    // hasScanned was already true before this click, so the wait also asks that no search is
    // running.
    ASSERT_TRUE(
        settle([&] { return v.store().state().duplicates.hasScanned && !v.store().state().duplicates.isScanning; }));
    // One search came from the scan button and one from the button on the "more" page, which shows
    // that it starts a new search and does not just redraw the old result.
    EXPECT_EQ(searches->load(), 2);
    EXPECT_TRUE(QFile::exists(kept));
}

// A document folder that is a link is searched where it leads; one whose link is not followed is named.
TEST_F(DeepCleanWindow, FoldersLeftOutBecauseOfALinkAreNamedInBothTabs)
{
    // The minimum is set before the window opens because the first scan uses it: the film of
    // 12,000,000 bytes is above 10,000,000 and gets listed.
    defaults.set(DeepCleanLargeFilesFlow::minSizeKey, QVariant::fromValue<qlonglong>(10'000'000));
    const QString disk = home.root() + QStringLiteral("/disk/Documents");
    QDir().mkpath(disk);
    QFile big(disk + QStringLiteral("/film.mkv"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // resize() gives the file its length without 12 MB having to be written.
    ASSERT_TRUE(big.resize(12'000'000));
    big.close();
    // Documents is a link to an existing folder, Desktop a link to nothing. symlink() fails if the
    // name is taken, so neither folder may exist in the home yet.
    ASSERT_EQ(::symlink(QFile::encodeName(disk).constData(), QFile::encodeName(home.path("Documents")).constData()), 0);
    ASSERT_EQ(::symlink("/nonexistent-disk/Desktop", QFile::encodeName(home.path("Desktop")).constData()), 0);
    DeepCleanView& v = openScanned();
    // The row carries the path the link leads to, not the one under Documents.
    EXPECT_NE(find(QStringLiteral("deepclean.row.") + disk + QStringLiteral("/film.mkv")), nullptr);
    EXPECT_TRUE(shown("deepclean.skippedRoots"));
    // Desktop is named by its place in the home, not by the target of its link. Documents is
    // absent from the text because it was searched.
    EXPECT_EQ(find<QLabel>("deepclean.skippedRoots")->text(),
              t("deepclean.skippedRoots", {QStringLiteral("~/Desktop")}));

    chooseTab(DeepCleanStore::Tab::duplicates);
    // Each tab reports on its own search: the large-file scan has already found the broken link,
    // but this note waits for the duplicate search. Both notes use the same text key.
    EXPECT_FALSE(shown("deepclean.dup.skippedRoots"));
    click(find("deepclean.dup.scan"));
    ASSERT_TRUE(settle([&] { return v.store().state().duplicates.hasScanned; }));
    EXPECT_TRUE(shown("deepclean.dup.skippedRoots"));
    EXPECT_EQ(find<QLabel>("deepclean.dup.skippedRoots")->text(),
              t("deepclean.skippedRoots", {QStringLiteral("~/Desktop")}));
}

TEST_F(DeepCleanWindow, SnapshotsAreListedOnceSelectedAndDeletedOnlyAfterConfirming)
{
    tool = snapshotTool(
        {"com.apple.TimeMachine.2024-05-01-101500.local", "com.apple.TimeMachine.2024-05-02-090000.local"});
    // The gate is put in place before the window is built and later holds the deletion halfway, so
    // that the state in between can be checked without a race.
    deletionGate = std::make_shared<Gate>();
    DeepCleanView& v = openScanned();
    chooseTab(DeepCleanStore::Tab::snapshots);
    // Unlike Duplicates, this tab starts its listing when it is first chosen. The count reads 0
    // until the names arrive.
    EXPECT_EQ(find<QLabel>("snapshot.count")->text(), t("snapshot.count", {0}));
    ASSERT_TRUE(settle([&] { return v.store().state().snapshots.hasScanned; }));
    chooseTab(DeepCleanStore::Tab::largeFiles);
    chooseTab(DeepCleanStore::Tab::snapshots);
    // Waits out any listing the second choice might wrongly have started. Without this the run
    // count could be read too early and still be 1.
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(snapshotToolRuns(), 1) << "the second choice lists nothing";
    EXPECT_EQ(find<QLabel>("snapshot.count")->text(), t("snapshot.count", {2}));
    const QString first = QStringLiteral("com.apple.TimeMachine.2024-05-01-101500.local");
    QWidget* row = find(QStringLiteral("snapshot.row.") + first);
    ASSERT_NE(row, nullptr);
    // The row shows only the date part of the name. The store keeps the full name, as the
    // selection check below shows.
    EXPECT_EQ(row->findChild<ElidedLabel*>("snapshot.row.name")->text(), QStringLiteral("2024-05-01-101500"));

    auto* del = find<StyledButton>("snapshot.delete");
    EXPECT_FALSE(del->isEnabled());
    click(row->findChild<QWidget*>("snapshot.row.body"));
    EXPECT_EQ(v.store().state().snapshots.selectedNames, QSet<QString>{first});
    // One of two snapshots is selected, so select-all stays unticked. Clicking it then adds the
    // second and leaves the first selected.
    EXPECT_FALSE(find<QCheckBox>("snapshot.selectAll")->isChecked());
    click(find("snapshot.selectAll"));
    EXPECT_EQ(v.store().state().snapshots.selectedNames.size(), 2);
    EXPECT_TRUE(row->findChild<QCheckBox*>("snapshot.row.check")->isChecked());

    // The click returns while the question is still open, which is what lets the test read the box
    // and press its button.
    click(del);
    QMessageBox* box = v.snapshotConfirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->informativeText(), t("snapshot.confirmMessage", {2}));
    EXPECT_FALSE(v.store().state().snapshots.isDeleting) << "the button only asks";
    // The button in the box has the same object name as the one in the window, so it is looked up
    // inside the box.
    click(box->findChild<QPushButton*>("snapshot.delete"));
    // Once the worker has reached the gate, deletion stays in progress until the gate opens. The
    // progress label must show and the delete button must be off, so that no second deletion can
    // start.
    ASSERT_TRUE(settle([&] { return deletionGate->reached(); }));
    QApplication::processEvents();
    EXPECT_TRUE(shown("snapshot.deleting"));
    EXPECT_FALSE(del->isEnabled());
    deletionGate->open();
    ASSERT_TRUE(settle([&] { return !v.store().state().snapshots.isDeleting; }));
    EXPECT_FALSE(shown("snapshot.deleting"));
    // The message is optional, so it is checked before the next line reads through it.
    ASSERT_TRUE(v.store().state().messages.snapshot);
    EXPECT_EQ(bannerText("snapshot.banner.result"), *v.store().state().messages.snapshot);

    // A relisting keeps the rows on screen and clears the selection and both banners.
    tool = snapshotTool({first});
    click(find("snapshot.scan"));
    // Checked straight after the click, before the wait: the banner and the selection go when the
    // relisting starts, not when its result arrives.
    EXPECT_TRUE(bannerText("snapshot.banner.result").isEmpty());
    EXPECT_TRUE(v.store().state().snapshots.selectedNames.isEmpty());
    ASSERT_TRUE(settle([&] { return v.store().state().snapshots.hasScanned; }));
    EXPECT_NE(find(QStringLiteral("snapshot.row.") + first), nullptr);
}

// A listing that failed shows one state: the page says why it found nothing, and neither the empty state ("no
// snapshots") nor a banner repeats it.
TEST_F(DeepCleanWindow, AMissingSnapshotToolShowsOnlyWhyNothingWasListed)
{
    tool = home.root() + QStringLiteral("/<b>tmutil");  // the error names it: shown as written, not as markup
    DeepCleanView& v = openScanned();
    chooseTab(DeepCleanStore::Tab::snapshots);
    // A failed listing also sets hasScanned, so it means "finished" and not "succeeded". The error
    // message tells the two apart.
    ASSERT_TRUE(settle([&] { return v.store().state().snapshots.hasScanned; }));
    EXPECT_EQ(currentPage("deepclean.snapshots")->objectName(), QStringLiteral("snapshot.unavailable"));
    ASSERT_TRUE(v.store().state().messages.snapshotError);
    EXPECT_TRUE(v.store().state().messages.snapshotError->contains(QStringLiteral("<b>tmutil")));
    EXPECT_EQ(find<QLabel>("snapshot.unavailable.title")->text(), t("snapshot.unavailable.title"));
    EXPECT_EQ(find<QLabel>("snapshot.unavailable.sub")->text(), *v.store().state().messages.snapshotError);
    // QLabel guesses the format by default and would take "<b>" for markup, swallowing part of the
    // path. Plain text shows it as written.
    EXPECT_EQ(find<QLabel>("snapshot.unavailable.sub")->textFormat(), Qt::PlainText);
    EXPECT_TRUE(bannerText("snapshot.banner.error").isEmpty());
    EXPECT_FALSE(shown("snapshot.empty.title"));
    EXPECT_FALSE(shown("snapshot.count")) << "a count beside a listing that failed";
    // With no rows to choose, the click must leave neither a tick nor a selection behind, and
    // deletion stays off.
    click(find("snapshot.selectAll"));
    EXPECT_TRUE(v.store().state().snapshots.selectedNames.isEmpty());
    EXPECT_FALSE(find<QCheckBox>("snapshot.selectAll")->isChecked());
    EXPECT_FALSE(find<StyledButton>("snapshot.delete")->isEnabled());

    // The tool turns up: a relisting lists.
    tool = snapshotTool({"com.apple.TimeMachine.2024-05-01-101500.local"});
    // The tool's path is taken afresh for each listing, so the new one works in the window that is
    // already open.
    click(find("snapshot.scan"));
    ASSERT_TRUE(settle([&] { return v.store().state().snapshots.hasScanned; }));
    EXPECT_EQ(currentPage("deepclean.snapshots")->objectName(), QStringLiteral("snapshot.list"));
    EXPECT_TRUE(bannerText("snapshot.banner.error").isEmpty());
    EXPECT_TRUE(shown("snapshot.count"));
    EXPECT_EQ(find<QLabel>("snapshot.count")->text(), t("snapshot.count", {1}));

    // A listing with nothing in it and no error is the empty state, in this system's words: no start-up disk.
    tool = snapshotTool({});
    click(find("snapshot.scan"));
    ASSERT_TRUE(settle([&] { return v.store().state().snapshots.hasScanned; }));
    EXPECT_EQ(currentPage("deepclean.snapshots")->objectName(), QStringLiteral("snapshot.empty"));
    EXPECT_EQ(find<QLabel>("snapshot.empty.sub")->text(), t("snapshot.empty.subSnapper"));
    EXPECT_EQ(find<QLabel>("snapshot.count")->text(), t("snapshot.count", {0}));
    // An empty listing is still a valid answer, so its count of 0 shows. After a failure the count
    // is hidden, because the number is not known.
    EXPECT_TRUE(shown("snapshot.count"));
}

// Without snapshot tool the Chinese window says so in Chinese, not in the system's English.
TEST_F(DeepCleanWindow, AMissingSnapshotToolIsSaidInTheUILanguage)
{
    const QString before = LanguageStore::shared().selectedLanguage();
    // Set before the window opens, so the listing runs, and its error is worded, with Chinese
    // already in force.
    LanguageStore::shared().setSelectedLanguage(QStringLiteral("zh-Hans"));
    DeepCleanView& v = openScanned();
    chooseTab(DeepCleanStore::Tab::snapshots);
    ASSERT_TRUE(settle([&] { return v.store().state().snapshots.hasScanned; }));
    // The test leaves tool as the fixture set it, a path with no file behind it. The message is
    // that path, a full-width colon and the Chinese for "No such file or directory".
    EXPECT_EQ(find<QLabel>("snapshot.unavailable.sub")->text(), tool + QStringLiteral("：没有那个文件或目录"));
    LanguageStore::shared().setSelectedLanguage(before);
}

TEST_F(DeepCleanWindow, AppDataLoadsOnceThenRefreshesOnReselectionAndActivation)
{
    // A relocated folder whose copy is gone: the load's check records it broken. Putting the copy and its link
    // back makes it healthy, which only a later health refresh notices.
    const QString source = home.path(QStringLiteral("Library/qq"));
    const QString target = home.root() + QStringLiteral("/gone/qq");
    // Puts the disk and the ledger into the broken state: no copy, no link, one record that names
    // both. It runs twice, so it first clears what heal() made; removing source takes away the
    // link, not a folder behind it.
    const auto writeLedger = [&] {
        QDir(target).removeRecursively();
        QFile::remove(source);
        RelocationRecord record;
        record.appID = QStringLiteral("qq");
        record.sourcePath = source;
        record.targetPath = target;
        record.createdAt = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
        ASSERT_TRUE(RelocationLedger(dependencies().relocation.ledgerPath).save({record}));
    };
    // Puts the copy's folder back and a link to it at the source. The ledger is left alone, so
    // only a look at the disk can tell the window that something changed.
    const auto heal = [&] {
        ASSERT_TRUE(QDir().mkpath(target));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(source).path()));
        ASSERT_TRUE(QFile::link(target, source));
    };
    using State = RelocationRecord::State;

    writeLedger();
    // A pointer and not a reference, because a second window takes this one's place further down.
    DeepCleanView* v = &openScanned();
    chooseTab(DeepCleanStore::Tab::appData);
    ASSERT_TRUE(
        settle([&] { return v->relocationStore().state().hasLoaded && !v->relocationStore().state().isLoading; }));
    ASSERT_EQ(v->relocationStore().records().size(), 1u);
    EXPECT_EQ(v->relocationStore().records().at(0).state, State::broken);
    heal();
    // Leaving and choosing the tab again is the trigger under test. No settle() follows: the
    // refresh must be done when chooseTab() returns, and it turns broken into pendingVerification.
    chooseTab(DeepCleanStore::Tab::largeFiles);
    chooseTab(DeepCleanStore::Tab::appData);
    EXPECT_FALSE(v->relocationStore().state().isLoading) << "a loaded store is not loaded again";
    EXPECT_EQ(v->relocationStore().records().at(0).state, State::pendingVerification) << "reselection refreshes health";

    // The first window goes and its background work ends before the ledger is rewritten, so
    // nothing from it can touch the files. The second window starts with a store that has loaded
    // nothing.
    view.reset();
    QThreadPool::globalInstance()->waitForDone();
    writeLedger();
    v = &openScanned();
    // The signal is sent by hand, so the test does not depend on the desktop really giving the
    // program focus.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_FALSE(v->relocationStore().state().isLoading || v->relocationStore().state().hasLoaded)
        << "activation never loads";
    chooseTab(DeepCleanStore::Tab::appData);
    ASSERT_TRUE(
        settle([&] { return v->relocationStore().state().hasLoaded && !v->relocationStore().state().isLoading; }));
    // With another tab in front, a later change of state can come only from activation, not from
    // choosing App Data.
    chooseTab(DeepCleanStore::Tab::largeFiles);
    EXPECT_EQ(v->relocationStore().records().at(0).state, State::broken);
    heal();
    emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    // The folder is already healed at this point, so a record that still says broken shows that
    // going inactive refreshes nothing.
    EXPECT_EQ(v->relocationStore().records().at(0).state, State::broken);
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(v->relocationStore().records().at(0).state, State::pendingVerification)
        << "activation refreshes, whichever tab shows";
}

TEST_F(DeepCleanWindow, ALanguageChangeRetextsEveryTab)
{
    // The window is built before the language changes, so each text below has to be replaced in
    // place. No tab is chosen: labels on tabs never opened must change as well.
    DeepCleanView& v = openScanned();
    LanguageStore::shared().setSelectedLanguage(QStringLiteral("zh-Hans"));
    QApplication::processEvents();
    const auto zh = [](const char* key) { return LanguageStore::shared().bundle().text(QLatin1String(key)); };
    // One text is compared with fixed Chinese words. If the lookup fell back to English, the other
    // checks would compare English with English and still pass.
    EXPECT_EQ(zh("deepclean.title"), QString::fromUtf8("深度清理"));
    EXPECT_EQ(find<QLabel>("deepclean.title")->text(), zh("deepclean.title"));
    EXPECT_EQ(find<SegmentedControl>("deepclean.tabs")->button(1)->text(), zh("deepclean.tab.duplicates"));
    EXPECT_EQ(find<StyledButton>("common.close")->text(), zh("common.close"));
    EXPECT_EQ(find<StyledButton>("deepclean.trash")->text(), zh("deepclean.trash"));
    EXPECT_EQ(find<QComboBox>("deepclean.aged")->itemText(0), zh("deepclean.aged.any"));
    EXPECT_EQ(find<QLabel>("deepclean.empty.title")->text(), zh("deepclean.empty.title"));
    EXPECT_EQ(find<StyledButton>("deepclean.dup.clean")->text(), zh("deepclean.dup.clean"));
    EXPECT_EQ(find<QLabel>("deepclean.dup.tip")->text(), zh("deepclean.dup.tip"));
    EXPECT_EQ(find<StyledButton>("snapshot.delete")->text(), zh("snapshot.delete"));
    EXPECT_EQ(find<QLabel>("snapshot.warning")->text(), zh("snapshot.warning"));
    EXPECT_EQ(v.windowTitle(), zh("deepclean.title"));
}

}  // namespace
}  // namespace tarnwick::test

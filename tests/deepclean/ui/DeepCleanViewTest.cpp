/*
 * Drives the deep-clean window through its widgets and compares what it shows with the state of
 * its store, and often with the files on disk. A test prepares files and stored settings first,
 * then opens the window, because the opening scan reads them. Background work is awaited with
 * settle(), which runs the event loop and the thread pool until a condition holds. Transfers are
 * stopped at a Gate, so that the window can be examined or closed in the middle of a run. Where a
 * test opens several windows in turn, it resets the view between them.
 */
#include "DeepCleanWindowFixture.h"
#include "support/CheckIndicator.h"

#include <QScopeGuard>

namespace tarnwick::test {
namespace {

TEST_F(DeepCleanWindow, OpensWithTheLargeFilesTabAndScansOnce)
{
    DeepCleanView& v = open();
    EXPECT_EQ(v.minimumSize(), QSize(760, 580));
    EXPECT_EQ(v.size(), QSize(860, 660));
    EXPECT_EQ(v.windowModality(), Qt::WindowModal);
    EXPECT_EQ(v.store().state().tab, DeepCleanStore::Tab::largeFiles);
    // The scan starts with the showing itself. Its end needs the event loop, so the scanning page
    // can be checked here before settle() lets the result in.
    EXPECT_TRUE(v.store().state().largeFiles.isScanning);
    EXPECT_EQ(currentPage("deepclean.largeFiles")->objectName(), QStringLiteral("deepclean.scanningHint"));
    ASSERT_TRUE(settle([&] { return v.store().state().largeFiles.hasScanned; }));
    EXPECT_EQ(currentPage("deepclean.largeFiles")->objectName(), QStringLiteral("deepclean.empty"));
    // The spy is attached after the first scan has ended, so a single signal counted here could
    // come just from showing the window again.
    QSignalSpy scans(&v.store().largeFilesFlow(), &DeepCleanLargeFilesFlow::isScanningChanged);
    v.hide();
    v.show();
    QApplication::processEvents();
    EXPECT_EQ(scans.count(), 0) << "a scanned store is not scanned again on the next showing";
}

TEST_F(DeepCleanWindow, EmptyStateExplainsFiltersAndTriesSmaller)
{
    // The explanation appears when a filter could be hiding files: a minimum above 10 MB or an age
    // limit. The button lowers the size alone, so at 10 MB with a 30-day limit the explanation
    // stands without it.
    const struct {
        qint64 minSize;
        int days;
        bool sub;
        bool button;
    } cases[] = {
        {10'000'000, 0, false, false},
        {50'000'000, 0, true, true},
        {10'000'000, 30, true, false},
    };
    for (const auto& c : cases) {
        // Stored before the window opens, so that the opening scan already uses this minimum. It
        // also replaces the 10 MB that the button case leaves behind in the same defaults.
        defaults.set(DeepCleanLargeFilesFlow::minSizeKey, QVariant::fromValue<qlonglong>(c.minSize));
        DeepCleanView& v = openScanned();
        if (c.days) {
            v.store().largeFilesFlow().setOlderThanDays(c.days);
            // Changing the age limit scans again. Waiting for hasScanned alone could be satisfied
            // by the opening scan, so the end of the running one is required too.
            ASSERT_TRUE(settle(
                [&] { return v.store().state().largeFiles.hasScanned && !v.store().state().largeFiles.isScanning; }));
        }
        ASSERT_EQ(currentPage("deepclean.largeFiles")->objectName(), QStringLiteral("deepclean.empty"));
        EXPECT_TRUE(shown("deepclean.empty.title"));
        EXPECT_EQ(shown("deepclean.empty.sub"), c.sub) << c.minSize << " " << c.days;
        EXPECT_EQ(shown("deepclean.empty.button"), c.button) << c.minSize << " " << c.days;
        if (c.button) {
            // Pressed without running the event loop, so the fast scan of an empty home cannot end first.
            find<StyledButton>("deepclean.empty.button")->click();
            EXPECT_EQ(v.store().state().largeFiles.minSizeBytes, 10'000'000);
            EXPECT_TRUE(v.store().state().largeFiles.isScanning) << "trying smaller scans again at once";
            ASSERT_TRUE(settle([&] { return !v.store().state().largeFiles.isScanning; }));
            // The smaller size is not just applied but stored, and the combo box follows it.
            EXPECT_EQ(defaults.object(DeepCleanLargeFilesFlow::minSizeKey).toLongLong(), 10'000'000);
            EXPECT_EQ(find<QComboBox>("deepclean.minSize")->currentText(), t("deepclean.megabytes", {10}));
        }
        // The old window goes first and its pool work is drained, so nothing of this case is still
        // running when the next one opens its window.
        view.reset();
        QThreadPool::globalInstance()->waitForDone();
    }
}

TEST_F(DeepCleanWindow, ListsFilesOnOneLineAndSelectsByNameOrCheckbox)
{
    defaults.set(DeepCleanLargeFilesFlow::minSizeKey, QVariant::fromValue<qlonglong>(10'000'000));
    // 251 letters and ".mov" make 255 characters, the longest file name that common file systems
    // take, and far too wide for a row.
    const QString longName = QString(251, u'n') + QStringLiteral(".mov");
    const QString paths[] = {
        sparseFile("Documents/" + longName, 30'000'000),
        sparseFile(QString::fromUtf8("Movies/中文 视频.mkv"), 20'000'000),
        sparseFile(QString::fromUtf8("Downloads/שלום עולם.zip"), 15'000'000),
        sparseFile("Desktop/two\nlines.iso", 12'000'000),
    };
    DeepCleanView& v = openScanned();
    ASSERT_EQ(v.store().state().largeFiles.items.size(), 4);
    ASSERT_EQ(currentPage("deepclean.largeFiles")->objectName(), QStringLiteral("deepclean.list"));
    for (const QString& path : paths) {
        QWidget* row = find(QStringLiteral("deepclean.row.") + path);
        ASSERT_NE(row, nullptr) << path.toStdString();
        auto* name = row->findChild<ElidedLabel*>("deepclean.row.name");
        // The label keeps the real name, line break included, in text(); just the shown form is
        // reduced to one line. The height check would catch a label that grew to two lines for
        // "two\nlines.iso".
        EXPECT_EQ(name->text(), path.section(u'/', -1));
        EXPECT_FALSE(name->shownText().contains(u'\n'));
        EXPECT_EQ(name->height(), name->fontMetrics().height()) << "one line";
    }
    auto* longLabel = find(QStringLiteral("deepclean.row.") + paths[0])->findChild<ElidedLabel*>("deepclean.row.name");
    EXPECT_TRUE(longLabel->shownText().contains(QChar(0x2026)));
    EXPECT_TRUE(longLabel->shownText().endsWith(QStringLiteral(".mov"))) << "cut in the middle, the end stays";
    EXPECT_EQ(
        find(QStringLiteral("deepclean.row.") + paths[1])->findChild<ElidedLabel*>("deepclean.row.folder")->text(),
        QStringLiteral("~/Movies"));
    EXPECT_EQ(find<QLabel>("deepclean.listSummary")->text(),
              t("deepclean.listSummary", {4, deepCleanSizeText([&] {
                                              // The total is added up from the store's items, so
                                              // the summary is held to the list it describes: 30,
                                              // 20, 15 and 12 million bytes.
                                              qint64 s = 0;
                                              for (const auto& i : v.store().state().largeFiles.items)
                                                  s += i.sizeBytes;
                                              return s;
                                          }())}));

    // The name block toggles exactly as the checkbox does.
    QWidget* row = find(QStringLiteral("deepclean.row.") + paths[1]);
    auto* check = row->findChild<QCheckBox*>("deepclean.row.check");
    // Clicking the block and then the box selects and deselects the same path, which shows that
    // the two share one state and do not each keep their own.
    click(row->findChild<QWidget*>("deepclean.row.nameBlock"));
    EXPECT_TRUE(v.store().state().largeFiles.selectedPaths.contains(paths[1]));
    EXPECT_TRUE(check->isChecked());
    click(check);
    EXPECT_FALSE(v.store().state().largeFiles.selectedPaths.contains(paths[1]));
    EXPECT_FALSE(check->isChecked());
    // With the selection empty again the button must be off and the summary back to zero files and
    // zero bytes.
    EXPECT_FALSE(find<StyledButton>("deepclean.trash")->isEnabled());
    EXPECT_EQ(find<QLabel>("deepclean.selectedSummary")->text(),
              t("deepclean.selectedSummary", {0, deepCleanSizeText(0)}));

    auto* all = find<QCheckBox>("deepclean.selectAll");
    click(all);
    EXPECT_EQ(v.store().state().largeFiles.selectedPaths.size(), 4);
    EXPECT_TRUE(all->isChecked());
    EXPECT_TRUE(check->isChecked());
    click(row->findChild<QWidget*>("deepclean.row.nameBlock"));
    EXPECT_FALSE(all->isChecked()) << "one file off turns the header box off";
    // Three of four files are selected here. The first click completes the selection and the
    // second clears it; had the first one cleared it, the second would have left four selected.
    click(all);
    click(all);
    EXPECT_TRUE(v.store().state().largeFiles.selectedPaths.isEmpty());

    // The context menu reveals the file.
    emit row->customContextMenuRequested(QPoint(5, 5));
    // The signal is emitted directly, without a mouse event, and the menu is looked up as a child
    // of the row that asked for it.
    QMenu* menu = row->findChild<QMenu*>("deepclean.revealMenu");
    ASSERT_NE(menu, nullptr);
    menu->findChild<QAction*>("results.revealInFinder")->trigger();
    ASSERT_EQ(launcher.shown().size(), 1);
    EXPECT_EQ(launcher.shown().first(), QList<QUrl>{QUrl::fromLocalFile(paths[1])});
    // Triggering an action in code does not close an open popup, so the menu is closed by hand.
    menu->close();
}

// Every check box of the list, ticked or not, and every other control of the window reads at 3:1 in both
// appearances: in the light one Fusion drew an unticked box's frame pale grey on the white row (1.8:1).
TEST_F(DeepCleanWindow, TheListsBoxesAndControlsReadInBothAppearances)
{
    defaults.set(DeepCleanLargeFilesFlow::minSizeKey, QVariant::fromValue<qlonglong>(10'000'000));
    const QString ticked = sparseFile("Movies/ticked.mkv", 20'000'000);
    sparseFile("Downloads/unticked.zip", 15'000'000);
    // A failed ASSERT returns from the test at once. The guard still restores the light scheme
    // then, so the tests that follow do not inherit the dark one.
    const auto restore = qScopeGuard([] { Theme::apply(ColorScheme::light); });
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(scheme == ColorScheme::dark ? "dark" : "light");
        Theme::apply(scheme);
        DeepCleanView& v = openScanned();
        ASSERT_EQ(v.store().state().largeFiles.items.size(), 2);
        // One of the two files is ticked, so the loop below measures a ticked frame and an
        // unticked one.
        click(find(QStringLiteral("deepclean.row.") + ticked)->findChild<QCheckBox*>("deepclean.row.check"));
        QApplication::processEvents();
        const QList<QCheckBox*> boxes = v.findChildren<QCheckBox*>("deepclean.row.check");
        ASSERT_EQ(boxes.size(), 2);
        for (QCheckBox* box : boxes)
            EXPECT_GE(indicatorFrameContrast(*box, v), 3.0) << (box->isChecked() ? "ticked" : "unticked");
        // An empty list of failures would also come from a search that measured no control. The
        // count rules that out.
        int measured = 0;
        EXPECT_EQ(controlsBelowContrast(v, v, 3.0, &measured).join(u"; ").toStdString(), "");
        EXPECT_GE(measured, 3) << "the two boxes and the header's";
        view.reset();
    }
}

TEST_F(DeepCleanWindow, ThreeHundredRowsAreBuiltAsTheListScrolls)
{
    // The list is handed over by a replaced scan, so the 300 files need not exist. Sizes fall by
    // one byte from 300'000'000 to 299'999'701, which gives a strict order with file-299 last.
    QList<LargeFileScanner::Item> items;
    for (int i = 0; i < 300; ++i)
        items.append(
            {home.path(QStringLiteral("Documents/file-%1.bin").arg(i, 3, 10, QChar(u'0'))), 300'000'000 - i, 0, {}});
    auto deps = dependencies();
    deps.store.largeFileScan = [items](qint64, std::optional<int>, int, const QStringList&, const CancellationFlag&,
                                       const std::function<void(int)>&,
                                       std::chrono::system_clock::time_point) { return items; };
    DeepCleanView& v = open(std::move(deps));
    ASSERT_TRUE(settle([&] { return v.store().state().largeFiles.hasScanned; }));
    auto* tab = find<LargeFilesTab>("deepclean.largeFiles");
    EXPECT_LT(tab->builtRowCount(), 300);
    auto* scroll = find<QScrollArea>("deepclean.scroll");
    // Building rows raises the scroll bar's maximum, so one jump to the end is not enough. Events
    // run before the jump to bring the range up to date, and after it to let the next rows be
    // built. The limit of 20 rounds turns a list that stops growing into a failed check instead of
    // an endless loop.
    for (int i = 0; i < 20 && tab->builtRowCount() < 300; ++i) {
        QApplication::processEvents();
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        QApplication::processEvents();
    }
    EXPECT_EQ(tab->builtRowCount(), 300);
    // The count alone would not show which rows exist; the last item must be reachable by its
    // path.
    EXPECT_NE(find(QStringLiteral("deepclean.row.") + items.last().path), nullptr);
}

TEST_F(DeepCleanWindow, TrashingWaitsForTheConfirmationAndReachesTheRealTrash)
{
    defaults.set(DeepCleanLargeFilesFlow::minSizeKey, QVariant::fromValue<qlonglong>(10'000'000));
    const QString kept = sparseFile("Documents/kept.bin", 20'000'000);
    const QString gone = sparseFile("Documents/gone.bin", 11'000'000);
    DeepCleanView& v = openScanned();
    ASSERT_EQ(v.store().state().largeFiles.items.size(), 2);
    v.store().largeFilesFlow().selectAll(true);
    QApplication::processEvents();

    click(find("deepclean.trash"));
    // The click returns while the question is still open, so the box can be read and answered from
    // here.
    QMessageBox* box = v.trashConfirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), t("deepclean.trashConfirmTitle"));
    EXPECT_EQ(box->informativeText(),
              t("deepclean.trashConfirmMessage", {2, deepCleanSizeText(v.store().state().largeFiles.selectedBytes())}));
    EXPECT_TRUE(QFile::exists(kept) && QFile::exists(gone)) << "nothing moves before the answer";
    click(box->findChild<QPushButton*>("common.cancel"));
    EXPECT_TRUE(settle([&] { return !v.trashConfirmation(); }));
    EXPECT_TRUE(QFile::exists(kept) && QFile::exists(gone));
    // Cancelling leaves the selection as it was, and the second attempt below relies on that: it
    // presses the button again without selecting anything.
    EXPECT_EQ(v.store().state().largeFiles.selectedPaths.size(), 2);

    // A selected file that vanished before the answer: the orange banner, and it stays selected.
    ASSERT_TRUE(QFile::remove(kept));
    click(find("deepclean.trash"));
    box = v.trashConfirmation();
    ASSERT_NE(box, nullptr);
    click(box->findChild<QPushButton*>("deepclean.trash"));
    EXPECT_FALSE(QFile::exists(gone));
    EXPECT_TRUE(trashList().contains(gone)) << trashList().join(u',').toStdString();
    // The first line counts the failures, here one, and the second names the file and the reason.
    // The file that did move is not mentioned.
    EXPECT_EQ(bannerText("deepclean.banner.error"),
              t("transfer.trashFailed", {1}) + u'\n' +
                  t("deepclean.trash.failedItem", {QFileInfo(kept).fileName(), t("clean.error.fileChanged")}));
    EXPECT_TRUE(v.store().state().largeFiles.selectedPaths.contains(kept));
    EXPECT_EQ(find(QStringLiteral("deepclean.row.") + gone), nullptr);
    // Closing the banner must also clear the message in the store, or the next refresh could bring
    // it back.
    click(find("deepclean.banner.error.close"));
    EXPECT_TRUE(settle([&] { return bannerText("deepclean.banner.error").isEmpty(); }));
    EXPECT_FALSE(v.store().state().messages.error);
}

// Moved to the Trash by keyboard: the focus that leaves the confirmation and the Trash button, now with nothing to
// move, never lands on Close, so the next Space or Return does not close the window. It goes to the row that
// followed the one moved, or to the notice of the move when no row is left, and shows there.
TEST_F(DeepCleanWindow, AfterAMoveToTheTrashTheFocusGoesToTheNextRowOrTheNotice)
{
    defaults.set(DeepCleanLargeFilesFlow::minSizeKey, QVariant::fromValue<qlonglong>(10'000'000));
    const QStringList files = {sparseFile("Documents/big.bin", 30'000'000),
                               sparseFile("Documents/middle.bin", 20'000'000),
                               sparseFile("Documents/small.bin", 12'000'000)};
    DeepCleanView& v = openScanned();
    QApplication::setActiveWindow(&v);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&v));
    // A copy of the list as it was before any move. It still tells which row followed the moved
    // one after the store has dropped that item.
    const QList<LargeFileScanner::Item> items = v.store().state().largeFiles.items;
    ASSERT_EQ(items.size(), 3);
    // Looks the row up anew on each call, since a move changes the list, and gives null when the
    // path has no row any more.
    const auto rowCheck = [&](const QString& path) -> QWidget* {
        QWidget* row = find(QStringLiteral("deepclean.row.") + path);
        return row ? row->findChild<QWidget*>(QStringLiteral("deepclean.row.check")) : nullptr;
    };

    // The cases run in this order on one window. The first moves index 1 of three files, leaving
    // two and expecting the focus on index 2; the second moves those two and leaves none.
    const struct {
        const char* name;
        bool all;
    } cases[] = {{"the middle row", false}, {"every row", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString expected;  // the row that follows, by its path; none: the notice
        const qsizetype left = c.all ? 0 : 2;
        if (c.all) {
            v.store().largeFilesFlow().selectAll(true);
        } else {
            const qsizetype at = 1;
            v.store().largeFilesFlow().toggle(items.at(at));
            expected = items.at(at + 1).path;
        }
        QApplication::processEvents();
        auto* trash = find("deepclean.trash");
        ASSERT_TRUE(trash && trash->isEnabled());
        trash->setFocus(Qt::TabFocusReason);
        // The keyboard is used on purpose: the key press goes to the button that holds the focus,
        // and that button is disabled once the move is done.
        QTest::keyClick(trash, Qt::Key_Space);
        QMessageBox* box = v.trashConfirmation();
        ASSERT_NE(box, nullptr);
        QTest::keyClick(box->findChild<QPushButton*>("deepclean.trash"), Qt::Key_Space);
        // Both conditions are needed: the confirmation has to be gone and the store has to have
        // dropped the moved files before the focus is judged.
        ASSERT_TRUE(
            settle([&] { return !v.trashConfirmation() && v.store().state().largeFiles.items.size() == left; }));
        QApplication::setActiveWindow(&v);  // as the window manager does once the confirmation has gone
        ASSERT_EQ(QApplication::activeWindow(), &v);
        QApplication::processEvents();
        ASSERT_FALSE(trash->isEnabled()) << "nothing left to move";
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        if (expected.isEmpty())
            EXPECT_EQ(focus, find("deepclean.banner.result.close")) << focus->objectName().toStdString();
        else
            EXPECT_EQ(focus, rowCheck(expected)) << focus->objectName().toStdString();
        // Holding the focus is not enough for someone using the keyboard; the ring must be visible
        // too.
        EXPECT_TRUE(Theme::showsFocusRing(focus));
        for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return}) {
            if (!expected.isEmpty() && key == Qt::Key_Space)
                continue;  // Space would tick the row
            // Falls back to the window when no widget has the focus, so the key is still delivered
            // and an unwanted close would show.
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : static_cast<QWidget*>(&v), key);
            QApplication::processEvents();
            EXPECT_TRUE(v.isVisible()) << "closed by " << QKeySequence(key).toString().toStdString();
        }
    }
    for (const QString& file : files)
        EXPECT_FALSE(QFile::exists(file));
}

TEST_F(DeepCleanWindow, WithoutADestinationTheTransferSaysSo)
{
    defaults.set(DeepCleanLargeFilesFlow::minSizeKey, QVariant::fromValue<qlonglong>(10'000'000));
    sparseFile("Documents/a.bin", 20'000'000);
    DeepCleanView& v = openScanned();
    EXPECT_TRUE(shown("deepclean.insertDiskHint"));
    EXPECT_FALSE(shown("deepclean.changeDisk"));
    EXPECT_EQ(find<ElidedLabel>("deepclean.destinationLabel")->text(), t("deepclean.noDestination"));
    EXPECT_FALSE(find<StyledButton>("deepclean.transfer")->isEnabled());
    v.store().largeFilesFlow().selectAll(true);
    QApplication::processEvents();
    // A selection alone enables the button, even with no destination. Pressing it is what brings
    // up the error.
    ASSERT_TRUE(find<StyledButton>("deepclean.transfer")->isEnabled());
    click(find("deepclean.transfer"));
    EXPECT_EQ(bannerText("deepclean.banner.error"), t("transfer.noDestination"));
    // The chooser asks under its title, at the home while there is no destination; cancelled, nothing changes.
    chooser.answers = {std::nullopt};
    // The queued nullopt stands for a cancelled chooser. The destination stays unset and the
    // earlier error remains on show.
    click(find("deepclean.chooseDisk"));
    EXPECT_EQ(chooser.asked, 1);
    EXPECT_EQ(chooser.lastTitle, t("transfer.chooseDestination"));
    EXPECT_EQ(chooser.lastStartPath, home.home());
    EXPECT_FALSE(v.store().state().transfer.destinationRoot);
    EXPECT_EQ(bannerText("deepclean.banner.error"), t("transfer.noDestination"));
    auto* banner = find<RoundedPanel>("deepclean.banner.error");
    ASSERT_NE(banner, nullptr);
    const QColor orange = Theme::orange(Theme::colorScheme(view.get()));
    // rgb() leaves the alpha out, so this compares the hue alone; the opacities, a tenth for the
    // fill and a fifth for the border, are checked separately with room for rounding.
    EXPECT_EQ(banner->fill().rgb(), orange.rgb());
    EXPECT_NEAR(banner->fill().alphaF(), 0.10, 0.01);
    EXPECT_NEAR(banner->border().alphaF(), 0.20, 0.01);
    EXPECT_EQ(banner->radius(), 8);
    EXPECT_EQ(find("deepclean.banner.error.symbol")->property("symbol").toString(),
              QStringLiteral("exclamationmark.triangle.fill"));
    auto* close = find<QToolButton>("deepclean.banner.error.close");
    EXPECT_EQ(close->toolTip(), t("common.close"));
    EXPECT_EQ(close->accessibleName(), t("common.close"));
    chooseTab(DeepCleanStore::Tab::duplicates);
    chooseTab(DeepCleanStore::Tab::largeFiles);
    EXPECT_TRUE(bannerText("deepclean.banner.error").isEmpty()) << "a tab change removes the banners";
}

TEST_F(DeepCleanWindow, AnErrorMessageHidesTheDestinationErrorUntilClosed)
{
    defaults.set(DeepCleanLargeFilesFlow::minSizeKey, QVariant::fromValue<qlonglong>(10'000'000));
    defaults.set(DeepCleanTransferFlow::pathKey, home.makeDir(QStringLiteral("Backup")));  // on the home's own disk
    sparseFile("Documents/a.bin", 20'000'000);
    DeepCleanView& v = openScanned();
    // The stored destination is judged when the window opens, so its message is there before any
    // transfer is tried.
    ASSERT_TRUE(v.store().state().messages.destination);
    EXPECT_EQ(bannerText("deepclean.banner.destination"), *v.store().state().messages.destination);
    v.store().largeFilesFlow().selectAll(true);
    click(find("deepclean.transfer"));
    ASSERT_TRUE(v.store().state().messages.error);
    EXPECT_EQ(bannerText("deepclean.banner.error"), *v.store().state().messages.error);
    // Just the banner is hidden, not the message: it returns once the error is closed, and is
    // cleared from the store by its own close button.
    EXPECT_TRUE(bannerText("deepclean.banner.destination").isEmpty());
    click(find("deepclean.banner.error.close"));
    EXPECT_TRUE(settle([&] { return !bannerText("deepclean.banner.destination").isEmpty(); }));
    click(find("deepclean.banner.destination.close"));
    EXPECT_TRUE(settle([&] { return bannerText("deepclean.banner.destination").isEmpty(); }));
    EXPECT_FALSE(v.store().state().messages.destination);
}

// Adds a separately mounted disk as the destination and one file to move. A folder on the home's
// own disk would not do, since the window reports an error for it.
class DeepCleanTransferWindow : public DeepCleanWindow {
protected:
    void SetUp() override
    {
        QString whyNot;
        LoopDisk::Options options;
        options.label = QStringLiteral("Backup");
        disk = LoopDisk::create(options, &whyNot);
        // Mounting can be impossible on a machine. Skipping in SetUp keeps the test body from
        // running, so the bodies may use the disk without checking for it.
        if (!disk)
            GTEST_SKIP() << whyNot.toStdString();
        destination = disk->mountPoint() + QStringLiteral("/target");
        ASSERT_TRUE(QDir().mkpath(destination));
        defaults.set(DeepCleanLargeFilesFlow::minSizeKey, QVariant::fromValue<qlonglong>(10'000'000));
        // Written before the window opens, so that the opening scan finds it. Its 10'000'000 bytes
        // equal the minimum, which therefore includes its own value.
        source = sparseFile("Movies/clip.mov", 10'000'000, 'c');
    }
    // Opens the window with a destination chosen and everything selected, ready for a transfer
    // that will stop at the gate before its first file. The order matters: the scan must end
    // before there is anything to select, and the answer must be queued before the chooser is
    // asked.
    DeepCleanView& openHeld()
    {
        auto deps = dependencies();
        // The callback holds its own shared pointer, so the gate lives as long as the transfer may
        // call it. An opened gate stays open, so later files pass without waiting.
        deps.store.transferOptions.beforeFile = [gate = gate](int) { gate->wait(); };
        DeepCleanView& v = open(std::move(deps));
        // An ASSERT cannot be used here, because it returns without a value and this method
        // returns a reference.
        EXPECT_TRUE(settle([&] { return v.store().state().largeFiles.hasScanned; }));
        chooser.answers.push_back(destination);
        click(find("deepclean.chooseDisk"));
        v.store().largeFilesFlow().selectAll(true);
        QApplication::processEvents();
        return v;
    }
    std::unique_ptr<LoopDisk> disk;
    // A folder inside the volume, not its top, so the label has to show the volume's name instead
    // of the path.
    QString destination;
    QString source;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

TEST_F(DeepCleanTransferWindow, ShowsItsProgressThenTheTwoLineResultBesideOpenTrash)
{
    DeepCleanView& v = openHeld();
    EXPECT_EQ(v.store().state().transfer.destinationRoot, destination);
    EXPECT_FALSE(shown("deepclean.insertDiskHint"));
    EXPECT_TRUE(shown("deepclean.changeDisk"));
    EXPECT_EQ(find<ElidedLabel>("deepclean.destinationLabel")->text(), DiskSpace::volumeName(destination))
        << "a folder inside the volume shows the volume's name";

    // Started by keyboard: the button hides while the transfer runs, and its focus must not end on Close.
    QApplication::setActiveWindow(&v);
    find("deepclean.transfer")->setFocus(Qt::TabFocusReason);
    QTest::keyClick(find("deepclean.transfer"), Qt::Key_Space);
    // Once the gate is reached the transfer is surely running and cannot end, so the checks of the
    // progress band do not race with it.
    ASSERT_TRUE(settle([&] { return gate->reached(); }));
    QApplication::processEvents();
    EXPECT_TRUE(shown("deepclean.transferBand"));
    EXPECT_TRUE(shown("deepclean.transfer.cancel"));
    EXPECT_FALSE(shown("deepclean.trash"));
    EXPECT_FALSE(shown("deepclean.transfer"));
    // The wording depends on whether the transfer has reported a file name by now, so the expected
    // text is chosen from the same state.
    EXPECT_EQ(find<ElidedLabel>("deepclean.transferText")->text(),
              v.store().state().transfer.label.isEmpty()
                  ? t("deepclean.transferring")
                  : t("deepclean.transferringFile", {v.store().state().transfer.label}));
    gate->open();
    ASSERT_TRUE(settle([&] { return !v.store().state().transfer.isTransferring; }));
    EXPECT_FALSE(shown("deepclean.transferBand"));
    const QString result = bannerText("deepclean.banner.result");
    ASSERT_TRUE(v.store().state().messages.transfer)
        << (v.store().state().messages.error ? v.store().state().messages.error->toStdString() : "");
    EXPECT_EQ(result, *v.store().state().messages.transfer);
    EXPECT_EQ(result.count(u'\n'), 1) << "the result and the Trash hint";
    EXPECT_TRUE(trashList().contains(source));
    EXPECT_NE(QApplication::focusWidget(), find("common.close"));
    ASSERT_TRUE(shown("done.openTrash"));
    click(find("done.openTrash"));
    // The folder opened is the Trash of the temporary home, the one the source was moved to.
    EXPECT_EQ(launcher.opened(), QList<QUrl>{QUrl::fromLocalFile(Trash::userTrashFolder(home.home()))});
}

TEST_F(DeepCleanTransferWindow, CancelStopsBeforeTheNextFileAndReportsInTheResultBox)
{
    // Written before openHeld(), because just files present at the opening scan can be selected.
    const QString second = sparseFile("Movies/second.mov", 10'000'000, 'd');
    DeepCleanView& v = openHeld();
    ASSERT_EQ(v.store().state().largeFiles.selected().size(), 2);
    click(find("deepclean.transfer"));
    ASSERT_TRUE(settle([&] { return gate->reached(); }));
    // Cancelled while the first file is held at the gate. That file is still moved after the gate
    // opens, and the cancel takes hold before the second.
    click(find("deepclean.transfer.cancel"));
    EXPECT_TRUE(v.store().state().transfer.isTransferring) << "the cancel button does not wait for the transfer";
    gate->open();
    ASSERT_TRUE(settle([&] { return !v.store().state().transfer.isTransferring; }));
    ASSERT_TRUE(v.store().state().messages.transfer);
    EXPECT_EQ(bannerText("deepclean.banner.result"), *v.store().state().messages.transfer);
    // The two results add up to 1 when exactly one source is left, whichever of them went first.
    EXPECT_EQ(QFile::exists(source) + QFile::exists(second), 1) << "one file moved, the other stayed";
    EXPECT_TRUE(shown("deepclean.transfer"));
    EXPECT_FALSE(shown("deepclean.transfer.cancel"));
}

TEST_F(DeepCleanTransferWindow, ATransferOutlivesItsClosedWindow)
{
    DeepCleanView& v = openHeld();
    click(find("deepclean.transfer"));
    ASSERT_TRUE(settle([&] { return gate->reached(); }));
    click(find("common.close"));
    EXPECT_FALSE(v.isVisible());
    EXPECT_TRUE(v.store().state().transfer.isTransferring) << "closing cancels the scans, not the transfer";
    // Destroys the window while the transfer is still held. From here v refers to nothing alive,
    // so the remaining checks look at the files instead of the store.
    view.reset();
    gate->open();
    // The pool finishes the background part first; the event loop then delivers what that part
    // posted.
    QThreadPool::globalInstance()->waitForDone();
    QApplication::processEvents();
    // The run finished on its own: the copy is on the disk and the source in the Trash.
    EXPECT_FALSE(QFile::exists(source));
    EXPECT_TRUE(trashList().contains(source));
}

TEST_F(DeepCleanWindow, ClosingCancelsTheLargeFileScan)
{
    // Shared with the replaced scan, so the worker can still write to it whatever becomes of the
    // test's own variables.
    auto seen = std::make_shared<std::atomic<bool>>(false);
    auto deps = dependencies();
    deps.store.largeFileScan = [seen](qint64, std::optional<int>, int, const QStringList&, const CancellationFlag& flag,
                                      const std::function<void(int)>&, std::chrono::system_clock::time_point) {
        // The scan ends on the cancel flag or after 20 seconds. Without the limit a cancel that
        // never arrives would hang the test; with it, the flag reads false and the last check
        // fails.
        QDeadlineTimer deadline(20000);
        while (!flag.isCancelled() && !deadline.hasExpired())
            QThread::msleep(5);
        *seen = flag.isCancelled();
        return QList<LargeFileScanner::Item>{};
    };
    DeepCleanView& v = open(std::move(deps));
    ASSERT_TRUE(v.store().state().largeFiles.isScanning);
    QTest::keyClick(&v, Qt::Key_Escape);
    EXPECT_FALSE(v.isVisible());
    // The store stops counting as scanning at once, although the worker may still be in its loop.
    // Hence the pool is drained before the worker's result is read.
    EXPECT_FALSE(v.store().state().largeFiles.isScanning);
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_TRUE(*seen);
}

}  // namespace
}  // namespace tarnwick::test

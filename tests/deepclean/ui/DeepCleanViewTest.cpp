#include "DeepCleanUiFixture.h"

#include "core/CancellationFlag.h"
#include "core/ui/ButtonStyles.h"
#include "core/ui/ElidedLabel.h"
#include "core/ui/RoundedPanel.h"
#include "core/ui/SegmentedControl.h"
#include "core/ui/Theme.h"
#include "deepclean/ui/DeepCleanText.h"
#include "deepclean/ui/LargeFilesTab.h"
#include "platform/Trash.h"
#include "relocation/RelocationLedger.h"
#include "scan/DiskSpace.h"
#include "support/LoopDisk.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTimeZone>
#include <QToolButton>

#include <gtest/gtest.h>

#include <atomic>

namespace tarnwick::test {
namespace {

QString t(const char* key, const QVariantList& args = {}) { return deepCleanText(QLatin1String(key), args); }

class DeepCleanWindow : public ::testing::Test, protected DeepCleanUiFixture {
protected:
    void TearDown() override
    {
        view.reset();
        QThreadPool::globalInstance()->waitForDone();
        QApplication::processEvents();
        LanguageStore::shared().setSelectedLanguage(QStringLiteral("en"));
    }

    DeepCleanView& open(DeepCleanView::Dependencies deps)
    {
        view = std::make_unique<DeepCleanView>(std::move(deps));
        view->show();
        return *view;
    }
    DeepCleanView& open() { return open(dependencies()); }
    // Opens the window and waits for its first large-file scan.
    DeepCleanView& openScanned()
    {
        DeepCleanView& v = open();
        EXPECT_TRUE(settle([&] { return v.store().hasScanned() && !v.store().isScanning(); }));
        return v;
    }

    template <typename W = QWidget>
    W* find(const QString& name) const
    {
        return view->findChild<W*>(name);
    }
    bool shown(const QString& name) const
    {
        QWidget* w = find(name);
        return w && w->isVisibleTo(view.get());
    }
    QWidget* currentPage(const char* tabName) const
    {
        return find<QWidget>(QLatin1String(tabName))->findChild<QStackedWidget*>()->currentWidget();
    }
    void chooseTab(DeepCleanStore::Tab tab)
    {
        QTest::mouseClick(find<SegmentedControl>("deepclean.tabs")->button(int(DeepCleanStore::allTabs().indexOf(tab))),
                          Qt::LeftButton);
        QApplication::processEvents();
    }
    static void click(QWidget* w)
    {
        ASSERT_NE(w, nullptr);
        QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
        QApplication::processEvents();
    }
    QString bannerText(const QString& name) const
    {
        auto* label = find<QLabel>(name + QStringLiteral(".message"));
        return label && label->isVisibleTo(view.get()) ? label->text() : QString();
    }
    QStringList trashList() const
    {
        QProcess p;
        p.start(QStringLiteral("trash-list"), {});
        p.waitForFinished(30000);
        QStringList paths;
        for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts))
            paths << line.section(u' ', 2);
        return paths;
    }

    std::unique_ptr<DeepCleanView> view;
};

TEST_F(DeepCleanWindow, OpensWithTheLargeFilesTabAndScansOnce)
{
    DeepCleanView& v = open();
    EXPECT_EQ(v.minimumSize(), QSize(760, 580));
    EXPECT_EQ(v.size(), QSize(860, 660));
    EXPECT_EQ(v.windowModality(), Qt::WindowModal);
    EXPECT_EQ(v.store().tab(), DeepCleanStore::Tab::largeFiles);
    EXPECT_TRUE(v.store().isScanning());
    EXPECT_EQ(currentPage("deepclean.largeFiles")->objectName(), QStringLiteral("deepclean.scanningHint"));
    ASSERT_TRUE(settle([&] { return v.store().hasScanned(); }));
    EXPECT_EQ(currentPage("deepclean.largeFiles")->objectName(), QStringLiteral("deepclean.empty"));
    QSignalSpy scans(&v.store(), &DeepCleanStore::isScanningChanged);
    v.hide();
    v.show();
    QApplication::processEvents();
    EXPECT_EQ(scans.count(), 0) << "a scanned store is not scanned again on the next showing";
}

TEST_F(DeepCleanWindow, EmptyStateExplainsFiltersAndTriesSmaller)
{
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
        defaults.set(DeepCleanStore::minSizeKey, QVariant::fromValue<qlonglong>(c.minSize));
        DeepCleanView& v = openScanned();
        if (c.days) {
            v.store().setOlderThanDays(c.days);
            ASSERT_TRUE(settle([&] { return v.store().hasScanned() && !v.store().isScanning(); }));
        }
        ASSERT_EQ(currentPage("deepclean.largeFiles")->objectName(), QStringLiteral("deepclean.empty"));
        EXPECT_TRUE(shown("deepclean.empty.title"));
        EXPECT_EQ(shown("deepclean.empty.sub"), c.sub) << c.minSize << " " << c.days;
        EXPECT_EQ(shown("deepclean.empty.button"), c.button) << c.minSize << " " << c.days;
        if (c.button) {
            // Pressed without running the event loop, so the fast scan of an empty home cannot end first.
            find<StyledButton>("deepclean.empty.button")->click();
            EXPECT_EQ(v.store().minSizeBytes(), 10'000'000);
            EXPECT_TRUE(v.store().isScanning()) << "trying smaller scans again at once";
            ASSERT_TRUE(settle([&] { return !v.store().isScanning(); }));
            EXPECT_EQ(defaults.object(DeepCleanStore::minSizeKey).toLongLong(), 10'000'000);
            EXPECT_EQ(find<QComboBox>("deepclean.minSize")->currentText(), t("deepclean.megabytes", {10}));
        }
        view.reset();
        QThreadPool::globalInstance()->waitForDone();
    }
}

TEST_F(DeepCleanWindow, ListsFilesOnOneLineAndSelectsByNameOrCheckbox)
{
    defaults.set(DeepCleanStore::minSizeKey, QVariant::fromValue<qlonglong>(10'000'000));
    const QString longName = QString(251, u'n') + QStringLiteral(".mov");
    const QString paths[] = {
        sparseFile("Documents/" + longName, 30'000'000),
        sparseFile(QString::fromUtf8("Movies/中文 视频.mkv"), 20'000'000),
        sparseFile(QString::fromUtf8("Downloads/שלום עולם.zip"), 15'000'000),
        sparseFile("Desktop/two\nlines.iso", 12'000'000),
    };
    DeepCleanView& v = openScanned();
    ASSERT_EQ(v.store().largeFiles().size(), 4);
    ASSERT_EQ(currentPage("deepclean.largeFiles")->objectName(), QStringLiteral("deepclean.list"));
    for (const QString& path : paths) {
        QWidget* row = find(QStringLiteral("deepclean.row.") + path);
        ASSERT_NE(row, nullptr) << path.toStdString();
        auto* name = row->findChild<ElidedLabel*>("deepclean.row.name");
        EXPECT_EQ(name->text(), path.section(u'/', -1));
        EXPECT_FALSE(name->shownText().contains(u'\n'));
        EXPECT_EQ(name->height(), name->fontMetrics().height()) << "one line";
    }
    auto* longLabel = find(QStringLiteral("deepclean.row.") + paths[0])->findChild<ElidedLabel*>("deepclean.row.name");
    EXPECT_TRUE(longLabel->shownText().contains(QChar(0x2026)));
    EXPECT_TRUE(longLabel->shownText().endsWith(QStringLiteral(".mov"))) << "cut in the middle, the end stays";
    EXPECT_EQ(find(QStringLiteral("deepclean.row.") + paths[1])->findChild<ElidedLabel*>("deepclean.row.folder")->text(),
              QStringLiteral("~/Movies"));
    EXPECT_EQ(find<QLabel>("deepclean.listSummary")->text(), t("deepclean.listSummary", {4, deepCleanSizeText([&] {
                                                                  qint64 s = 0;
                                                                  for (const auto& i : v.store().largeFiles())
                                                                      s += i.sizeBytes;
                                                                  return s;
                                                              }())}));

    // The name block toggles exactly as the checkbox does.
    QWidget* row = find(QStringLiteral("deepclean.row.") + paths[1]);
    auto* check = row->findChild<QCheckBox*>("deepclean.row.check");
    click(row->findChild<QWidget*>("deepclean.row.nameBlock"));
    EXPECT_TRUE(v.store().selectedPaths().contains(paths[1]));
    EXPECT_TRUE(check->isChecked());
    click(check);
    EXPECT_FALSE(v.store().selectedPaths().contains(paths[1]));
    EXPECT_FALSE(check->isChecked());
    EXPECT_FALSE(find<StyledButton>("deepclean.trash")->isEnabled());
    EXPECT_EQ(find<QLabel>("deepclean.selectedSummary")->text(), t("deepclean.selectedSummary", {0, deepCleanSizeText(0)}));

    auto* all = find<QCheckBox>("deepclean.selectAll");
    click(all);
    EXPECT_EQ(v.store().selectedPaths().size(), 4);
    EXPECT_TRUE(all->isChecked());
    EXPECT_TRUE(check->isChecked());
    click(row->findChild<QWidget*>("deepclean.row.nameBlock"));
    EXPECT_FALSE(all->isChecked()) << "one file off turns the header box off";
    click(all);
    click(all);
    EXPECT_TRUE(v.store().selectedPaths().isEmpty());

    // The context menu reveals the file.
    emit row->customContextMenuRequested(QPoint(5, 5));
    QMenu* menu = row->findChild<QMenu*>("deepclean.revealMenu");
    ASSERT_NE(menu, nullptr);
    menu->findChild<QAction*>("results.revealInFinder")->trigger();
    ASSERT_EQ(launcher.shown().size(), 1);
    EXPECT_EQ(launcher.shown().first(), QList<QUrl>{QUrl::fromLocalFile(paths[1])});
    menu->close();
}

TEST_F(DeepCleanWindow, ThreeHundredRowsAreBuiltAsTheListScrolls)
{
    QList<LargeFileScanner::Item> items;
    for (int i = 0; i < 300; ++i)
        items.append({home.path(QStringLiteral("Documents/file-%1.bin").arg(i, 3, 10, QChar(u'0'))), 300'000'000 - i, 0, {}});
    auto deps = dependencies();
    deps.store.largeFileScan = [items](qint64, std::optional<int>, int, const QStringList&, const CancellationFlag&,
                                       const std::function<void(int)>&, std::chrono::system_clock::time_point) {
        return items;
    };
    DeepCleanView& v = open(std::move(deps));
    ASSERT_TRUE(settle([&] { return v.store().hasScanned(); }));
    auto* tab = find<LargeFilesTab>("deepclean.largeFiles");
    EXPECT_LT(tab->builtRowCount(), 300);
    auto* scroll = find<QScrollArea>("deepclean.scroll");
    for (int i = 0; i < 20 && tab->builtRowCount() < 300; ++i) {
        QApplication::processEvents();
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        QApplication::processEvents();
    }
    EXPECT_EQ(tab->builtRowCount(), 300);
    EXPECT_NE(find(QStringLiteral("deepclean.row.") + items.last().path), nullptr);
}

TEST_F(DeepCleanWindow, TrashingWaitsForTheConfirmationAndReachesTheRealTrash)
{
    defaults.set(DeepCleanStore::minSizeKey, QVariant::fromValue<qlonglong>(10'000'000));
    const QString kept = sparseFile("Documents/kept.bin", 20'000'000);
    const QString gone = sparseFile("Documents/gone.bin", 11'000'000);
    DeepCleanView& v = openScanned();
    ASSERT_EQ(v.store().largeFiles().size(), 2);
    v.store().selectAllLargeFiles(true);
    QApplication::processEvents();

    click(find("deepclean.trash"));
    QMessageBox* box = v.trashConfirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), t("deepclean.trashConfirmTitle"));
    EXPECT_EQ(box->informativeText(),
              t("deepclean.trashConfirmMessage", {2, deepCleanSizeText(v.store().selectedLargeFileBytes())}));
    EXPECT_TRUE(QFile::exists(kept) && QFile::exists(gone)) << "nothing moves before the answer";
    click(box->findChild<QPushButton*>("common.cancel"));
    EXPECT_TRUE(settle([&] { return !v.trashConfirmation(); }));
    EXPECT_TRUE(QFile::exists(kept) && QFile::exists(gone));
    EXPECT_EQ(v.store().selectedPaths().size(), 2);

    // A selected file that vanished before the answer: the orange banner, and it stays selected.
    ASSERT_TRUE(QFile::remove(kept));
    click(find("deepclean.trash"));
    box = v.trashConfirmation();
    ASSERT_NE(box, nullptr);
    click(box->findChild<QPushButton*>("deepclean.trash"));
    EXPECT_FALSE(QFile::exists(gone));
    EXPECT_TRUE(trashList().contains(gone)) << trashList().join(u',').toStdString();
    EXPECT_EQ(bannerText("deepclean.banner.error"), t("transfer.trashFailed", {1}));
    EXPECT_TRUE(v.store().selectedPaths().contains(kept));
    EXPECT_EQ(find(QStringLiteral("deepclean.row.") + gone), nullptr);
    click(find("deepclean.banner.error.close"));
    EXPECT_TRUE(settle([&] { return bannerText("deepclean.banner.error").isEmpty(); }));
    EXPECT_FALSE(v.store().errorMessage());
}

TEST_F(DeepCleanWindow, WithoutADestinationTheTransferSaysSo)
{
    defaults.set(DeepCleanStore::minSizeKey, QVariant::fromValue<qlonglong>(10'000'000));
    sparseFile("Documents/a.bin", 20'000'000);
    DeepCleanView& v = openScanned();
    EXPECT_TRUE(shown("deepclean.insertDiskHint"));
    EXPECT_FALSE(shown("deepclean.changeDisk"));
    EXPECT_EQ(find<ElidedLabel>("deepclean.destinationLabel")->text(), t("deepclean.noDestination"));
    EXPECT_FALSE(find<StyledButton>("deepclean.transfer")->isEnabled());
    v.store().selectAllLargeFiles(true);
    QApplication::processEvents();
    ASSERT_TRUE(find<StyledButton>("deepclean.transfer")->isEnabled());
    click(find("deepclean.transfer"));
    EXPECT_EQ(bannerText("deepclean.banner.error"), t("transfer.noDestination"));
    auto* banner = find<RoundedPanel>("deepclean.banner.error");
    ASSERT_NE(banner, nullptr);
    const QColor orange = Theme::orange(Theme::colorScheme(view.get()));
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
    defaults.set(DeepCleanStore::minSizeKey, QVariant::fromValue<qlonglong>(10'000'000));
    defaults.set(DeepCleanStore::pathKey, home.makeDir(QStringLiteral("Backup")));  // on the home's own disk
    sparseFile("Documents/a.bin", 20'000'000);
    DeepCleanView& v = openScanned();
    ASSERT_TRUE(v.store().destinationError());
    EXPECT_EQ(bannerText("deepclean.banner.destination"), *v.store().destinationError());
    v.store().selectAllLargeFiles(true);
    click(find("deepclean.transfer"));
    ASSERT_TRUE(v.store().errorMessage());
    EXPECT_EQ(bannerText("deepclean.banner.error"), *v.store().errorMessage());
    EXPECT_TRUE(bannerText("deepclean.banner.destination").isEmpty());
    click(find("deepclean.banner.error.close"));
    EXPECT_TRUE(settle([&] { return !bannerText("deepclean.banner.destination").isEmpty(); }));
    click(find("deepclean.banner.destination.close"));
    EXPECT_TRUE(settle([&] { return bannerText("deepclean.banner.destination").isEmpty(); }));
    EXPECT_FALSE(v.store().destinationError());
}

class DeepCleanTransferWindow : public DeepCleanWindow {
protected:
    void SetUp() override
    {
        QString whyNot;
        LoopDisk::Options options;
        options.label = QStringLiteral("Backup");
        disk = LoopDisk::create(options, &whyNot);
        if (!disk) GTEST_SKIP() << whyNot.toStdString();
        destination = disk->mountPoint() + QStringLiteral("/target");
        ASSERT_TRUE(QDir().mkpath(destination));
        defaults.set(DeepCleanStore::minSizeKey, QVariant::fromValue<qlonglong>(10'000'000));
        source = sparseFile("Movies/clip.mov", 10'000'000, 'c');
    }
    DeepCleanView& openHeld()
    {
        auto deps = dependencies();
        deps.store.transferOptions.beforeFile = [gate = gate](int) { gate->wait(); };
        DeepCleanView& v = open(std::move(deps));
        EXPECT_TRUE(settle([&] { return v.store().hasScanned(); }));
        chooser.answers.push_back(destination);
        click(find("deepclean.chooseDisk"));
        v.store().selectAllLargeFiles(true);
        QApplication::processEvents();
        return v;
    }
    std::unique_ptr<LoopDisk> disk;
    QString destination;
    QString source;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

TEST_F(DeepCleanTransferWindow, ShowsItsProgressThenTheTwoLineResultBesideOpenTrash)
{
    DeepCleanView& v = openHeld();
    EXPECT_EQ(v.store().destinationRoot(), destination);
    EXPECT_FALSE(shown("deepclean.insertDiskHint"));
    EXPECT_TRUE(shown("deepclean.changeDisk"));
    EXPECT_EQ(find<ElidedLabel>("deepclean.destinationLabel")->text(), DiskSpace::volumeName(destination))
        << "a folder inside the volume shows the volume's name";

    click(find("deepclean.transfer"));
    ASSERT_TRUE(settle([&] { return gate->reached(); }));
    QApplication::processEvents();
    EXPECT_TRUE(shown("deepclean.transferBand"));
    EXPECT_TRUE(shown("deepclean.transfer.cancel"));
    EXPECT_FALSE(shown("deepclean.trash"));
    EXPECT_FALSE(shown("deepclean.transfer"));
    EXPECT_EQ(find<ElidedLabel>("deepclean.transferText")->text(),
              v.store().transferLabel().isEmpty() ? t("deepclean.transferring")
                                                  : t("deepclean.transferringFile", {v.store().transferLabel()}));
    gate->open();
    ASSERT_TRUE(settle([&] { return !v.store().isTransferring(); }));
    EXPECT_FALSE(shown("deepclean.transferBand"));
    const QString result = bannerText("deepclean.banner.result");
    ASSERT_TRUE(v.store().transferMessage()) << (v.store().errorMessage() ? v.store().errorMessage()->toStdString() : "");
    EXPECT_EQ(result, *v.store().transferMessage());
    EXPECT_EQ(result.count(u'\n'), 1) << "the result and the Trash hint";
    EXPECT_TRUE(trashList().contains(source));
    ASSERT_TRUE(shown("done.openTrash"));
    click(find("done.openTrash"));
    EXPECT_EQ(launcher.opened(), QList<QUrl>{QUrl::fromLocalFile(Trash::userTrashFolder(home.home()))});
}

TEST_F(DeepCleanTransferWindow, CancelStopsBeforeTheNextFileAndReportsInTheResultBox)
{
    const QString second = sparseFile("Movies/second.mov", 10'000'000, 'd');
    DeepCleanView& v = openHeld();
    ASSERT_EQ(v.store().selectedLargeFiles().size(), 2);
    click(find("deepclean.transfer"));
    ASSERT_TRUE(settle([&] { return gate->reached(); }));
    click(find("deepclean.transfer.cancel"));
    EXPECT_TRUE(v.store().isTransferring()) << "the cancel button does not wait for the transfer";
    gate->open();
    ASSERT_TRUE(settle([&] { return !v.store().isTransferring(); }));
    ASSERT_TRUE(v.store().transferMessage());
    EXPECT_EQ(bannerText("deepclean.banner.result"), *v.store().transferMessage());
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
    EXPECT_TRUE(v.store().isTransferring()) << "closing cancels the scans, not the transfer";
    view.reset();
    gate->open();
    QThreadPool::globalInstance()->waitForDone();
    QApplication::processEvents();
    // The run finished on its own: the copy is on the disk and the source in the Trash.
    EXPECT_FALSE(QFile::exists(source));
    EXPECT_TRUE(trashList().contains(source));
}

TEST_F(DeepCleanWindow, ClosingCancelsTheLargeFileScan)
{
    auto seen = std::make_shared<std::atomic<bool>>(false);
    auto deps = dependencies();
    deps.store.largeFileScan = [seen](qint64, std::optional<int>, int, const QStringList&, const CancellationFlag& flag,
                                      const std::function<void(int)>&, std::chrono::system_clock::time_point) {
        QDeadlineTimer deadline(20000);
        while (!flag.isCancelled() && !deadline.hasExpired()) QThread::msleep(5);
        *seen = flag.isCancelled();
        return QList<LargeFileScanner::Item>{};
    };
    DeepCleanView& v = open(std::move(deps));
    ASSERT_TRUE(v.store().isScanning());
    QTest::keyClick(&v, Qt::Key_Escape);
    EXPECT_FALSE(v.isVisible());
    EXPECT_FALSE(v.store().isScanning());
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_TRUE(*seen);
}

TEST_F(DeepCleanWindow, DuplicatesKeepTheOldestAndMoveChosenCopiesAtOnce)
{
    // Two groups: two copies of one content, three of another.
    const QString a0 = sparseFile("Documents/a.bin", 10'000'001, 'a');
    const QString a1 = sparseFile("Downloads/a copy.bin", 10'000'001, 'a');
    const QString b0 = sparseFile("Pictures/b.bin", 10'000'002, 'b');
    const QString b1 = sparseFile("Desktop/b 2.bin", 10'000'002, 'b');
    const QString b2 = sparseFile("Music/b 3.bin", 10'000'002, 'b');
    const auto age = [](const QString& path, int days) {
        QFile f(path);
        f.open(QIODevice::ReadWrite);
        f.setFileTime(QDateTime::currentDateTime().addDays(-days), QFileDevice::FileModificationTime);
    };
    age(a0, 10), age(a1, 5), age(b0, 10), age(b1, 5), age(b2, 1);
    DeepCleanView& v = openScanned();
    chooseTab(DeepCleanStore::Tab::duplicates);
    EXPECT_FALSE(v.store().isScanningDuplicates()) << "choosing the tab starts nothing";
    EXPECT_EQ(currentPage("deepclean.duplicates")->objectName(), QStringLiteral("deepclean.dup.list"));
    EXPECT_EQ(find<QLabel>("deepclean.dup.totalWasted")->text(), t("deepclean.dup.totalWasted", {deepCleanSizeText(0)}));

    // With no groups the select-all-extra box stays off.
    click(find("deepclean.dup.selectAllExtra"));
    EXPECT_FALSE(find<QCheckBox>("deepclean.dup.selectAllExtra")->isChecked());
    EXPECT_FALSE(find<StyledButton>("deepclean.dup.clean")->isEnabled());

    click(find("deepclean.dup.scan"));
    ASSERT_TRUE(settle([&] { return v.store().hasScannedDuplicates(); }));
    ASSERT_EQ(v.store().duplicateGroups().size(), 2);
    for (const QString& kept : {a0, b0}) {
        QWidget* row = find(QStringLiteral("deepclean.dup.row.") + kept);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->findChild<QCheckBox*>(), nullptr) << "the kept copy has no checkbox";
        EXPECT_TRUE(row->findChild<QLabel*>("deepclean.dup.keep"));
        click(row->findChild<QWidget*>("deepclean.dup.row.nameBlock"));
        EXPECT_TRUE(v.store().selectedDuplicatePaths().isEmpty()) << "its name does nothing";
    }
    QWidget* copy = find(QStringLiteral("deepclean.dup.row.") + b1);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->findChild<QLabel*>("deepclean.dup.copy"));
    click(copy->findChild<QWidget*>("deepclean.dup.row.nameBlock"));
    EXPECT_EQ(v.store().selectedDuplicatePaths(), QSet<QString>{b1});
    EXPECT_TRUE(copy->findChild<QCheckBox*>()->isChecked());

    auto* all = find<QCheckBox>("deepclean.dup.selectAllExtra");
    click(all);
    EXPECT_EQ(v.store().selectedDuplicatePaths(), (QSet<QString>{a1, b1, b2}));
    EXPECT_TRUE(all->isChecked());
    click(find(QStringLiteral("deepclean.dup.row.") + a1)->findChild<QCheckBox*>());
    EXPECT_FALSE(all->isChecked());
    click(find(QStringLiteral("deepclean.dup.row.") + a1)->findChild<QCheckBox*>());
    EXPECT_TRUE(all->isChecked());
    EXPECT_EQ(find<QLabel>("deepclean.dup.selectedSummary")->text(),
              t("deepclean.dup.selectedSummary", {3, deepCleanSizeText(10'000'001 + 2 * 10'000'002)}));

    click(find("deepclean.dup.clean"));
    EXPECT_EQ(view->findChild<QMessageBox*>(), nullptr) << "no confirmation";
    for (const QString& p : {a1, b1, b2}) EXPECT_FALSE(QFile::exists(p));
    for (const QString& p : {a0, b0}) EXPECT_TRUE(QFile::exists(p));
    const QStringList trashed = trashList();
    for (const QString& p : {a1, b1, b2}) EXPECT_TRUE(trashed.contains(p)) << p.toStdString();
    EXPECT_EQ(bannerText("deepclean.dup.banner.result"), *v.store().transferMessage());
    EXPECT_EQ(currentPage("deepclean.duplicates")->objectName(), QStringLiteral("deepclean.dup.empty"));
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
    age(kept, 10), age(linked, 5), age(plain, 1);
    QDir().mkpath(home.path("Pictures"));
    const QString otherName = home.path("Pictures/a link.bin");
    ASSERT_EQ(::link(QFile::encodeName(linked).constData(), QFile::encodeName(otherName).constData()), 0);
    DeepCleanView& v = openScanned();
    chooseTab(DeepCleanStore::Tab::duplicates);
    click(find("deepclean.dup.scan"));
    ASSERT_TRUE(settle([&] { return v.store().hasScannedDuplicates(); }));
    ASSERT_EQ(v.store().extraCopyPaths(), QStringList({linked, plain}));

    auto* note = find(QStringLiteral("deepclean.dup.row.") + linked)->findChild<QLabel*>("deepclean.dup.row.shared");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text(), t("deepclean.dup.sharedHere", {QStringLiteral("~/Pictures/a link.bin")}));
    EXPECT_EQ(find(QStringLiteral("deepclean.dup.row.") + plain)->findChild<QLabel*>("deepclean.dup.row.shared"), nullptr);
    EXPECT_EQ(find<QLabel>("deepclean.dup.groupSummary")->text(),
              t("deepclean.dup.groupSummary", {3, deepCleanSizeText(size), deepCleanSizeText(size)}));
    EXPECT_EQ(find<QLabel>("deepclean.dup.totalWasted")->text(), t("deepclean.dup.totalWasted", {deepCleanSizeText(size)}));
    click(find("deepclean.dup.selectAllExtra"));
    EXPECT_EQ(find<QLabel>("deepclean.dup.selectedSummary")->text(),
              t("deepclean.dup.selectedSummary", {2, deepCleanSizeText(size)}));

    click(find("deepclean.dup.clean"));
    EXPECT_EQ(bannerText("deepclean.dup.banner.result"), t("deepclean.dup.doneShared", {2, deepCleanSizeText(size), 1}));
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
        QFile later(copy);
        ASSERT_TRUE(later.open(QIODevice::ReadWrite));
        ASSERT_TRUE(later.setFileTime(QDateTime::currentDateTime().addDays(1), QFileDevice::FileModificationTime));
    }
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
    DeepCleanView& v = open(std::move(deps));
    ASSERT_TRUE(settle([&] { return v.store().hasScanned(); }));
    chooseTab(DeepCleanStore::Tab::duplicates);
    EXPECT_FALSE(shown("deepclean.dup.cut")) << "nothing is cut before a search";
    click(find("deepclean.dup.scan"));
    ASSERT_TRUE(settle([&] { return v.store().hasScannedDuplicates(); }));
    ASSERT_EQ(v.store().extraCopyPaths(), QStringList{copy});
    EXPECT_TRUE(shown("deepclean.dup.cut"));
    EXPECT_EQ(find<QLabel>("deepclean.dup.cut")->text(), t("deepclean.dup.cut"));

    click(find("deepclean.dup.selectAllExtra"));
    click(find("deepclean.dup.clean"));
    ASSERT_TRUE(v.store().duplicateGroups().isEmpty());
    EXPECT_FALSE(QFile::exists(copy));
    EXPECT_EQ(currentPage("deepclean.duplicates")->objectName(), QStringLiteral("deepclean.dup.more"));
    EXPECT_EQ(find<QLabel>("deepclean.dup.more.title")->text(), t("deepclean.dup.more.title"));
    EXPECT_FALSE(shown("deepclean.dup.empty.title")) << "never the every-file-is-unique state";
    auto* again = find<StyledButton>("deepclean.dup.more.button");
    ASSERT_TRUE(again && again->isVisibleTo(view.get()));
    EXPECT_EQ(again->text(), t("deepclean.rescan"));
    click(again);
    ASSERT_TRUE(settle([&] { return v.store().hasScannedDuplicates() && !v.store().isScanningDuplicates(); }));
    EXPECT_EQ(searches->load(), 2);
    EXPECT_TRUE(QFile::exists(kept));
}

// A document folder that is a link is searched where it leads; one whose link is not followed is named.
TEST_F(DeepCleanWindow, FoldersLeftOutBecauseOfALinkAreNamedInBothTabs)
{
    defaults.set(DeepCleanStore::minSizeKey, QVariant::fromValue<qlonglong>(10'000'000));
    const QString disk = home.root() + QStringLiteral("/disk/Documents");
    QDir().mkpath(disk);
    QFile big(disk + QStringLiteral("/film.mkv"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    ASSERT_TRUE(big.resize(12'000'000));
    big.close();
    ASSERT_EQ(::symlink(QFile::encodeName(disk).constData(), QFile::encodeName(home.path("Documents")).constData()), 0);
    ASSERT_EQ(::symlink("/nonexistent-disk/Desktop", QFile::encodeName(home.path("Desktop")).constData()), 0);
    DeepCleanView& v = openScanned();
    EXPECT_NE(find(QStringLiteral("deepclean.row.") + disk + QStringLiteral("/film.mkv")), nullptr);
    EXPECT_TRUE(shown("deepclean.skippedRoots"));
    EXPECT_EQ(find<QLabel>("deepclean.skippedRoots")->text(), t("deepclean.skippedRoots", {QStringLiteral("~/Desktop")}));

    chooseTab(DeepCleanStore::Tab::duplicates);
    EXPECT_FALSE(shown("deepclean.dup.skippedRoots"));
    click(find("deepclean.dup.scan"));
    ASSERT_TRUE(settle([&] { return v.store().hasScannedDuplicates(); }));
    EXPECT_TRUE(shown("deepclean.dup.skippedRoots"));
    EXPECT_EQ(find<QLabel>("deepclean.dup.skippedRoots")->text(),
              t("deepclean.skippedRoots", {QStringLiteral("~/Desktop")}));
}

TEST_F(DeepCleanWindow, SnapshotsAreListedOnceSelectedAndDeletedOnlyAfterConfirming)
{
    tool = snapshotTool({"com.apple.TimeMachine.2024-05-01-101500.local", "com.apple.TimeMachine.2024-05-02-090000.local"});
    deletionGate = std::make_shared<Gate>();
    DeepCleanView& v = openScanned();
    chooseTab(DeepCleanStore::Tab::snapshots);
    EXPECT_EQ(find<QLabel>("snapshot.count")->text(), t("snapshot.count", {0}));
    ASSERT_TRUE(settle([&] { return v.store().hasScannedSnapshots(); }));
    chooseTab(DeepCleanStore::Tab::largeFiles);
    chooseTab(DeepCleanStore::Tab::snapshots);
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(snapshotToolRuns(), 1) << "the second choice lists nothing";
    EXPECT_EQ(find<QLabel>("snapshot.count")->text(), t("snapshot.count", {2}));
    const QString first = QStringLiteral("com.apple.TimeMachine.2024-05-01-101500.local");
    QWidget* row = find(QStringLiteral("snapshot.row.") + first);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->findChild<ElidedLabel*>("snapshot.row.name")->text(), QStringLiteral("2024-05-01-101500"));

    auto* del = find<StyledButton>("snapshot.delete");
    EXPECT_FALSE(del->isEnabled());
    click(row->findChild<QWidget*>("snapshot.row.body"));
    EXPECT_EQ(v.store().selectedSnapshotNames(), QSet<QString>{first});
    EXPECT_FALSE(find<QCheckBox>("snapshot.selectAll")->isChecked());
    click(find("snapshot.selectAll"));
    EXPECT_EQ(v.store().selectedSnapshotNames().size(), 2);
    EXPECT_TRUE(row->findChild<QCheckBox*>("snapshot.row.check")->isChecked());

    click(del);
    QMessageBox* box = v.snapshotConfirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->informativeText(), t("snapshot.confirmMessage", {2}));
    EXPECT_FALSE(v.store().isDeletingSnapshots()) << "the button only asks";
    click(box->findChild<QPushButton*>("snapshot.delete"));
    ASSERT_TRUE(settle([&] { return deletionGate->reached(); }));
    QApplication::processEvents();
    EXPECT_TRUE(shown("snapshot.deleting"));
    EXPECT_FALSE(del->isEnabled());
    deletionGate->open();
    ASSERT_TRUE(settle([&] { return !v.store().isDeletingSnapshots(); }));
    EXPECT_FALSE(shown("snapshot.deleting"));
    ASSERT_TRUE(v.store().snapshotMessage());
    EXPECT_EQ(bannerText("snapshot.banner.result"), *v.store().snapshotMessage());

    // A relisting keeps the rows on screen and clears the selection and both banners.
    tool = snapshotTool({first});
    click(find("snapshot.scan"));
    EXPECT_TRUE(bannerText("snapshot.banner.result").isEmpty());
    EXPECT_TRUE(v.store().selectedSnapshotNames().isEmpty());
    ASSERT_TRUE(settle([&] { return v.store().hasScannedSnapshots(); }));
    EXPECT_NE(find(QStringLiteral("snapshot.row.") + first), nullptr);
}

TEST_F(DeepCleanWindow, AMissingSnapshotToolShowsTheErrorAndTheEmptyState)
{
    tool = home.root() + QStringLiteral("/<b>tmutil");  // the error names it: shown as written, not as markup
    DeepCleanView& v = openScanned();
    chooseTab(DeepCleanStore::Tab::snapshots);
    ASSERT_TRUE(settle([&] { return v.store().hasScannedSnapshots(); }));
    EXPECT_EQ(currentPage("deepclean.snapshots")->objectName(), QStringLiteral("snapshot.empty"));
    ASSERT_TRUE(v.store().snapshotError());
    EXPECT_TRUE(v.store().snapshotError()->contains(QStringLiteral("<b>tmutil")));
    EXPECT_EQ(bannerText("snapshot.banner.error"), *v.store().snapshotError());
    EXPECT_EQ(find<QLabel>("snapshot.banner.error.message")->textFormat(), Qt::PlainText);
    click(find("snapshot.banner.error.close"));
    EXPECT_TRUE(settle([&] { return bannerText("snapshot.banner.error").isEmpty(); }));
    EXPECT_FALSE(v.store().snapshotError());
    click(find("snapshot.selectAll"));
    EXPECT_TRUE(v.store().selectedSnapshotNames().isEmpty());
    EXPECT_FALSE(find<QCheckBox>("snapshot.selectAll")->isChecked());
    EXPECT_FALSE(find<StyledButton>("snapshot.delete")->isEnabled());

    // The tool turns up: a relisting clears a shown error at once and lists.
    click(find("snapshot.scan"));
    ASSERT_TRUE(settle([&] { return v.store().hasScannedSnapshots(); }));
    ASSERT_FALSE(bannerText("snapshot.banner.error").isEmpty());
    tool = snapshotTool({"com.apple.TimeMachine.2024-05-01-101500.local"});
    click(find("snapshot.scan"));
    EXPECT_TRUE(bannerText("snapshot.banner.error").isEmpty()) << "a relisting clears the error banner";
    ASSERT_TRUE(settle([&] { return v.store().hasScannedSnapshots(); }));
    EXPECT_EQ(currentPage("deepclean.snapshots")->objectName(), QStringLiteral("snapshot.list"));
}

// Without snapshot tool the Chinese window says so in Chinese, not in the system's English.
TEST_F(DeepCleanWindow, AMissingSnapshotToolIsSaidInTheUILanguage)
{
    const QString before = LanguageStore::shared().selectedLanguage();
    LanguageStore::shared().setSelectedLanguage(QStringLiteral("zh-Hans"));
    DeepCleanView& v = openScanned();
    chooseTab(DeepCleanStore::Tab::snapshots);
    ASSERT_TRUE(settle([&] { return v.store().hasScannedSnapshots(); }));
    EXPECT_EQ(bannerText("snapshot.banner.error"), tool + QStringLiteral("：没有那个文件或目录"));
    LanguageStore::shared().setSelectedLanguage(before);
}

TEST_F(DeepCleanWindow, AppDataLoadsOnceThenRefreshesOnReselectionAndActivation)
{
    // A relocated folder whose copy is gone: only a health refresh marks it broken; a load does not.
    const auto writeLedger = [&] {
        RelocationRecord record;
        record.appID = QStringLiteral("qq");
        record.sourcePath = home.path(QStringLiteral("Library/qq"));
        record.targetPath = home.root() + QStringLiteral("/gone/qq");
        record.createdAt = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
        ASSERT_TRUE(RelocationLedger(dependencies().relocation.ledgerPath).save({record}));
    };
    using State = RelocationRecord::State;

    writeLedger();
    DeepCleanView* v = &openScanned();
    chooseTab(DeepCleanStore::Tab::appData);
    ASSERT_TRUE(settle([&] { return v->relocationStore().hasLoaded() && !v->relocationStore().isLoading(); }));
    ASSERT_EQ(v->relocationStore().records().size(), 1u);
    EXPECT_EQ(v->relocationStore().records().at(0).state, State::pendingVerification);
    chooseTab(DeepCleanStore::Tab::largeFiles);
    chooseTab(DeepCleanStore::Tab::appData);
    EXPECT_FALSE(v->relocationStore().isLoading()) << "a loaded store is not loaded again";
    EXPECT_EQ(v->relocationStore().records().at(0).state, State::broken) << "reselection refreshes health";

    view.reset();
    QThreadPool::globalInstance()->waitForDone();
    writeLedger();
    v = &openScanned();
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_FALSE(v->relocationStore().isLoading() || v->relocationStore().hasLoaded()) << "activation never loads";
    chooseTab(DeepCleanStore::Tab::appData);
    ASSERT_TRUE(settle([&] { return v->relocationStore().hasLoaded() && !v->relocationStore().isLoading(); }));
    chooseTab(DeepCleanStore::Tab::largeFiles);
    EXPECT_EQ(v->relocationStore().records().at(0).state, State::pendingVerification);
    emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_EQ(v->relocationStore().records().at(0).state, State::pendingVerification);
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(v->relocationStore().records().at(0).state, State::broken) << "activation refreshes, whichever tab shows";
}

TEST_F(DeepCleanWindow, ALanguageChangeRetextsEveryTab)
{
    DeepCleanView& v = openScanned();
    LanguageStore::shared().setSelectedLanguage(QStringLiteral("zh-Hans"));
    QApplication::processEvents();
    const auto zh = [](const char* key) { return LanguageStore::shared().bundle().text(QLatin1String(key)); };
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

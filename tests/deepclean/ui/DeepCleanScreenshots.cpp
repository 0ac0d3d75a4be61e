// Opens the deep-clean window on fixture homes and saves a picture of each state, to be looked at.
#include "DeepCleanUiFixture.h"
#include "support/CheckIndicator.h"

#include "core/CancellationFlag.h"
#include "core/ui/SegmentedControl.h"
#include "core/ui/Theme.h"
#include "platform/fs/MountInfo.h"
#include "support/Screenshots.h"
#include "support/TestProcess.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <functional>

using namespace tarnwick;
using test::DeepCleanUiFixture;
using test::Gate;

namespace {

QString outputFolder;
// Counts what went wrong across the pictures. A failure does not stop the run; main() turns the
// count into the exit code.
int failures = 0;

// The fixture plus an external disk declared through a fixture mount table, and gates that hold the
// scans, the transfer and the deletion where a picture wants them.
struct Shot : DeepCleanUiFixture {
    Shot()
    {
        // Folders named by major:minor number, as sysfs has them under dev/block. They match the
        // two mounts declared below: 8:1 for the root and 8:33 for the backup disk.
        for (const char* device : {"8:1", "8:33"})
            QDir().mkpath(sys.path() + QStringLiteral("/dev/block/") + device);
        external = home.root() + QStringLiteral("/Backup");
        QDir().mkpath(external + QStringLiteral("/Old"));
        mounts->addMount(QStringLiteral("/"), QStringLiteral("ext4"), 8, 1);
        // The folder really lies beside the fixture's other files. Only this entry, with its own
        // device number and the external mark, makes it count as another disk.
        mounts->addMount(external, QStringLiteral("ext4"), 8, 33).external = true;
    }
    // Starts from the fixture's dependencies and replaces what a picture needs to control. It
    // reads items and the hold flags when called, so setup has to fill them in first.
    DeepCleanView::Dependencies deps()
    {
        auto d = dependencies();
        d.store.mounts = mounts;
        d.store.sysRoot = sys.path();
        // 1 << 40 is 1,099,511,627,776 bytes. The free space is fixed, so the pictures do not
        // depend on the machine they are made on.
        d.store.transferOptions.availableBytes = [](const QString&) { return std::optional<qint64>(1LL << 40); };
        // The gate is captured by value here and in the scans below, so the shared pointer keeps
        // it alive for as long as a worker may wait on it.
        d.store.transferOptions.beforeFile = [g = transferGate](int) { g->wait(); };
        // The list is handed back as it stands, without regard to the size and age filters the
        // scan is called with.
        if (!items.isEmpty()) {
            d.store.largeFileScan = [items = items](qint64, std::optional<int>, int, const QStringList&,
                                                    const CancellationFlag&, const std::function<void(int)>&,
                                                    std::chrono::system_clock::time_point) { return items; };
        }
        // Comes after the ready-made list and so wins when both are set. Progress is reported
        // before the wait, so that the picture has a count to show.
        if (holdScan) {
            d.store.largeFileScan = [g = scanGate](qint64, std::optional<int>, int, const QStringList&,
                                                   const CancellationFlag&, const std::function<void(int)>& progress,
                                                   std::chrono::system_clock::time_point) {
                progress(12);
                g->wait();
                return QList<LargeFileScanner::Item>{};
            };
        }
        if (holdDuplicates) {
            d.store.duplicateScan = [g = scanGate](qint64, const QStringList&, int, int, const CancellationFlag&,
                                                   const std::function<void(int)>& progress) {
                progress(48);
                g->wait();
                return DuplicateScanner::Result{};
            };
        }
        if (holdListing) {
            d.store.snapshotBackend.list = [g = scanGate] {
                g->wait();
                return SnapshotScanner::Listing{};
            };
        }
        return d;
    }
    // Must run before the thread pool is waited for: a worker still held at a gate would never
    // finish. The deletion gate exists only where a setup made one.
    void openGates()
    {
        scanGate->open();
        transferGate->open();
        if (deletionGate)
            deletionGate->open();
    }
    QTemporaryDir sys;
    QString external;
    std::shared_ptr<FakeMountInfo> mounts = std::make_shared<FakeMountInfo>();
    std::shared_ptr<Gate> scanGate = std::make_shared<Gate>();
    std::shared_ptr<Gate> transferGate = std::make_shared<Gate>();
    QList<LargeFileScanner::Item> items;  // what the large-file scan finds, when set
    bool holdScan = false;
    bool holdDuplicates = false;
    bool holdListing = false;
};

// Gives up after 20 seconds. The miss is counted, but the run goes on, so the picture is still
// saved and shows where the window got stuck.
void wait(const std::function<bool()>& done)
{
    if (!test::settle(done, 20000)) {
        std::fprintf(stderr, "a state the pictures wait for never came\n");
        ++failures;
    }
}

// Real files, listed with the sizes and dates a user's large files would have.
void fillLargeFiles(Shot& s)
{
    s.defaults.set(DeepCleanLargeFilesFlow::minSizeKey, QVariant::fromValue<qlonglong>(10'000'000));
    // The names are chosen to strain the layout: one with 200 letters in a row, Chinese with
    // full-width brackets, right-to-left Hebrew, a line break inside the name, and one without an
    // extension. The smallest, 12,000,000 bytes, is still above the minimum set here.
    const struct {
        QString relative;
        qint64 size;
        int daysOld;
    } files[] = {
        {QStringLiteral("Movies/Holiday 2023/") + QString(200, u'a') + QStringLiteral("-final-cut.mov"), 4'200'000'000,
         410},
        {QString::fromUtf8("Documents/项目资料/年度报告（最终版）.zip"), 1'350'000'000, 95},
        {QString::fromUtf8("Downloads/תמונות מהטיול.iso"), 820'000'000, 31},
        {QStringLiteral("Desktop/two\nlines.psd"), 260'000'000, 12},
        {QStringLiteral("Downloads/installer.pkg"), 96'000'000, 3},
        {QStringLiteral("notes-without-extension"), 12'000'000, 0},
    };
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    for (const auto& f : files) {
        // The file on disk holds a single byte, while the list claims up to 4,200,000,000.
        // Trashing and transferring thus have a real file to move without copying gigabytes.
        const QString path = s.home.writeFile(f.relative, "x");
        s.items.append({path, f.size, f.size, now - std::chrono::days(f.daysOld)});
    }
}

// Nothing is faked here: the real search has to find one group of two files and one of three.
// Sizes and contents differ between the groups, and the names include Chinese and one of 180
// letters.
void fillDuplicates(Shot& s)
{
    s.sparseFile(QStringLiteral("Documents/Report final.pdf"), 24'000'001, 'a');
    s.sparseFile(QStringLiteral("Downloads/Report final (1).pdf"), 24'000'001, 'a');
    s.sparseFile(QString::fromUtf8("Pictures/相册/海边 日落.heic"), 15'000'002, 'b');
    s.sparseFile(QString::fromUtf8("Desktop/海边 日落 副本.heic"), 15'000'002, 'b');
    s.sparseFile(QStringLiteral("Music/") + QString(180, u'm') + QStringLiteral(".heic"), 15'000'002, 'b');
}

void save(DeepCleanView& view, const QString& name)
{
    // Pending events run first, then 200 ms pass so that the window and anything over it are drawn
    // before the screen is read.
    QApplication::processEvents();
    QTest::qWait(200);
    QApplication::processEvents();
    // The screen around the window, so a confirmation over it shows too.
    QScreen* screen = view.screen() ? view.screen() : QGuiApplication::primaryScreen();
    const QRect frame = view.frameGeometry();
    QImage image = screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).toImage();
    // Some platforms give no usable screen picture, which shows as a null image or one of a single
    // colour. The window is then drawn by itself instead.
    if (image.isNull() || test::isOneColour(image))
        image = test::grabbedWindow(view);
    if (!test::writeScreenshot(image, outputFolder, name))
        ++failures;
    // Every control reads against what it is drawn on.
    failures += test::reportControlsBelowContrast(view, name);
}

// Finds the button by the tab's place in allTabs(), so the control has to keep that order. It
// clicks instead of setting the state, so whatever a user's choice starts, such as the snapshot
// listing, starts here too.
void chooseTab(DeepCleanView& v, DeepCleanStore::Tab tab)
{
    if (auto* tabs = v.findChild<SegmentedControl*>("deepclean.tabs"))
        tabs->button(int(DeepCleanStore::allTabs().indexOf(tab)))->click();
    QApplication::processEvents();
}

// Goes through click(), which does nothing on a disabled button, so a picture's steps have to
// bring the window to where the button is enabled.
void press(DeepCleanView& v, const char* name)
{
    if (auto* b = v.findChild<QAbstractButton*>(QLatin1String(name)))
        b->click();
    QApplication::processEvents();
}

// Makes one picture from start to end with a fixture of its own: setup prepares files and flags,
// the window opens, act brings it to the wanted state, then the picture is saved and all is taken
// down. Either function may be empty.
void shoot(const QString& state, const QString& language, ColorScheme scheme, const std::function<void(Shot&)>& setup,
           const std::function<void(Shot&, DeepCleanView&)>& act)
{
    Theme::apply(scheme);
    Shot s;
    // Set before the window is built, so its texts are in this language from the start.
    LanguageStore::shared().setSelectedLanguage(language);
    if (setup)
        setup(s);
    auto view = std::make_unique<DeepCleanView>(s.deps());
    view->move(40, 40);
    view->show();
    if (!QTest::qWaitForWindowExposed(view.get())) {
        std::fprintf(stderr, "%s: the window was never shown\n", qPrintable(state));
        ++failures;
    }
    // A held scan cannot finish before the gates open below, so waiting for it would only run into
    // the time limit.
    if (!s.holdScan)
        wait([&] { return view->store().state().largeFiles.hasScanned; });
    if (act)
        act(s, *view);
    save(*view, test::screenshotName(state, language, scheme == ColorScheme::dark));
    // The gates open after the picture is saved, so it shows the held state, and before the pool
    // is waited for, so the workers can end.
    s.openGates();
    // A confirmation left open is answered with no, so nothing is deleted while the window closes.
    if (auto* box = view->findChild<QMessageBox*>())
        box->reject();
    // The window goes first, then its workers, then the events they queued. The fixture and its
    // files outlive all three, because s is destroyed when the function returns.
    view.reset();
    QThreadPool::globalInstance()->waitForDone();
    QApplication::processEvents();
}

}  // namespace

int main(int argc, char** argv)
{
    // A home of the program's own, where the settings it keeps between pictures stay until it ends.
    test::isolateTestProcess();
    QApplication app(argc, argv);
    // Checked after QApplication is built, since that takes the options meant for Qt out of argc.
    // What remains should be the output folder.
    if (argc < 2) {
        std::fprintf(stderr, "usage: deepclean_screenshots <output folder>\n");
        return 2;
    }
    outputFolder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(outputFolder);
    using Tab = DeepCleanStore::Tab;
    const auto light = ColorScheme::light;
    const auto dark = ColorScheme::dark;

    // Each language gets 24 pictures. With the three dark ones at the end that makes 2 × 24 + 3 =
    // 51.
    for (const QString& lang : {QStringLiteral("en"), QStringLiteral("zh-Hans")}) {
        shoot("01-large-scanning", lang, light, [](Shot& s) { s.holdScan = true; }, {});
        shoot("02-large-empty", lang, light,
              [](Shot& s) {
                  s.defaults.set(DeepCleanLargeFilesFlow::minSizeKey, QVariant::fromValue<qlonglong>(10'000'000));
              },
              {});
        // Like the picture before it this scans a home with no large files, but no minimum size is
        // set here. The two differ only in that setting.
        shoot("03-large-empty-filtered", lang, light, {}, {});
        shoot("04-large-list", lang, light, fillLargeFiles, {});
        // Every second row is chosen: of six files those at 0, 2 and 4, so chosen and unchosen
        // rows stand side by side. The list is copied first, as toggle() changes the state it
        // comes from.
        shoot("05-large-selected", lang, light, fillLargeFiles, [](Shot&, DeepCleanView& v) {
            const auto files = v.store().state().largeFiles.items;
            for (int i = 0; i < files.size(); i += 2)
                v.store().largeFilesFlow().toggle(files[i]);
        });
        shoot("06-trash-confirmation", lang, light, fillLargeFiles, [](Shot&, DeepCleanView& v) {
            v.store().largeFilesFlow().selectAll(true);
            press(v, "deepclean.trash");
            QTest::qWait(150);
        });
        // Calls the flow directly and not the button, so the picture shows the result without the
        // confirmation of the one before.
        shoot("07-large-trashed", lang, light, fillLargeFiles, [](Shot&, DeepCleanView& v) {
            v.store().largeFilesFlow().toggle(v.store().state().largeFiles.items.last());
            v.store().largeFilesFlow().trashSelected();
        });
        // No disk has been chosen, so pressing transfer brings up the error and moves nothing.
        shoot("08-large-no-destination-error", lang, light, fillLargeFiles, [](Shot&, DeepCleanView& v) {
            v.store().largeFilesFlow().toggle(v.store().state().largeFiles.items.first());
            press(v, "deepclean.transfer");
        });
        shoot("09-large-destination-refused", lang, light,
              [](Shot& s) {
                  fillLargeFiles(s);
                  // The saved destination is a folder in the home itself, not on the external
                  // disk. It is in the settings before the window opens, so the refusal shows
                  // without a click.
                  s.defaults.set(DeepCleanTransferFlow::pathKey, s.home.makeDir(QStringLiteral("Backup")));
              },
              {});
        shoot("10-large-transferring", lang, light, fillLargeFiles, [](Shot& s, DeepCleanView& v) {
            // Queues the answer the folder chooser will give, so no real dialog opens. It must be
            // there before the button is pressed.
            s.chooser.answers.push_back(s.external + QStringLiteral("/Old"));
            press(v, "deepclean.chooseDisk");
            v.store().largeFilesFlow().toggle(v.store().state().largeFiles.items.last());
            v.store().largeFilesFlow().toggle(v.store().state().largeFiles.items.at(3));
            press(v, "deepclean.transfer");
            // The transfer has started and is held before a file is moved, so the progress state
            // stays put while the picture is taken.
            wait([&] { return s.transferGate->reached(); });
        });
        shoot("11-large-transferred", lang, light, fillLargeFiles, [](Shot& s, DeepCleanView& v) {
            s.chooser.answers.push_back(s.external);
            press(v, "deepclean.chooseDisk");
            v.store().largeFilesFlow().toggle(v.store().state().largeFiles.items.last());
            // Opened before the transfer starts, so the files pass the gate without stopping and
            // the wait below is for the end.
            s.transferGate->open();
            press(v, "deepclean.transfer");
            wait([&] { return !v.store().state().transfer.isTransferring; });
        });
        shoot("12-dup-before-scan", lang, light, {}, [](Shot&, DeepCleanView& v) { chooseTab(v, Tab::duplicates); });
        shoot(
            "13-dup-scanning", lang, light, [](Shot& s) { s.holdDuplicates = true; },
            [](Shot&, DeepCleanView& v) {
                chooseTab(v, Tab::duplicates);
                press(v, "deepclean.dup.scan");
                // The search is held at its gate, so there is no end to wait for. The short pause
                // lets the reported count of 48 reach the window.
                QTest::qWait(100);
            });
        shoot("14-dup-empty", lang, light, {}, [](Shot&, DeepCleanView& v) {
            chooseTab(v, Tab::duplicates);
            press(v, "deepclean.dup.scan");
            wait([&] { return v.store().state().duplicates.hasScanned; });
        });
        shoot("15-dup-groups-selected", lang, light, fillDuplicates, [](Shot&, DeepCleanView& v) {
            chooseTab(v, Tab::duplicates);
            press(v, "deepclean.dup.scan");
            wait([&] { return v.store().state().duplicates.hasScanned; });
            press(v, "deepclean.dup.selectAllExtra");
        });
        shoot("16-dup-cleaned", lang, light, fillDuplicates, [](Shot&, DeepCleanView& v) {
            chooseTab(v, Tab::duplicates);
            press(v, "deepclean.dup.scan");
            wait([&] { return v.store().state().duplicates.hasScanned; });
            const QStringList extra = v.store().state().duplicates.extraCopyPaths();
            // One of the three extra copies is cleaned, so the other two stay listed under the
            // result banner. Cleaning all of them would lead to the empty page.
            v.store().duplicatesFlow().setSelectedPaths({extra.first()});
            press(v, "deepclean.dup.clean");
        });
        shoot("17-app-data", lang, light, {}, [](Shot&, DeepCleanView& v) {
            chooseTab(v, Tab::appData);
            wait([&] { return v.relocationStore().state().hasLoaded && !v.relocationStore().state().isLoading; });
        });
        shoot(
            "18-snapshots-listing", lang, light, [](Shot& s) { s.holdListing = true; },
            [](Shot&, DeepCleanView& v) { chooseTab(v, Tab::snapshots); });
        // The fixture's tool path has no file behind it unless a setup puts one there, so the
        // listing ends with an error. hasScanned is set all the same.
        shoot("19-snapshots-tool-missing", lang, light, {}, [](Shot&, DeepCleanView& v) {
            chooseTab(v, Tab::snapshots);
            wait([&] { return v.store().state().snapshots.hasScanned; });
        });
        const auto snapshots = [](Shot& s) {
            s.tool = s.snapshotTool({"com.apple.TimeMachine.2024-04-28-081500.local",
                                     "com.apple.TimeMachine.2024-04-29-093000.local",
                                     "com.apple.TimeMachine.2024-05-01-101500.local"});
            // Made during setup, because the dependencies are put together right after it.
            s.deletionGate = std::make_shared<Gate>();
        };
        // Shared by the four pictures below. The first and last of three snapshots are chosen,
        // which leaves an unchosen row between them and select-all unticked.
        const auto listed = [](Shot&, DeepCleanView& v) {
            chooseTab(v, Tab::snapshots);
            wait([&] { return v.store().state().snapshots.hasScanned; });
            v.store().snapshotsFlow().toggle(v.store().state().snapshots.list.first());
            v.store().snapshotsFlow().toggle(v.store().state().snapshots.list.last());
        };
        shoot("20-snapshots-selected", lang, light, snapshots, listed);
        shoot("21-snapshot-confirmation", lang, light, snapshots, [&](Shot& s, DeepCleanView& v) {
            listed(s, v);
            press(v, "snapshot.delete");
            QTest::qWait(150);
        });
        shoot("22-snapshots-deleting", lang, light, snapshots, [&](Shot& s, DeepCleanView& v) {
            listed(s, v);
            // Skips the question and starts the deletion at once. The wait ends when the worker
            // stands at the gate, so the picture shows it in progress.
            v.store().snapshotsFlow().deleteSelected();
            wait([&] { return s.deletionGate->reached(); });
        });
        shoot("23-snapshots-deleted", lang, light, snapshots, [&](Shot& s, DeepCleanView& v) {
            listed(s, v);
            // With the gate opened beforehand the deletion runs through, and the picture shows its
            // result.
            s.deletionGate->open();
            v.store().snapshotsFlow().deleteSelected();
            wait([&] { return !v.store().state().snapshots.isDeleting; });
        });
        // The smallest window, with the busiest bar: a banner, the disk row and a selection.
        shoot("24-large-minimum-size", lang, light, fillLargeFiles, [](Shot&, DeepCleanView& v) {
            v.resize(v.minimumSize());
            v.store().largeFilesFlow().selectAll(true);
            // No disk is chosen, so the press adds the error banner that makes the bar as full as
            // it gets.
            press(v, "deepclean.transfer");
        });
    }
    // The dark pictures reuse the numbers of light ones; the scheme is passed on to the file name.
    // This one also has a selected row and the error banner, which the light one of that number
    // lacks.
    shoot("04-large-list", "en", dark, fillLargeFiles, [](Shot&, DeepCleanView& v) {
        v.store().largeFilesFlow().toggle(v.store().state().largeFiles.items.first());
        press(v, "deepclean.transfer");
    });
    shoot("15-dup-groups-selected", "en", dark, fillDuplicates, [](Shot&, DeepCleanView& v) {
        chooseTab(v, Tab::duplicates);
        press(v, "deepclean.dup.scan");
        wait([&] { return v.store().state().duplicates.hasScanned; });
        press(v, "deepclean.dup.selectAllExtra");
    });
    shoot("19-snapshots-tool-missing", "zh-Hans", dark, {}, [](Shot&, DeepCleanView& v) {
        chooseTab(v, Tab::snapshots);
        wait([&] { return v.store().state().snapshots.hasScanned; });
    });
    // 0 means every picture was saved, every awaited state came and no control was reported for
    // contrast. 1 means at least one of these failed, and 2, above, a missing argument.
    return failures == 0 ? 0 : 1;
}

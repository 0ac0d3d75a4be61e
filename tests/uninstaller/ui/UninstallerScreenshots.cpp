// Opens the uninstaller window on fixture apps and saves a picture of every state a user sees.
#include "support/CheckIndicator.h"
#include "support/Screenshots.h"
#include "support/TestProcess.h"
#include "UninstallerUiFixture.h"
#include "uninstaller/UninstallTestSupport.h"

#include "core/ui/LazyColumn.h"
#include "core/ui/Theme.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <cstdio>

using namespace tarnwick;
using namespace tarnwick::test;
using Phase = UninstallStore::Phase;

namespace {

// Set once in main, before the first picture, and read by save().
QString outputFolder;
// Counts pictures that could not be written and controls with too little contrast. The program
// goes on after either, and main turns the count into its exit code.
int failures = 0;

// A cleaner that waits, so the working screen stays up.
struct WaitingCleaner final : UninstallCleaner {
    // The scene keeps a copy of this pointer and opens the gate later, after the picture is taken.
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    CleanResult clean(const QList<ScanEngine::MatchedFile>& files, const QString&) override { return pass(files); }
    CleanResult trashViaHelper(const QList<ScanEngine::MatchedFile>& files, HelperClient&) override
    {
        return pass(files);
    }
    // Both ways of cleaning end here, so the run waits whichever one the store takes. Afterwards
    // all files count as cleaned and none as failed.
    CleanResult pass(const QList<ScanEngine::MatchedFile>& files)
    {
        gate->wait();
        CleanResult r;
        r.cleanedCount = int(files.size());
        return r;
    }
};

// Draws a rounded square with an 8 pixel clear margin on a 128 pixel canvas and sets the letter in
// its middle, so each app can be told apart in the pictures.
QByteArray iconPng(const QColor& colour, const QString& letter)
{
    QImage image(128, 128, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        // The painter ends with this block, before the image is saved. An image should not be read
        // while a painter is still active on it.
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(colour);
        p.setPen(Qt::NoPen);
        p.drawRoundedRect(QRectF(8, 8, 112, 112), 26, 26);
        p.setPen(Qt::white);
        QFont f = p.font();
        f.setPixelSize(64);
        f.setBold(true);
        p.setFont(f);
        p.drawText(image.rect(), Qt::AlignCenter, letter);
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// One window with its fixture home, filled by the constructor. A scene changes the fixture first
// and then calls open() or measured(), because the window takes its options when it is built. The
// view is declared after the fixture, so it is destroyed before the fakes and folders it works on.
struct Scene {
    UninstallerUiFixture f;
    std::unique_ptr<UninstallerView> view;
    QString editor;
    std::shared_ptr<FakeRunningApps> running = std::make_shared<FakeRunningApps>();

    explicit Scene(const QString& language) : f(language)
    {
        f.runningApps = running;
        // The rows cover the cases a list has to cope with: an empty version, a name too long for
        // its row, a Chinese name, and a colour left invalid, which means no icon file and so the
        // generic icon.
        const struct {
            const char* name;
            const char* id;
            const char* version;
            QColor colour;
        } apps[] = {
            {"Editor", "com.example.editor", "2.4.1", QColor(0x3b82f6)},
            {"Photo Studio", "com.example.photos", "12.0", QColor(0xef4444)},
            {"Notes", "com.example.notes", "", QColor(0xf59e0b)},
            {"Terminal Plus", "com.example.terminal", "3.1", QColor(0x10b981)},
            {"Music Player With A Very Long Name That Does Not Fit On One Line At All", "com.example.music", "1.0",
             QColor(0x8b5cf6)},
            {"笔记本", "com.example.notebook", "5.2", QColor(0xec4899)},
            {"Old Tool", "com.example.old", "0.9", QColor()},
        };
        for (const auto& a : apps) {
            QVariantMap extra;
            if (a.colour.isValid())
                extra.insert("CFBundleIconFile", "icon.png");
            const QString path = f.addApp(QString::fromUtf8(a.name), a.id, a.version, extra);
            if (a.colour.isValid())
                writeFixtureFile(path + "/Contents/Resources/icon.png",
                                 iconPng(a.colour, QString::fromUtf8(a.name).left(1)));
            if (QLatin1String(a.id) == QLatin1String("com.example.editor"))
                editor = path;
        }
        // The editor's cache folder comes to 4,800,000 bytes: 3,500,000 in cache.db and 1,300,000
        // in thumbs, which holds two files so that part of it can be chosen.
        f.home.writeFile("Library/Caches/com.example.editor/cache.db", QByteArray(3'500'000, 'c'));
        f.home.writeFile("Library/Caches/com.example.editor/thumbs/a.png", QByteArray(900'000, 't'));
        f.home.writeFile("Library/Caches/com.example.editor/thumbs/b.png", QByteArray(400'000, 't'));
        f.home.writeFile("Library/Application Support/Editor/state.json", QByteArray(80'000, 's'));
        f.home.writeFile("Library/Preferences/com.example.editor.plist", QByteArray(2'000, 'p'));
        f.home.writeFile("Library/Group Containers/ABCDE12345.com.example.editor/shared.db", QByteArray(120'000, 'g'));
        f.home.writeFile("Library/Caches/com.example.photos/big.bin", QByteArray(12'000'000, 'b'));
        // The same app's data in the Linux desktop's folders, whose sections go by the desktop's names.
        f.home.writeFile(".config/com.example.editor/settings.ini", QByteArray(3'000, 'i'));
        f.home.writeFile(".local/share/com.example.editor/library.db", QByteArray(260'000, 'l'));
        f.home.writeFile(".local/state/com.example.editor/history", QByteArray(9'000, 'h'));
        writeFixtureFile(f.systemRoot + "/Library/Application Support/Editor/plugin.bin", QByteArray(50'000, 'x'));
        // Shown as a folder Full Disk Access would let the scan read, and items only root may move.
        f.adjustFootprint = [system = f.systemRoot](AppFootprint& footprint) {
            // Goes by path: entries under the fixture's system root are marked as needing an
            // administrator, those in its home are left as the scan made them.
            for (FootprintEntry& e : footprint.entries)
                if (e.path.startsWith(system))
                    e.needsAdmin = true;
        };
        // Gives each app a different age by the length of its id. "com.example.editor" has 18
        // characters, so it was last used 54,000 seconds or 15 hours ago. Old Tool gets no date,
        // to show a row without one.
        f.adjustApps = [](QList<Record>& records) {
            for (Record& r : records)
                if (r.bundleID != QLatin1String("com.example.old"))
                    r.lastUsedAt = QDateTime::currentDateTime().addSecs(r.bundleID.size() * -3000);
        };
        // The paths point into the editor's bundle, so the list can show this one app as running.
        running->apps = {RunningApp{4242, "com.example.editor", "Editor", editor, editor + "/Contents/MacOS/Editor"}};
    }

    // Returns without waiting for the store. Scenes that hold a gate closed use this, since their
    // store does not become idle.
    void open()
    {
        UninstallerView::Options options = f.options();
        if (adjustOptions)
            adjustOptions(options);
        view = std::make_unique<UninstallerView>([] {}, options);
        view->move(40, 40);
        view->show();
        settle();
    }
    // Empty unless a scene sets it, which has to happen before open(), where it gets the last word
    // on the options.
    std::function<void(UninstallerView::Options&)> adjustOptions;
    // For scenes that start from a finished list. It must not be used with a closed inventory or
    // scan gate, as the store would stay busy and the wait would run to its limit.
    void measured()
    {
        open();
        waitUntil([&] { return view->store().isIdle() && !view->store().state().isLoadingApps; });
        settle();
    }
    // Needs a loaded list, so measured() comes first. It returns once the footprint is on screen.
    void openEditor()
    {
        for (const auto& app : view->store().state().apps)
            if (app.bundleID == QLatin1String("com.example.editor"))
                view->store().selectApp(app);
        waitUntil([&] { return view->store().state().phase == Phase::footprint; });
        settle();
    }
};

void save(Scene& scene, const QString& state, const QString& language, bool dark)
{
    // Gives timed changes in the window a moment to finish before it is grabbed.
    QTest::qWait(150);
    settle();
    UninstallerView& view = *scene.view;
    // Window-modal alerts lie over the window on the screen, so the grab holds them too; without a window
    // manager they have no frame, so one is drawn where they are.
    QImage image = grabbedWindow(view);
    for (const char* name : {"uninstall.confirm.dialog", "uninstall.helper.dialog"}) {
        if (auto* box = view.findChild<QMessageBox*>(name); box && box->isVisible()) {
            QPainter p(&image);
            // Both positions are on the screen, so their difference is the place in the picture: a
            // window at (40, 40) and a box at (140, 100) give (100, 60).
            const QRect at(box->geometry().topLeft() - view.geometry().topLeft(), box->size());
            p.setPen(QPen(QColor(0, 0, 0, 90), 1));
            // Puts the line just outside the box. For a box 300 wide at x = 100, whose pixels run
            // from 100 to 399, the sides are drawn at 99 and 400.
            p.drawRect(at.adjusted(-1, -1, 0, 0));
        }
    }
    if (!writeScreenshot(image, outputFolder, screenshotName(state, language, dark)))
        ++failures;
    // Every control reads against what it is drawn on.
    failures += reportControlsBelowContrast(view, screenshotName(state, language, dark));
}

// Takes one picture from start to end. The theme comes first, so the widgets are made in its
// colours, then setUp brings the window to its state and save() grabs it. Each picture has a scene
// of its own, so nothing done for one shows in the next.
void shoot(const QString& state, const QString& language, bool dark, const std::function<void(Scene&)>& setUp)
{
    Theme::apply(dark ? ColorScheme::dark : ColorScheme::light);
    Scene scene(language);
    setUp(scene);
    save(scene, state, language, dark);
    // Let every gate go so nothing waits past the scene.
    for (const auto& gate : {scene.f.inventoryGate, scene.f.scanGate, scene.f.listGate})
        if (gate)
            gate->open = true;
    // Waits for the released work to end before the scene is destroyed. A scene that never opened
    // its window has nothing to wait for.
    waitUntil([&] { return !scene.view || scene.view->store().isIdle(); });
}

// Runs a whole uninstall and stops at its result. The keys "<caches>" and "<prefs>" stand for
// kinds of entries, because the paths are known only after the scan; they are turned into paths
// below. helperRequired is the number of application support entries that fail for want of the
// helper.
void runResult(Scene& s, QMap<QString, QString> failing, bool withBundle, int helperRequired = 0)
{
    auto cleaner = std::make_shared<FakeCleaner>();
    s.f.cleaner = cleaner;
    // The editor counts as running in a new scene. It is taken off the list before the window
    // opens, so the uninstall meets an app that is not running.
    s.running->apps.clear();
    s.measured();
    s.openEditor();
    UninstallStore& store = s.view->store();
    QList<FootprintEntry> entries = store.state().footprint->entries;
    // Fetched in the language of the scene, so this reason reads like the rest of the window.
    const QString helperText = UninstallerView::text("clean.error.helperRequired");
    for (const FootprintEntry& e : entries) {
        if (e.kind == FootprintKind::caches && failing.contains(QStringLiteral("<caches>")))
            cleaner->failing.insert(e.path, failing.value(QStringLiteral("<caches>")));
        if (e.kind == FootprintKind::preferences && failing.contains(QStringLiteral("<prefs>")))
            cleaner->failing.insert(e.path, failing.value(QStringLiteral("<prefs>")));
        // Counts down only on application support entries, since the kind is tested first.
        // Starting from 1, the first such entry fails and leaves 0, and a second one is let
        // through. Starting from 0, none fails.
        if (e.kind == FootprintKind::appSupport && helperRequired-- > 0)
            cleaner->failing.insert(e.path, helperText);
    }
    // Takes the app itself out of the selection and leaves its data chosen, for the results where
    // the app stays.
    if (!withBundle) {
        FootprintSelection sel = store.state().selection;
        sel.paths.remove(s.editor);
        store.setSelection(sel);
    }
    // The store learns of the enabled helper only by asking again. Confirming waits until it
    // counts as ready, since the footprint holds entries that need an administrator.
    s.f.services->current = HelperServiceStatus::enabled;
    store.refreshPermissions();
    waitUntil([&] { return store.state().helperReady; });
    // Called on the store directly, so no dialog has to be answered and none lies over the result.
    store.confirmUninstall();
    waitUntil([&] { return store.state().phase == Phase::done; });
    settle();
}

}  // namespace

// Takes 20 pictures in each of two languages, with the list and the footprint banners both light
// and dark. The exit code is 2 without an output folder, 1 if a picture or a contrast check
// failed, and 0 otherwise.
int main(int argc, char** argv)
{
    // A home of the program's own, where the settings it keeps between pictures stay until it ends.
    test::isolateTestProcess();
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: uninstaller_screenshots <output folder>\n");
        return 2;
    }
    outputFolder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(outputFolder);

    for (const QString& language : {QStringLiteral("en"), QStringLiteral("zh-Hans")}) {
        shoot("01-loading", language, false, [](Scene& s) {
            // The inventory stays held, so the window keeps its loading screen. That is why open()
            // is used here.
            s.f.inventoryGate = std::make_shared<Gate>();
            s.f.fdaGranted = false;
            s.open();
        });
        shoot("02-measuring", language, false, [](Scene& s) {
            // The apps are listed while their sizes are held back, so the wait is for a filled
            // list and not for an idle store.
            s.f.scanGate = std::make_shared<Gate>();
            s.f.fdaGranted = false;
            s.open();
            waitUntil([&] { return !s.view->store().state().apps.isEmpty(); });
        });
        for (const bool dark : {false, true})
            shoot("03-list-hint-running", language, dark, [](Scene& s) {
                s.f.fdaGranted = false;
                s.measured();
            });
        shoot("04-empty-search", language, false, [](Scene& s) {
            s.measured();
            // None of the app names contains "zzz", which leaves the list empty although apps were
            // found.
            QTest::keyClicks(s.view->findChild<QLineEdit*>("uninstall.search"), "zzz");
        });
        shoot("04-no-apps", language, false, [](Scene& s) {
            // An empty listing from a package manager that did not answer, which is a different
            // case from a search without hits.
            s.adjustOptions = [](UninstallerView::Options& o) {
                o.store.inventory = [](const QString&) {
                    return AppInventory::Listing({}, AppInventory::Report{.packageManagerAnswered = false});
                };
            };
            s.measured();
        });
        shoot("05-scanning", language, false, [](Scene& s) {
            // The same closed gate as for the measuring picture, but now an app is chosen, so its
            // own scan is what waits.
            s.f.scanGate = std::make_shared<Gate>();
            s.open();
            waitUntil([&] { return !s.view->store().state().apps.isEmpty(); });
            s.view->store().selectApp(s.view->store().state().apps.value(0));
        });
        for (const bool dark : {false, true})
            shoot("06-footprint-banners", language, dark, [](Scene& s) {
                s.f.fdaGranted = false;
                // Keeps the hook the scene came with and calls it first. Replacing it outright
                // would lose the marks on the entries that need an administrator.
                auto adjust = s.f.adjustFootprint;
                s.f.adjustFootprint = [adjust](AppFootprint& f) {
                    adjust(f);
                    f.restrictedKinds = {FootprintKind::containers, FootprintKind::groupContainers};
                };
                s.measured();
                s.openEditor();
            });
        shoot("07-expanded-partial", language, false, [](Scene& s) {
            s.measured();
            s.openEditor();
            UninstallStore& store = s.view->store();
            const QString caches = s.f.home.path("Library/Caches/com.example.editor");
            store.toggleExpansion(store.state().entryIndex.value(caches));
            // The folder's children have to be loaded before thumbs can be looked up and opened in
            // turn, so each level is waited for.
            waitUntil([&] { return store.state().loadingPaths.isEmpty(); });
            store.toggleExpansion(store.state().entryIndex.value(caches + "/thumbs"));
            waitUntil([&] { return store.state().loadingPaths.isEmpty(); });
            FootprintSelection sel = store.state().selection;
            // Switches one of the two files in thumbs, so that folder and the one above it are
            // partly chosen.
            sel.toggle(caches + "/thumbs/b.png", store.state().childrenCache);
            store.setSelection(sel);
            settle();
        });
        shoot("08-loading-items", language, false, [](Scene& s) {
            // Holds the listing of children, so the opened folder stays in its loading state.
            // Nothing waits for it here.
            s.f.listGate = std::make_shared<Gate>();
            s.measured();
            s.openEditor();
            UninstallStore& store = s.view->store();
            store.toggleExpansion(store.state().entryIndex.value(s.f.home.path("Library/Caches/com.example.editor")));
        });
        shoot("09-incomplete", language, false, [](Scene& s) {
            s.f.scanGate = std::make_shared<Gate>();
            // The gate stays closed and the scan is given 30 ms, so it runs out of time and the
            // footprint appears marked as incomplete.
            s.f.scanTimeout = std::chrono::milliseconds(30);
            s.open();
            waitUntil([&] { return !s.view->store().state().apps.isEmpty(); });
            s.view->store().selectApp(s.view->store().state().apps.value(0));
            waitUntil([&] { return s.view->store().state().phase == Phase::footprint; });
        });
        shoot("10-footprint-empty", language, false, [](Scene& s) {
            s.f.adjustFootprint = [](AppFootprint& f) { f.entries.clear(); };
            s.measured();
            s.openEditor();
        });
        shoot("11-confirm-alert", language, false, [](Scene& s) {
            // With the helper enabled, the same click that leads to the helper's alert in the next
            // picture opens the confirmation.
            s.f.services->current = HelperServiceStatus::enabled;
            s.measured();
            s.openEditor();
            s.view->findChild<QAbstractButton*>("uninstall.execute")->click();
        });
        shoot("12-helper-alert", language, false, [](Scene& s) {
            s.measured();
            s.openEditor();
            s.view->findChild<QAbstractButton*>("uninstall.execute")->click();
        });
        shoot("13-working", language, false, [](Scene& s) {
            auto cleaner = std::make_shared<WaitingCleaner>();
            s.f.cleaner = cleaner;
            s.f.services->current = HelperServiceStatus::enabled;
            s.measured();
            s.openEditor();
            s.view->store().confirmUninstall();
            waitUntil([&] { return s.view->store().state().phase == Phase::uninstalling; });
            // The cleaner's gate is not among those shoot() opens, so a timer does it. 400 ms is
            // later than the 150 ms save() waits before its grab, and the copied pointer keeps the
            // gate alive until then.
            QTimer::singleShot(400, [gate = cleaner->gate] { gate->open = true; });
        });
        shoot("14-done-removed", language, false, [](Scene& s) { runResult(s, {}, true); });
        shoot("15-done-leftovers", language, false, [](Scene& s) { runResult(s, {}, false); });
        // The app goes, but three entries stay for three different reasons: caches, preferences,
        // and one application support folder that needs the helper.
        shoot("16-done-partial", language, false, [](Scene& s) {
            runResult(s, {{"<caches>", "Operation not permitted"}, {"<prefs>", "The file changed since the scan"}},
                      true, 1);
        });
        // The same two failures with the app left out of the selection, so the result cannot
        // report it as removed.
        shoot("17-done-failed", language, false, [](Scene& s) {
            runResult(s, {{"<caches>", "Operation not permitted"}, {"<prefs>", "The file changed since the scan"}},
                      false);
        });
    }
    return failures ? 1 : 0;
}

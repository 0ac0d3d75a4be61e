// Saves pictures of the cleanup cycle's screens in each language and appearance into the folder given.
#include "ScreensFixture.h"
#include "core/ui/Theme.h"
#include "screens/CleaningView.h"
#include "screens/DoneView.h"
#include "screens/HomeView.h"
#include "screens/ScanView.h"
#include "support/CheckIndicator.h"
#include "support/Screenshots.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPromise>
#include <QTest>

#include <cstdio>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Typed as qint64 so that products such as 500 * GB, which is 500,000,000,000, are computed in 64
// bits; a plain int would overflow from 3 * GB on.
constexpr qint64 GB = 1000000000;

// Borrows the test fixture for its stores, fake disk and languages, but runs outside the test
// runner: main creates one object, calls SetUp by hand and reuses it for every language and
// appearance. Whatever a method writes to the fixture is therefore still there on the next pass,
// so each method has to set the values it depends on.
class Shots : public ScreensFixture {
public:
    // The test base class leaves this pure virtual; without the empty body the class could not be
    // instantiated in main.
    void TestBody() override {}

    QString folder;
    // Main sets this together with the language of the fixture. It goes into the file names and
    // picks the sample texts below, where anything but "en" gets the Chinese one.
    QString language;
    bool dark = false;
    // Adds up pictures that could not be written, the counts from the contrast check and a missing
    // confirmation. Nothing stops at a failure, so one run reports all of them.
    int failures = 0;

    CleanupRuleSet rules() const
    {
        RuleItem mail = applying(item("mail", {action("mail.caches")}, true, PermissionTier::fda));
        RuleItem logs = applying(item("logs", {action("logs.a")}));
        RuleItem caches = applying(item("caches", {action("caches.a")}));
        RuleItem xcode = applying(item("xcode", {action("xcode.a")}));
        CleanupRuleSet set = rulesOf({category("system", 1, {logs, caches}), category("app", 2, {mail}),
                                      category("browser", 3, {}), category("dev", 4, {xcode})});
        // The indexes follow the order of the list passed to rulesOf above, so a category inserted
        // there shifts these titles onto the wrong entries. A key added here also needs a text in
        // both tables below.
        set.categories[0].titleKey = "cat.system";
        set.categories[1].titleKey = "cat.app";
        set.categories[2].titleKey = "cat.browser";
        set.categories[3].titleKey = "cat.dev";
        set.i18n["en"] = {{"cat.system", "System junk"},
                          {"cat.app", "App caches"},
                          {"cat.browser", "Browsers"},
                          {"cat.dev", "Developer tools"},
                          {"logs.title", "System logs"}};
        set.i18n["zh-Hans"] = {{"cat.system", "系统垃圾"},
                               {"cat.app", "应用缓存"},
                               {"cat.browser", "浏览器"},
                               {"cat.dev", "开发工具"},
                               {"logs.title", "系统日志"}};
        return set;
    }

    // Shows the window at a fixed size, saves its picture and then checks the contrast of the same
    // window. The state name must be unique within a pass, since it is all that tells apart the
    // files of one language and appearance.
    void capture(QWidget& window, const QString& state)
    {
        window.resize(900, 720);
        window.show();
        QApplication::setActiveWindow(&window);
        // Runs the event loop so that showing, layout and painting are handled before the window
        // is grabbed.
        QTest::qWait(150);
        if (!writeScreenshot(grabbedWindow(window), folder, screenshotName(state, language, dark)))
            ++failures;
        // Every control reads against what it is drawn on.
        failures += reportControlsBelowContrast(window, screenshotName(state, language, dark));
    }

    void homeScreens()
    {
        {
            disk = DiskSpace::Snapshot{100 * GB, 150 * GB, 500 * GB};
            standard->set(HomeView::hasCompletedFirstCleanKey, true);
            auto store = makeStore(rules(), {}, DistributionChannel::direct, false);
            // Declared ahead of the view because the callback below holds a reference to it;
            // locals are destroyed in reverse, so the view goes first.
            QPromise<SystemCategories> categories;
            HomeDependencies d;
            d.languages = languages.get();
            d.promotions = promotions.get();
            d.defaults = standard.get();
            d.homeFolder = [this] { return home.home(); };
            d.diskSnapshot = [this](const QString&) { return disk; };
            d.volumeName = [](const QString&) { return QStringLiteral("Data"); };
            // The promise is finished before its future is handed out, so the view receives a
            // result that is already there and no worker thread is involved.
            d.loadCategories = [&categories] {
                categories.start();
                categories.addResult(SystemCategories{30 * GB, 5 * GB, 15 * GB});
                categories.finish();
                return categories.future();
            };
            HomeView view(*store, d);
            capture(view, "home-full");
        }
        disk.reset();
        // The block above set this flag to true in the same defaults object, so it has to be
        // turned back for the minimal screen.
        standard->set(HomeView::hasCompletedFirstCleanKey, false);
        auto store = makeStore(rulesOf({}), {}, DistributionChannel::direct, true);
        HomeDependencies d;
        d.languages = languages.get();
        d.diskSnapshot = [](const QString&) { return std::optional<DiskSpace::Snapshot>(); };
        d.loadCategories = [] { return QtFuture::makeReadyFuture(SystemCategories{}); };
        HomeView view(*store, d);
        capture(view, "home-minimal");
    }

    void scanning()
    {
        auto store = makeStore(rules());
        // Only the state is put into the scanning phase; no scan runs, so the counters stay
        // exactly where the steps below put them.
        edit(*store, [&](CleanupState& next) { next.phase = CleanupStore::Phase::scanning; });
        const QString title =
            language == "en" ? QStringLiteral("Caches of a very long application name that goes on "
                                              "and on beyond any sensible width for one line")
                             : QStringLiteral("一个名字非常非常长的应用程序的缓存文件夹，长到一行放不下为止，还在继续");
        // The first value is a percentage of 120 items: 50 gives 50 * 120 / 100 = 60 completed,
        // 100 gives 120. Step 0 is special, with a total of zero and no item title, to picture the
        // screen before anything is counted.
        const std::pair<int, const char*> steps[] = {{0, "scan-0"}, {50, "scan-50"}, {100, "scan-100"}};
        for (const auto& [done, state] : steps) {
            edit(*store, [&](CleanupState& next) {
                next.scanTotalCount = done == 0 ? 0 : 120;
                next.scanCompletedCount = done == 0 ? 0 : done * 120 / 100;
                next.scanningItemTitle = done == 0 ? QString() : title;
            });
            QDateTime start = QDateTime::currentDateTimeUtc();
            ScanDependencies d;
            d.languages = languages.get();
            d.reduceMotion = true;
            int calls = 0;
            // A fake clock: the first call returns the start and every later one 42 seconds after
            // it, so a time measured from that first call does not depend on how fast the program
            // runs.
            d.now = [&] { return start.addSecs(calls++ == 0 ? 0 : 42); };
            ScanView view(*store, d);
            view.tick();
            capture(view, state);
        }
    }

    void cleaning()
    {
        RuleItem logs = applying(item("logs", {action("logs.a")}));
        auto store = makeStore(rulesOf({category("c", 0, {logs})}));
        edit(*store, [&](CleanupState& next) {
            // The parentheses matter: they make 450 entries of 3,400,000 bytes, 1.53 GB in all,
            // while braces would make a list of just two numbers.
            next.results = {resultOf("logs.a", "logs", QList<qint64>(450, 3400000))};
            next.checked = {"logs.a"};
        });
        {
            // Taken before any file total is set, so this is the busy screen without the progress
            // figures that the next edit supplies.
            CleaningView view(*store, CleaningDependencies{languages.get()});
            capture(view, "cleaning-busy");
        }
        edit(*store, [&](CleanupState& next) {
            next.cleanTotalFiles = 450;
            next.cleanCompletedFiles = 200;
            next.cleaningIncludesSystem = true;
        });
        CleaningView view(*store, CleaningDependencies{languages.get()});
        capture(view, "cleaning-200-of-450");
    }

    void done()
    {
        RuleItem logs = applying(item("logs", {action("logs.a")}));
        RuleItem xcode = applying(item("xcode", {action("xcode.a")}));
        CleanupRuleSet set = rulesOf({category("system", 1, {logs}), category("dev", 2, {xcode})});
        set.categories[0].titleKey = "cat.system";
        set.categories[1].titleKey = "cat.dev";
        set.i18n["en"] = {{"cat.system", "System junk"}, {"cat.dev", "Developer tools"}};
        set.i18n["zh-Hans"] = {{"cat.system", "系统垃圾"}, {"cat.dev", "开发工具"}};
        auto store = makeStore(set);
        edit(*store, [&](CleanupState& next) {
            // These sizes are the source of the figures in reset: 1.2 + 0.3 GB of logs and 2.4 GB
            // for xcode make three files and 3.9 GB.
            next.results = {resultOf("logs.a", "logs", {1200000000, 300000000}),
                            resultOf("xcode.a", "xcode", {2400000000})};
            next.checked = {"logs.a", "xcode.a"};
        });
        DoneDependencies d;
        d.languages = languages.get();
        d.launcher = &launcher;
        // Restores the baseline, a complete clean whose 3.9 GB all wait in the Trash. The edits
        // below change only what differs from it or from the picture before, so a field newly
        // changed there must also be restored here, or it leaks into later pictures.
        const auto reset = [&] {
            edit(*store, [&](CleanupState& next) {
                next.lastClean.cleanFailures = {};
                next.lastClean.cleanCancelled = false;
                next.emptyingTrash = false;
                next.trashEmptiedBytes = 0;
                next.freeBytesAfterClean = 80 * GB;
                next.lastClean.trashedBytes = next.lastClean.movedToTrashBytes = 3900000000;
                next.lastClean.inTrash = {{1, 1, 3900000000}};
                next.lastClean.emptiedBytes = 0;
                next.lastClean.freedBytesByCategory = {{"system", 1500000000}, {"dev", 2400000000}};
                next.lastClean.cleanedCount = 3;
                next.totalCleanedBytes = 12 * GB;
                next.purgeableAfterClean = 0;
            });
        };
        reset();
        {
            DoneView view(*store, d);
            capture(view, "done-in-trash");
        }
        edit(*store, [&](CleanupState& next) { next.emptyingTrash = true; });
        {
            DoneView view(*store, d);
            capture(view, "done-emptying");
        }
        // Moves all figures together as emptying would: nothing is left in the Trash, 3.9 GB count
        // as emptied and free space rises from 80 to 83.9 GB.
        edit(*store, [&](CleanupState& next) {
            next.emptyingTrash = false;
            next.freeBytesAfterClean = 80 * GB + 3900000000;
            next.lastClean.inTrash.clear();
            next.trashEmptiedBytes = next.lastClean.emptiedBytes = 3900000000;
        });
        {
            DoneView view(*store, d);
            // Only the pictured view is built with promotions; the pointer is cleared again so
            // that the later endings are built without them.
            d.promotions = promotions.get();
            DoneView withCard(*store, d);
            d.promotions = nullptr;
            capture(withCard, "done-emptied");
        }
        reset();
        QHash<QString, QString> failed;
        // Three awkward rows: a path far too long for one line, a reason with a line break, and a
        // name with a right-to-left override, which drawn raw would make "txt.exe" read as
        // "exe.txt".
        failed.insert(home.home() + "/Library/Caches/com.example.Editor/blob-cache/" + QString(180, u'x'),
                      language == "en" ? "The file is in use by another program." : "文件正被其他程序使用。");
        failed.insert("/fixture/logs.a/1",
                      language == "en" ? "Permission denied\nsecond line of the reason" : "权限不足\n原因的第二行");
        failed.insert(home.home() + "/Library/Logs/evil\u202Etxt.exe", "busy");
        edit(*store, [&](CleanupState& next) {
            next.lastClean.cleanFailures = failed;
            // The logs drop from 1.5 GB to 1.2 GB, leaving out the 300 MB file that is listed as
            // failed.
            next.lastClean.freedBytesByCategory["system"] = 1200000000;
        });
        {
            DoneView view(*store, d);
            capture(view, "done-partial-open");
            // The list starts open, so one click folds it. The folded state is saved directly,
            // without the resize and the contrast check that capture would repeat.
            child<QAbstractButton>(view, "done.failures")->click();
            QTest::qWait(50);
            if (!writeScreenshot(grabbedWindow(view), folder, screenshotName("done-partial-closed", language, dark)))
                ++failures;
        }
        // There is deliberately no reset before this edit: the failures of the partial ending
        // stay, and with a cleaned count of zero they turn it into the ending where nothing could
        // be cleaned.
        edit(*store, [&](CleanupState& next) {
            next.lastClean.cleanedCount = 0;
            next.lastClean.trashedBytes = 0;
            next.lastClean.inTrash.clear();
            next.lastClean.freedBytesByCategory.clear();
            next.totalCleanedBytes = 0;
            next.purgeableAfterClean = 2 * GB;
        });
        {
            DoneView view(*store, d);
            capture(view, "done-failed");
        }
        // Clears the failures as well; if they stayed, the title would say partly complete instead
        // of stopped.
        reset();
        edit(*store, [&](CleanupState& next) {
            next.lastClean.trashedBytes = 1200000000;
            next.lastClean.inTrash = {{1, 1, 1200000000}};
            next.lastClean.cleanCancelled = true;
        });
        {
            DoneView view(*store, d);
            capture(view, "done-cancelled");
        }
        reset();
        DoneView view(*store, d);
        capture(view, "done-confirm-under");
        // The click opens the confirmation over the page just captured, and the wait lets it be
        // drawn before it is grabbed.
        child<QAbstractButton>(view, "done.emptyTrash")->click();
        QTest::qWait(150);
        if (QMessageBox* box = view.confirmation()) {
            if (!writeScreenshot(grabbedWindow(*box), folder, screenshotName("done-confirmation", language, dark)))
                ++failures;
            // Closes the box by its cancelling path, so no emptying starts on the store.
            box->reject();
        } else {
            std::fprintf(stderr, "no confirmation shown\n");
            ++failures;
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    // Has to exist before the fixture is set up and the first widget is created, as Qt widgets
    // cannot be made without it.
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: cycle_screenshots <folder>\n");
        return 2;
    }
    Shots shots;
    shots.SetUp();
    shots.folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(shots.folder);
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("zh-Hans")}) {
        for (const bool dark : {false, true}) {
            // Appearance and language are set before the screens are built, and the matching
            // fields keep the file names in step with them. Two languages times two appearances
            // give four passes.
            Theme::apply(dark ? ColorScheme::dark : ColorScheme::light);
            shots.languages->setSelectedLanguage(language);
            shots.language = language;
            shots.dark = dark;
            shots.homeScreens();
            shots.scanning();
            shots.cleaning();
            shots.done();
        }
    }
    // The count is reduced to 0 or 1 because many systems keep only the low eight bits of an exit
    // status, where 256 failures would read as success. Status 2 is kept for a missing folder
    // argument.
    return shots.failures == 0 ? 0 : 1;
}

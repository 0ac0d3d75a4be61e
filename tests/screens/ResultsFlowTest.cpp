#include "ResultsFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPromise>
#include <QStandardPaths>

#include <sys/stat.h>

#include "rules/RuleStore.h"
#include "screens/CleaningView.h"
#include "screens/CycleLabels.h"
#include "screens/CleanupReviewSheet.h"
#include "screens/ContentView.h"
#include "screens/DoneView.h"
#include "screens/HomeView.h"
#include "screens/ScanView.h"
#include "support/TrashCli.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

bool exists(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// The whole cycle through the main window: the baseline rule set over a fixture home, the store's own scan
// and clean with the real Recycler, and the freedesktop Trash as trash-cli reads it.
class ResultsFlowTest : public ResultsFixture {
public:
    std::optional<QPromise<SystemCategories>> categories;
    std::unique_ptr<ContentView> window;

    void SetUp() override
    {
        ResultsFixture::SetUp();
        if (QStandardPaths::findExecutable("trash-list").isEmpty())
            GTEST_SKIP() << "trash-cli is not installed";
        CleanupStore::Dependencies d = dependencies({});
        d.rulesLoader = [] { return RuleStore::loadBaseline(); };
        d.scanHandler = homeOnlyScanHandler();
        d.fdaGranted = true;
        d.helperReady = true;
        d.services.runningApps = &running;
        store = build(std::move(d));
        ContentView::ScreenTable screens;
        screens[ContentView::Phase::home] = [this](QWidget* parent) {
            HomeDependencies d;
            d.languages = ui.get();
            d.defaults = standard.get();
            d.homeFolder = [this] { return home.home(); };
            d.diskSnapshot = [this](const QString&) { return disk; };
            d.volumeName = [](const QString&) { return QStringLiteral("Data"); };
            d.loadCategories = [this] {
                categories.emplace();
                categories->start();
                return categories->future();
            };
            d.fdaGuide.probe = [] { return true; };
            return new HomeView(*store, d, parent);
        };
        screens[ContentView::Phase::scanning] = [this](QWidget* parent) {
            return new ScanView(*store, ScanDependencies{ui.get(), {}, true}, parent);
        };
        screens[ContentView::Phase::results] = [this](QWidget* parent) {
            ResultsView::Options options;
            options.launcher = &launcher;
            options.languages = ui.get();
            return new ResultsView(*store, options, parent);
        };
        screens[ContentView::Phase::cleaning] = [this](QWidget* parent) {
            return new CleaningView(*store, CleaningDependencies{ui.get()}, parent);
        };
        screens[ContentView::Phase::done] = [this](QWidget* parent) {
            return new DoneView(*store, DoneDependencies{ui.get(), nullptr, &launcher}, parent);
        };
        window = std::make_unique<ContentView>(*store, *ui, screens, ContentView::UninstallerMaker{},
                                               ContentView::Actions{});
        window->resize(960, 720);
        window->show();
        activate(*window);
    }

    void TearDown() override
    {
        if (store)
            waitFor([&] { return store->state().phase != CleanupStore::Phase::cleaning && !store->hasScanTask(); });
        window.reset();
        settle();
    }

    static void activate(QWidget& w)
    {
        w.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    }

    template <class Screen>
    Screen* screenOf(CleanupStore::Phase phase)
    {
        EXPECT_TRUE(waitFor([&] { return store->state().phase == phase && qobject_cast<Screen*>(window->screen()); }))
            << int(store->state().phase);
        settle();
        return qobject_cast<Screen*>(window->screen());
    }

    void press(const QWidget& root, const QString& name)
    {
        auto* button = root.findChild<QAbstractButton*>(name);
        ASSERT_NE(button, nullptr) << name.toStdString();
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
        settle();
    }

    // Original paths of what trash-cli sees in the fixture's Trash.
    // The home Trash's originals: below the home, or the made-up place of the entries put there by hand.
    // trash-list also shows every mounted volume's Trash, where tests running beside this one keep entries.
    QStringList trashed() const
    {
        QStringList paths;
        for (const QString& line : test::trashTool("trash-list", home.home()).split('\n', Qt::SkipEmptyParts)) {
            const QString original = line.section(u' ', 2);
            if (original.startsWith(home.home() + u'/') || original.startsWith("/elsewhere/"))
                paths << original;
        }
        paths.sort();
        return paths;
    }

    // Scans from the home screen with Return and returns the results screen.
    ResultsView* scanFromHome()
    {
        screenOf<HomeView>(CleanupStore::Phase::home);
        activate(*window);
        QTest::keyClick(window.get(), Qt::Key_Return);
        return screenOf<ResultsView>(CleanupStore::Phase::results);
    }

    // Opens the review sheet from the results screen and confirms it.
    DoneView* cleanSelection(ResultsView& results)
    {
        press(results, "results.cleanNow");
        CleanupReviewSheet* sheet = results.reviewSheet();
        EXPECT_NE(sheet, nullptr);
        if (!sheet)
            return nullptr;
        press(*sheet, "review.confirm");
        return screenOf<DoneView>(CleanupStore::Phase::done);
    }
};

}  // namespace

TEST_F(ResultsFlowTest, ScanUntickCleanReviewFailuresAndDeleteTheTrash)
{
    const QString large = home.path(".cache/thumbnails/large");
    const QString normal = home.path(".cache/thumbnails/normal");
    const QString fontCache = home.writeFile(".cache/fontconfig/cache-1", QByteArray(7000, 'c'));
    home.writeFile(".cache/thumbnails/large/a.png", QByteArray(5000, 'a'));
    home.writeFile(".cache/thumbnails/normal/b.png", QByteArray(3000, 'b'));
    const QString old = home.writeFile(".local/share/Trash/files/old.txt", "old");
    home.writeFile(".local/share/Trash/info/old.txt.trashinfo",
                   "[Trash Info]\nPath=/elsewhere/old.txt\nDeletionDate=2024-01-01T00:00:00\n");
    ASSERT_EQ(trashed(), QStringList{"/elsewhere/old.txt"});

    // 1. Return on home, untick the font cache, clean what stays selected.
    ResultsView* results = scanFromHome();
    ASSERT_NE(results, nullptr);
    EXPECT_TRUE(store->state().checked.contains("system.thumbnails.freedesktop"));
    EXPECT_TRUE(store->state().checked.contains("system.fontCache.fontconfig"));
    EXPECT_FALSE(store->state().checked.contains("system.trash.user"));  // never preselected
    press(*results, "results.itemCheck.system.fontCache");
    EXPECT_FALSE(store->state().checked.contains("system.fontCache.fontconfig"));
    const qint64 selected = store->queries().selectedBytes();
    ASSERT_GT(selected, 0);
    DoneView* done = cleanSelection(*results);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(trashed(), (QStringList{"/elsewhere/old.txt", large, normal}));
    EXPECT_TRUE(exists(fontCache));
    EXPECT_FALSE(exists(large));
    EXPECT_EQ(textOf(*done, "done.amount"), ResultsRows::sizeText(selected));

    // 2. A selected folder is replaced after the scan: it stays, is named, and is all that is reviewed.
    press(*done, "done.backHome");
    home.writeFile(".cache/thumbnails/large/c.png", QByteArray(4000, 'c'));
    home.writeFile(".cache/thumbnails/normal/d.png", QByteArray(2000, 'd'));
    results = scanFromHome();
    ASSERT_NE(results, nullptr);
    // The old folder stays alive elsewhere, so the new one cannot reuse its inode number.
    ASSERT_TRUE(QDir().rename(large, large + ".kept"));
    home.writeFile(".cache/thumbnails/large/swapped.png", "new");
    done = cleanSelection(*results);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(store->state().lastClean.cleanOutcome(), CleanupStore::CleanOutcome::partial);
    EXPECT_EQ(done->failures().rawPaths(), QStringList{large});
    EXPECT_TRUE(exists(large + "/swapped.png"));
    press(*done, "done.reviewFailures");
    results = screenOf<ResultsView>(CleanupStore::Phase::results);
    ASSERT_NE(results, nullptr);
    EXPECT_EQ(store->state().checked.ids(), QSet<QString>{"system.thumbnails.freedesktop"});
    ASSERT_EQ(store->queries().selectedFileCount(), 1);
    EXPECT_EQ(store->queries().result("system.thumbnails.freedesktop")->matches.first().path, large);

    // 3. With the Trash selected the sheet warns, Return does nothing and the confirm deletes for good.
    press(*results, "results.back");
    results = scanFromHome();
    ASSERT_NE(results, nullptr);
    const QStringList inTrash =
        QDir(home.path(".local/share/Trash/files")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    ASSERT_GE(inTrash.size(), 3);
    press(*results, "results.itemCheck.system.trash");
    // The thumbnails stay, so nothing new lands in the Trash under an old entry's name.
    press(*results, "results.itemCheck.system.thumbnails");
    ASSERT_TRUE(store->state().checked.contains("system.trash.user"));
    ASSERT_FALSE(store->state().checked.contains("system.thumbnails.freedesktop"));
    press(*results, "results.cleanNow");
    CleanupReviewSheet* sheet = results->reviewSheet();
    ASSERT_NE(sheet, nullptr);
    // One selection, one count in one unit: the results header and the sheet say the same.
    const int items = store->queries().selectedFileCount();
    ASSERT_GE(items, 3);
    EXPECT_TRUE(textOf(*results, "results.summary").endsWith(QStringLiteral(" in %1 items").arg(items)))
        << textOf(*results, "results.summary").toStdString();
    EXPECT_TRUE(textOf(*sheet, "review.subtitle").contains(QStringLiteral(" in %1 items ").arg(items)))
        << textOf(*sheet, "review.subtitle").toStdString();
    QWidget* card = sheet->findChild<QWidget*>("review.card.system.trash");
    ASSERT_NE(card, nullptr);
    EXPECT_NE(card->findChild<QWidget*>("badge.permanent"), nullptr);
    EXPECT_EQ(sheet->findChild<QWidget*>("review.note")->property("symbol").toString(),
              "exclamationmark.triangle.fill");
    activate(*sheet);
    QTest::keyClick(sheet, Qt::Key_Return);
    settle();
    EXPECT_EQ(store->state().phase, CleanupStore::Phase::results);
    EXPECT_EQ(results->reviewSheet(), sheet);
    press(*sheet, "review.confirm");
    done = screenOf<DoneView>(CleanupStore::Phase::done);
    ASSERT_NE(done, nullptr);
    for (const QString& name : inTrash)
        EXPECT_FALSE(exists(home.path(".local/share/Trash/files/" + name))) << name.toStdString();
    EXPECT_FALSE(exists(old));
    EXPECT_FALSE(exists(home.path(".local/share/Trash/info/old.txt.trashinfo")));
    EXPECT_FALSE(trashed().contains("/elsewhere/old.txt"));
}

// A clean that moves whole folders away (the shader cache, npm's cache, Firefox's cache2) leaves items that no
// longer find their folders. The done screen's figures per category are what the clean freed, all of them
// there and adding up to the cleaned amount. Back home, without a new scan, the counts follow the disk: the
// items whose folders went no longer count.
TEST_F(ResultsFlowTest, DoneFiguresAndHomeFiguresAfterTheMovedFolders)
{
    installed.pathsByIdentifier["firefox"] = {"/usr/share/applications/firefox.desktop"};
    home.writeFile(".cache/mesa_shader_cache/index", QByteArray(30000, 's'));
    home.writeFile(".cache/mesa_shader_cache/0a/blob", QByteArray(9000, 's'));
    home.writeFile(".cache/mozilla/firefox/abc.default/cache2/entries/one", QByteArray(40000, 'f'));
    home.writeFile(".npm/_cacache/index-v5/aa", QByteArray(60000, 'n'));
    home.writeFile(".cache/pip/http/wheel", QByteArray(20000, 'p'));
    // A Trash from before, so the clean does not make the Trash item apply where it did not.
    home.writeFile(".local/share/Trash/files/old.txt", "old");
    const QStringList categoryIDs = {"system", "app", "browser", "dev"};

    ResultsView* results = scanFromHome();
    ASSERT_NE(results, nullptr);
    press(*results, "results.itemCheck.browser.firefox");
    for (const QString id : {"system.shaderCache.mesa", "browser.firefox.cache", "dev.npm.cacache", "dev.pip.cache"})
        ASSERT_TRUE(store->queries().hasMatches(id) && store->state().checked.contains(id)) << id.toStdString();
    // What each category holds of the selection, and how many items the home screen counts, before the clean.
    QHash<QString, qint64> selected;
    QHash<QString, qsizetype> counts;
    for (const RuleCategory& category : store->state().rules.categories) {
        for (const RuleItem& item : category.items)
            for (const ScanEngine::ActionResult& result : store->state().results)
                if (result.itemId == item.id && store->state().checked.contains(result.id))
                    selected[category.id] += matchedBytes(result);
        counts[category.id] = store->queries().applicableItems(category).size();
    }

    DoneView* done = cleanSelection(*results);
    ASSERT_NE(done, nullptr);
    ASSERT_TRUE(store->state().lastClean.cleanFailures.isEmpty());
    EXPECT_FALSE(exists(home.path(".cache/mesa_shader_cache")));
    EXPECT_FALSE(exists(home.path(".npm/_cacache")));
    const qint64 trashed = store->state().lastClean.trashedBytes;
    EXPECT_EQ(selected["system"] + selected["browser"] + selected["dev"], trashed);
    qint64 shownSum = 0;
    for (const RuleCategory& category : store->state().rules.categories)
        shownSum += store->queries().cleanedBytes(category);
    EXPECT_EQ(shownSum, trashed);
    EXPECT_EQ(textOf(*done, "done.categories"),
              QStringLiteral("System Junk %1  ·  Browser Caches %2  ·  Developer Caches %3")
                  .arg(CycleLabels::sizeText(selected["system"]), CycleLabels::sizeText(selected["browser"]),
                       CycleLabels::sizeText(selected["dev"])));
    EXPECT_EQ(textOf(*done, "done.amount"), CycleLabels::sizeText(trashed));

    press(*done, "done.backHome");
    HomeView* back = screenOf<HomeView>(CleanupStore::Phase::home);
    ASSERT_NE(back, nullptr);
    // The shader cache and npm's cache went whole; pip's folder and Firefox stay.
    const QHash<QString, qsizetype> gone = {{"system", 1}, {"dev", 1}};
    for (const QString& id : categoryIDs) {
        const qsizetype now = counts[id] - gone.value(id);
        EXPECT_EQ(textOf(*back, "home.category." + id + ".count"),
                  now == 1 ? QStringLiteral("1 item") : QStringLiteral("%1 items").arg(now))
            << id.toStdString();
    }
}

// A clean driven by the mouse alone: once the review sheet is gone, Return sent to the window, to whatever
// holds its focus, goes home from the done screen without anything being clicked first.
TEST_F(ResultsFlowTest, ReturnOnTheDoneScreenAfterAMouseDrivenClean)
{
    home.writeFile(".cache/thumbnails/large/a.png", QByteArray(5000, 'a'));
    press(*screenOf<HomeView>(CleanupStore::Phase::home), "home.scan");
    ResultsView* results = screenOf<ResultsView>(CleanupStore::Phase::results);
    ASSERT_NE(results, nullptr);
    ASSERT_TRUE(store->state().checked.contains("system.thumbnails.freedesktop"));
    ASSERT_NE(cleanSelection(*results), nullptr);
    // The window manager hands the activation back to the window as its sheet closes; nothing is clicked,
    // and the focus rests outside the screen (here on the toolbar, as after reaching it by Tab).
    activate(*window);
    QWidget* toolbarButton = window->findChild<QWidget*>("history.open");
    ASSERT_NE(toolbarButton, nullptr);
    toolbarButton->setFocus(Qt::TabFocusReason);
    QTest::keyClick(window->windowHandle(), Qt::Key_Return);
    EXPECT_NE(screenOf<HomeView>(CleanupStore::Phase::home), nullptr);
}

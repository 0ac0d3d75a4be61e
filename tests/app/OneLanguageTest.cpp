/*
 * Runs the application's windows in Chinese over canned data and gathers the English texts they
 * still show. The fixture supplies the stores and the scan results, an AppShell built on them
 * opens the windows, and OneLanguage gets the English table, the active bundle and the names that
 * may stay. The single test moves one shell from home through scan, review, cleaning and done,
 * then through settings, about, history and deep clean, adding to one list that must end empty. A
 * last walk in English must find texts, which shows that the search itself works.
 */
#include "app/AppScreens.h"
#include "app/AppShell.h"
#include "app/MenuBarPanelView.h"
#include "deepclean/ui/DeepCleanView.h"
#include "history/ui/HistoryView.h"
#include "support/GuiFixture.h"
#include "support/OneLanguage.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTabBar>
#include <QTest>
#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using Phase = CleanupStore::Phase;

// Chinese chosen on an English system: every window of the main flows, walked widget by widget in each of its
// states, shows no English text. Product and tool names, paths and the fixture's file names may stand in it.
class OneLanguageTest : public ::testing::Test {
public:
    // Declared before the shell and the check, which are built from its stores, so it is destroyed
    // after them.
    test::GuiFixture f{QStringLiteral("zh-Hans")};
    std::unique_ptr<AppShell> shell;
    LanguageStore::Table english = *LanguageStore::Table::load(QStringLiteral(":/i18n/en.json"), QStringLiteral("en"));
    std::unique_ptr<test::OneLanguage> check;

    // Read before SetUp changes the process-wide store, so that TearDown can put the value back
    // for tests that run later in the same process.
    QString sharedBefore = LanguageStore::shared().selectedLanguage();

    void SetUp() override
    {
        // The windows that read the process's own store (the deep-clean window, the disks' names) too.
        LanguageStore::shared().setSelectedLanguage(QStringLiteral("zh-Hans"));
        // Fatal, because the walks would mean nothing with another table active; the test body is
        // then skipped, but TearDown still runs.
        ASSERT_EQ(f.languages->bundle().language(), QStringLiteral("zh-Hans"));
        check = std::make_unique<test::OneLanguage>(
            english, f.languages->bundle(),
            QStringList{"Tarnwick", "Flatpak", "AppImage", "PackageKit", "snapper", "Snapper", "btrfs", "tmutil",
                        "Time Machine", "Linux", "GitHub", "Hollisk"});
        AppShell::Configuration c;
        c.makeScreens = &standardScreens;
        c.context = f.contextConfiguration();
        c.runStartup = false;
        // These hooks give fixed answers: no system colour scheme, no tray, and an update check
        // that does nothing. The desktop the test runs on therefore has no say in them.
        c.systemScheme = [] { return std::nullopt; };
        c.trayAvailable = [] { return false; };
        c.checkForUpdates = [] {};
        shell = std::make_unique<AppShell>(std::move(c));
    }
    void TearDown() override
    {
        LanguageStore::shared().setSelectedLanguage(sharedBefore);
        shell.reset();
        for (QWidget* top : QApplication::topLevelWidgets())
            top->close();
        // Deletions requested with deleteLater happen here, while the fixture still exists,
        // instead of waiting for a later event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Lets the event loop run for 30 ms so that queued updates reach the widgets, then carries out
    // pending deletions. Without that, a screen already replaced could still be found by the next
    // walk and its texts reported under the wrong state.
    static void settle()
    {
        QTest::qWait(30);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // The English texts `window` shows, each prefixed with the state it shows them in.
    void walk(const QWidget& window, const QString& state, QStringList& found) const
    {
        for (const QString& text : check->englishShown(window))
            found << state + QStringLiteral(" | ") + text;
    }
    // Every tab of each tab bar in `window`, walked in turn.
    void walkTabs(QWidget& window, const QString& state, QStringList& found) const
    {
        // A window without tab bars adds nothing, and each bar is left on its last tab.
        for (QTabBar* tabs : window.findChildren<QTabBar*>()) {
            for (int i = 0; i < tabs->count(); ++i) {
                tabs->setCurrentIndex(i);
                settle();
                walk(window, state + QStringLiteral(" tab ") + QString::number(i), found);
            }
        }
    }
};

TEST_F(OneLanguageTest, TheMainWindowThroughACycleAndItsWindowsShowNoEnglish)
{
    // Two files of 700'000'000 and 3'000'000 bytes; the done screen below is given their sum,
    // 703'000'000.
    f.cannedScan.results = {
        f.matched("system.fontCache.fontconfig", "system.fontCache", ".cache/fontconfig/cache-1", 700'000'000),
        f.matched("system.thumbnails.freedesktop", "system.thumbnails", ".cache/thumbnails/large/a.png", 3'000'000)};
    ContentView* window = shell->showMain();
    settle();
    QStringList found;
    walk(*window, QStringLiteral("home"), found);
    walk(*shell->panel(), QStringLiteral("tray panel"), found);

    CleanupStore& store = shell->context().cleanup();
    store.startScan();
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.state().phase == Phase::results; }, 5000));
    settle();
    walk(*window, QStringLiteral("results"), found);
    auto* clean = window->findChild<QAbstractButton*>(QStringLiteral("results.cleanNow"));
    ASSERT_NE(clean, nullptr);
    clean->click();
    settle();
    int sheets = 0;
    // The review is a top-level window of its own, so it is looked up by object name among all of
    // them. Counting it makes a sheet that never opened fail the test instead of going unwalked.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->isVisible() && top->objectName() == QStringLiteral("review")) {
            walk(*top, QStringLiteral("review sheet"), found);
            ++sheets;
        }
    EXPECT_EQ(sheets, 1);

    // The cleaning screen and a done screen with failures in the system's and the helper's words.
    f.cleanupState.update([](CleanupState& s) {
        s.phase = Phase::cleaning;
        s.cleanTotalFiles = 2;
        s.cleanCompletedFiles = 1;
        s.cleaningIncludesSystem = true;
    });
    settle();
    walk(*window, QStringLiteral("cleaning"), found);
    f.cleanupState.update([&](CleanupState& s) {
        s.phase = Phase::done;
        s.lastClean.trashedBytes = s.lastClean.movedToTrashBytes = 703'000'000;
        s.lastClean.inTrash = {{1, 2, 703'000'000}};
        s.lastClean.cleanedCount = 1;
        s.lastClean.cleanCancelled = true;
        s.lastClean.cleanFailures = {{f.home.home() + QStringLiteral("/.cache/a"), QStringLiteral("Permission denied")},
                                     {QStringLiteral("/var/cache/b"), QStringLiteral("path not allowed")},
                                     {QStringLiteral("/var/cache/c"), QStringLiteral("no reply from helper")}};
        s.freeBytesAfterClean = 80'000'000'000;
        s.totalCleanedBytes = 2'000'000'000;
    });
    settle();
    walk(*window, QStringLiteral("done"), found);
    auto* empty = window->findChild<QAbstractButton*>(QStringLiteral("done.emptyTrash"));
    ASSERT_NE(empty, nullptr);
    empty->click();
    settle();
    for (QMessageBox* box : window->findChildren<QMessageBox*>())
        if (box->isVisible()) {
            walk(*box, QStringLiteral("empty-Trash confirmation"), found);
            // Rejected, so the text is covered without confirming the question.
            box->reject();
        }
    store.reset();
    settle();
    walk(*window, QStringLiteral("home after the clean"), found);

    // A rule check that fails (the host is unreachable) says so in the settings' updates tab.
    auto check = shell->context().ruleUpdater().checkNow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return check.isFinished(); }, 20000));
    // The settings show the failure only if the check really ended in this state, so it is
    // asserted before they are opened.
    ASSERT_EQ(shell->context().ruleUpdater().state().kind, RuleUpdater::State::Kind::failed);
    for (const QString& id : {WindowManager::settingsID, WindowManager::aboutID}) {
        QWidget* opened = shell->windows().open(id);
        ASSERT_NE(opened, nullptr) << id.toStdString();
        settle();
        walk(*opened, id, found);
        walkTabs(*opened, id, found);
        opened->close();
    }
    QWidget* history = shell->windows().openHistory();
    ASSERT_NE(history, nullptr);
    settle();
    walk(*history, QStringLiteral("history"), found);
    // These sections are switched by buttons, which walkTabs would not reach, since it looks for
    // QTabBar only.
    for (const char* section : {"history.tab.overview", "history.tab.scans", "history.tab.cleanups"}) {
        if (auto* tab = history->findChild<QAbstractButton*>(QString::fromLatin1(section))) {
            tab->click();
            settle();
            walk(*history, QString::fromLatin1(section), found);
        }
    }
    history->close();

    // The deep-clean window, each of its tabs.
    auto* deep = window->findChild<QAbstractButton*>(QStringLiteral("home.deepRelease"));
    ASSERT_NE(deep, nullptr);
    deep->click();
    // Looked up straight after the click, without a wait: the view has to exist as a descendant of
    // the main window by the time click returns.
    auto* opened = window->findChild<DeepCleanView*>();
    ASSERT_NE(opened, nullptr);
    for (const DeepCleanStore::Tab tab : DeepCleanStore::allTabs()) {
        opened->store().setTab(tab);
        // Both scans must be over before the walk, so that it sees the finished lists. A timeout
        // fails the test but still lets the remaining tabs be walked.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return !opened->store().state().snapshots.isScanning && !opened->store().state().largeFiles.isScanning;
            },
            10000));
        settle();
        walk(*opened, QStringLiteral("deep clean tab %1").arg(int(tab)), found);
    }
    opened->close();
    // Checked once at the end, so that a failure lists the findings of all the windows together,
    // one per line with their state.
    EXPECT_TRUE(found.isEmpty()) << found.join(u'\n').toStdString();

    // The walk finds what it looks for: with English chosen the same window shows English.
    f.languages->setSelectedLanguage(QStringLiteral("en"));
    settle();
    QStringList control;
    walk(*window, QStringLiteral("in English"), control);
    EXPECT_GE(control.size(), 3) << control.join(u'\n').toStdString();
}

}  // namespace
}  // namespace tarnwick

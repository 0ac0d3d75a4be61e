#include "cleanup/executor/HelperClient.h"
#include "core/LanguageStore.h"
#include "platform/home/Defaults.h"
#include "platform/system/HelperServiceManager.h"
#include "apps/RunningApps.h"
#include "platform/fs/Trash.h"
#include "support/TempHome.h"
#include "uninstaller/UninstallStore.h"
#include "UninstallTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>

using namespace tarnwick;
using test::bundleText;
using test::FakeCleaner;
using test::waitFor;
using namespace std::chrono_literals;
using Record = AppInventory::AppRecord;
using Phase = UninstallStore::Phase;

namespace {

// Answers as told and records what was asked, in order.
struct FakeRemover final : AppRemover {
    mutable QStringList calls;
    std::optional<Error> refuse;  // from prepare
    std::optional<Error> fail;    // from remove
    std::expected<void, Error> prepare(const AppInventory::AppRecord& app) const override
    {
        calls << "prepare " + app.bundleID;
        if (refuse)
            return std::unexpected(*refuse);
        return {};
    }
    std::expected<void, Error> remove(const AppInventory::AppRecord& app) const override
    {
        calls << "remove " + app.bundleID;
        if (fail)
            return std::unexpected(*fail);
        return {};
    }
};

class UninstallRunTest : public ::testing::Test {
protected:
    test::TempHome home;
    std::shared_ptr<FakeHelperServiceManager> services = std::make_shared<FakeHelperServiceManager>();
    MemoryDefaults defaults;
    std::unique_ptr<HelperClient> helper;
    std::shared_ptr<FakeRunningApps> running = std::make_shared<FakeRunningApps>();
    std::shared_ptr<FakeCleaner> cleaner = std::make_shared<FakeCleaner>();
    QStringList log;
    Record editor;
    FootprintEntry bundle, caches, prefs, daemon;
    std::shared_ptr<UninstallStore> store;

    void SetUp() override
    {
        HelperClient::Configuration c;
        c.services = services;
        c.defaults = &defaults;
        c.build = QStringLiteral("7");
        c.home = home.home();
        c.log = [](const QString&, const QString&) {};
        helper = std::make_unique<HelperClient>(c);

        editor.bundleID = "com.example.editor";
        editor.displayName = "Editor";
        editor.url = home.makeDir("Applications/Editor.app");
        bundle = {.path = editor.url, .kind = FootprintKind::appBundle, .sizeBytes = 100, .isDirectory = true};
        caches = {.path = home.makeDir("Library/Caches/com.example.editor"),
                  .kind = FootprintKind::caches,
                  .sizeBytes = 7,
                  .isDirectory = true};
        prefs = {.path = home.writeFile("Library/Preferences/com.example.editor.plist"),
                 .kind = FootprintKind::preferences,
                 .sizeBytes = 3};
        prefs.identity = fileIdentityOfPath(prefs.path).value();
        daemon = {.path = "/Library/LaunchDaemons/com.example.editor.plist",
                  .kind = FootprintKind::backgroundItems,
                  .sizeBytes = 2,
                  .needsAdmin = true};
    }

    void open(QList<FootprintEntry> entries, std::shared_ptr<const AppRemover> remover = {})
    {
        UninstallStore::Dependencies e;
        e.remover = remover;
        const AppFootprint fp{.app = editor, .entries = entries, .isComplete = true};
        e.footprintScanner = [fp](const Record&) { return QtFuture::makeReadyFuture(fp); };
        e.inventory = [this](const QString&) { return QList<Record>{editor}; };
        e.stillInstalled = [](const Record&) { return true; };
        e.fullDiskAccess = [] { return true; };
        e.helper = helper.get();
        e.runningApps = running;
        e.cleaner = cleaner;
        e.log = [this](const QString& category, const QString& message) { log << category + u'|' + message; };
        e.home = home.home();
        e.pollInterval = 10ms;
        store = UninstallStore::create(e);
        store->loadApps();
        ASSERT_TRUE(waitFor([&] { return store->isIdle(); }));
        store->selectApp(editor);
        ASSERT_EQ(store->state().phase, Phase::footprint);
        store->selectAllEntries();
        log.clear();
    }

    void confirmAndWait()
    {
        store->confirmUninstall();
        EXPECT_EQ(store->state().phase, Phase::uninstalling);
        ASSERT_TRUE(waitFor([&] { return store->state().phase == Phase::done; }));
    }

    RunningApp instance(qint64 pid, const QString& exe) const
    {
        return {.pid = pid, .bundleIdentifier = editor.bundleID, .bundlePath = editor.url, .executablePath = exe};
    }

    QString item(const FootprintEntry& e, const QString& result, const QString& reason = {}) const
    {
        return QStringLiteral("clean|uninstall.item app=com.example.editor kind=%1 path=%2 bytes=%3 result=%4")
                   .arg(rawValue(e.kind), e.path, QString::number(e.sizeBytes), result) +
               (reason.isEmpty() ? QString() : " reason=" + reason);
    }
};

}  // namespace

TEST_F(UninstallRunTest, WholeRunWritesTheExactLinesAndRemovesTheApp)
{
    services->current = HelperServiceStatus::enabled;
    open({prefs, bundle, caches, daemon});
    confirmAndWait();
    const QString confirmed =
        QStringLiteral("clean|uninstall.confirmed app=com.example.editor path=%1 items=4 bytes=112 helper=true")
            .arg(editor.url);
    QStringList expected{confirmed};
    QList<FootprintEntry> sorted{prefs, bundle, caches, daemon};
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    for (const auto& e : sorted)
        expected << item(e, "trashed");
    expected << "clean|uninstall.done app=com.example.editor quit=true removedApp=true items=4 bytes=112 failures=0 "
                "helperRequired=0";
    EXPECT_EQ(log, expected);
    // The app goes on its own first, what it leaves only after it.
    EXPECT_EQ(cleaner->cleanCalls, 2);
    ASSERT_FALSE(cleaner->sent.isEmpty());
    EXPECT_EQ(cleaner->sent.first().path, bundle.path);
    EXPECT_EQ(cleaner->helperCalls, 1);
    EXPECT_EQ(cleaner->trashDirectory, Trash::userTrashFolder(home.home()));
    EXPECT_TRUE(store->state().resultRemovedApp);
    EXPECT_TRUE(store->state().apps.isEmpty());
    EXPECT_FALSE(store->state().footprintCache.contains(editor.bundleID));
    EXPECT_TRUE(running->sent.isEmpty());  // not running: nothing sent

    // Each item goes with the identity the scan took, for the executor to check at the act; the daemon
    // path does not exist here, so it has none.
    for (const auto& f : cleaner->sent) {
        if (f.path == prefs.path) {
            EXPECT_EQ(f.fileIdentity, prefs.identity);
        }
        if (f.path == daemon.path) {
            EXPECT_FALSE(f.fileIdentity);
        }
        EXPECT_EQ(f.reclaimableBytes, f.sizeBytes);
    }

    store->confirmUninstall();  // done: a second confirmation does nothing
    EXPECT_EQ(log.size(), expected.size());
    store->backToAppList();
    EXPECT_EQ(store->state().resultCount, 0);
    EXPECT_TRUE(store->state().resultFailures.isEmpty());
}

TEST_F(UninstallRunTest, OnlyLeftoversNeverAskForRunningApps)
{
    open({caches, prefs});
    const int listsBefore = running->listCalls;
    confirmAndWait();
    EXPECT_EQ(running->listCalls, listsBefore);
    EXPECT_EQ(log.last(), "clean|uninstall.done app=com.example.editor quit=true removedApp=false items=2 bytes=10 "
                          "failures=0 helperRequired=0");
    EXPECT_EQ(store->state().apps.size(), 1);
    EXPECT_TRUE(store->state().footprintCache.contains(editor.bundleID));
}

TEST_F(UninstallRunTest, QuitTable)
{
    const QString exe = editor.url + "/Contents/MacOS/Editor";
    const struct {
        const char* name;
        QList<qint64> exitOnTerm, exitOnKill;
        QStringList sent;
        bool quit;
    } cases[] = {
        {"quits on terminate", {42}, {}, {"term 42"}, true},
        {"ignores terminate, ends on kill", {}, {42}, {"term 42", "kill 42"}, true},
        {"never ends", {}, {}, {"term 42", "kill 42"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        running->apps = {instance(42, exe),
                         // Same identifier but an executable outside the bundle: not an instance, never signalled.
                         instance(43, "/usr/bin/editor")};
        running->sent.clear();
        running->exitOnTerminate = c.exitOnTerm;
        running->exitOnKill = c.exitOnKill;
        cleaner->sent.clear();
        open({bundle, caches});
        confirmAndWait();
        EXPECT_EQ(running->sent, c.sent);
        EXPECT_EQ(store->state().resultRemovedApp, c.quit);
        if (c.quit) {
            EXPECT_TRUE(store->state().apps.isEmpty());
            continue;
        }
        const QString kept = bundleText("uninstall.error.keptWithApp");
        EXPECT_EQ(store->state().resultFailures,
                  (QMap<QString, QString>{{editor.url, bundleText("uninstall.quitFailed")}, {caches.path, kept}}));
        EXPECT_TRUE(cleaner->sent.isEmpty());  // the app stays, and what it keeps stays with it
        EXPECT_EQ(log.mid(1),
                  (QStringList{item(caches, "failed", kept), "clean|uninstall.quitFailed app=com.example.editor",
                               "clean|uninstall.done app=com.example.editor quit=false removedApp=false items=0 "
                               "bytes=0 failures=2 helperRequired=0"}));
        EXPECT_EQ(store->state().apps.size(), 1);
    }
}

TEST_F(UninstallRunTest, AdminItemsGoThroughTheHelperOnlyWhenItIsReady)
{
    FootprintEntry other = daemon;
    other.path = "/Library/LaunchAgents/com.example.editor.plist";
    const QString required = bundleText("clean.error.helperRequired");

    // The registration fails, so the helper stays not ready: each admin item fails and nothing is sent.
    services->registerError = HelperServiceError::refused("no");
    open({daemon, other, caches});
    confirmAndWait();
    EXPECT_EQ(services->calls, QStringList{"register"});
    EXPECT_EQ(cleaner->helperCalls, 0);
    EXPECT_EQ(store->state().resultHelperRequiredCount, 2);
    EXPECT_EQ(log.last(), "clean|uninstall.done app=com.example.editor quit=true removedApp=false items=1 bytes=7 "
                          "failures=2 helperRequired=2");
    EXPECT_TRUE(log.contains(item(daemon, "failed", required)));
    EXPECT_TRUE(log.contains(item(other, "failed", required)));

    // No user items: the Trash call is skipped; a registration that works makes the helper ready.
    services->registerError.reset();
    defaults.remove(HelperClient::defaultsKeyRequestedVersion);
    cleaner->cleanCalls = 0;
    open({daemon, other});
    confirmAndWait();
    EXPECT_EQ(cleaner->cleanCalls, 0);
    EXPECT_EQ(cleaner->helperCalls, 1);
    EXPECT_TRUE(store->state().helperReady);
    EXPECT_EQ(log.last(), "clean|uninstall.done app=com.example.editor quit=true removedApp=false items=2 bytes=4 "
                          "failures=0 helperRequired=0");
}

TEST_F(UninstallRunTest, EmptyRunsAndExecutorFailures)
{
    open({caches});
    store->setSelection({{"/no/such/entry"}});
    ASSERT_TRUE(store->state().canUninstall());
    confirmAndWait();
    EXPECT_EQ(cleaner->cleanCalls, 0);
    EXPECT_EQ(log, (QStringList{"clean|uninstall.confirmed app=com.example.editor path=" + editor.url +
                                    " items=0 bytes=0 helper=false",
                                "clean|uninstall.done app=com.example.editor quit=true removedApp=false items=0 "
                                "bytes=0 failures=0 helperRequired=0"}));

    // The bundle moved while another item failed: the app still counts as removed.
    cleaner->failing = {{caches.path, "busy"}};
    open({bundle, caches});
    confirmAndWait();
    EXPECT_TRUE(store->state().resultRemovedApp);
    EXPECT_EQ(store->state().failureReasons(), QStringList{"busy"});
    EXPECT_TRUE(log.contains(item(caches, "failed", "busy")));
}

// Nothing of the footprint moves before the app can go: a bundle that needs the helper while the helper
// is not ready, or a bundle that fails to move, keeps everything in place.
TEST_F(UninstallRunTest, TheFootprintGoesOnlyAfterTheApp)
{
    const QString kept = bundleText("uninstall.error.keptWithApp");
    const QString required = bundleText("clean.error.helperRequired");
    FootprintEntry rootBundle = bundle;
    rootBundle.needsAdmin = true;
    services->registerError = HelperServiceError::refused("no");
    open({rootBundle, caches, prefs});
    confirmAndWait();
    EXPECT_EQ(cleaner->cleanCalls, 0);
    EXPECT_EQ(cleaner->helperCalls, 0);
    EXPECT_EQ(store->state().resultFailures,
              (QMap<QString, QString>{{bundle.path, required}, {caches.path, kept}, {prefs.path, kept}}));
    EXPECT_FALSE(store->state().resultRemovedApp);
    EXPECT_EQ(store->state().resultAppRemoval, UninstallStore::AppRemoval::none);
    EXPECT_EQ(store->state().apps.size(), 1);

    services->registerError.reset();
    cleaner->failing = {{bundle.path, "busy"}};
    open({bundle, caches});
    confirmAndWait();
    EXPECT_EQ(cleaner->cleanCalls, 1);  // the bundle alone
    EXPECT_EQ(store->state().resultFailures, (QMap<QString, QString>{{bundle.path, "busy"}, {caches.path, kept}}));
    EXPECT_FALSE(store->state().resultRemovedApp);

    cleaner->failing.clear();
    open({bundle, caches});
    confirmAndWait();
    EXPECT_EQ(store->state().resultAppRemoval, UninstallStore::AppRemoval::trash);
}

TEST_F(UninstallRunTest, FlatpakAndPackageAppsGoThroughTheirRemoverBeforeTheirFootprint)
{
    auto remover = std::make_shared<FakeRemover>();
    const auto openWith = [&](AppInventory::AppKind kind, QList<FootprintEntry> entries) {
        editor.source.kind = kind;
        editor.source.packageId = "editor;1.0;all;installed:local";
        open(entries, remover);
        remover->calls.clear();
        cleaner->sent.clear();
    };

    FootprintEntry deployed = bundle;
    deployed.needsAdmin = false;
    openWith(AppInventory::AppKind::flatpak, {deployed, caches});
    confirmAndWait();
    EXPECT_EQ(remover->calls, (QStringList{"prepare com.example.editor", "remove com.example.editor"}));
    ASSERT_EQ(cleaner->sent.size(), 1);  // the deployed files are the flatpak tool's, never the Trash's
    EXPECT_EQ(cleaner->sent.first().path, caches.path);
    EXPECT_TRUE(log.contains(item(deployed, "uninstalled")));
    EXPECT_TRUE(store->state().resultRemovedApp);
    EXPECT_EQ(store->state().resultAppRemoval, UninstallStore::AppRemoval::flatpak);

    // Refused before anything moves: the package stays, and so does its footprint.
    remover->refuse = AppRemover::Error{AppRemover::Error::Kind::packageNeeded, {}, {"suite", "plugins"}};
    openWith(AppInventory::AppKind::package, {deployed, caches});
    confirmAndWait();
    EXPECT_EQ(remover->calls, QStringList{"prepare com.example.editor"});
    EXPECT_TRUE(cleaner->sent.isEmpty());
    const QString needed = store->state().resultFailures.value(deployed.path);
    EXPECT_TRUE(needed.contains("editor") && needed.contains("suite, plugins")) << needed.toStdString();
    EXPECT_EQ(store->state().resultFailures.value(caches.path), bundleText("uninstall.error.keptWithApp"));
    EXPECT_FALSE(store->state().resultRemovedApp);

    remover->refuse.reset();
    openWith(AppInventory::AppKind::package, {deployed, caches});
    confirmAndWait();
    EXPECT_TRUE(log.contains(item(deployed, "removed")));
    EXPECT_EQ(store->state().resultAppRemoval, UninstallStore::AppRemoval::packageManager);
    EXPECT_EQ(cleaner->sent.size(), 1);
}

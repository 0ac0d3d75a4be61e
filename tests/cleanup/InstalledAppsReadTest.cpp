#include "CleanupFixture.h"

#include "apps/FlatpakInstallations.h"
#include "apps/InstalledAppsSnapshot.h"
#include "support/FlatpakLayout.h"

#include <QThread>

#include <atomic>

namespace tarnwick::test {
namespace {

// The installations as the app reads them, noting every read and whether the GUI thread made it.
class WatchedInstallations final : public FlatpakInstallations {
public:
    explicit WatchedInstallations(const FlatpakInstallations& real) : real_(real) {}
    QList<FlatpakApp> apps() const override
    {
        note();
        return real_.apps();
    }
    QList<FlatpakApp> find(const QString& appId) const override
    {
        note();
        return real_.find(appId);
    }
    bool holds(const QString& appId) const override
    {
        note();
        return real_.holds(appId);
    }

    mutable std::atomic<int> reads{0};
    mutable std::atomic<int> guiReads{0};

private:
    void note() const
    {
        ++reads;
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            ++guiReads;
    }
    const FlatpakInstallations& real_;
};

RuleItem browserItem(const QString& id, const QString& appId)
{
    RuleItem made = item(id, {action(id + QStringLiteral(".cache"),
                                     {homePath(QStringLiteral("~/.var/app/") + appId + QStringLiteral("/cache"), 1)})});
    made.detect = DetectRule{std::nullopt, QStringList{appId}, std::nullopt, std::nullopt};
    return made;
}

QStringList ids(const QList<RuleItem>& items)
{
    QStringList out;
    for (const RuleItem& each : items)
        out << each.id;
    return out;
}

}  // namespace

class InstalledAppsReadTest : public CleanupFixture {};

// Which browser items apply depends on the installed Flatpaks; the scan reads the installations once, on a
// worker, and nothing the screens ask afterwards (or before the first read arrives) reads them again.
TEST_F(InstalledAppsReadTest, TheGuiThreadNeverReadsAnInstallationAndAScanReadsThemOnce)
{
    const QString installation = scratch.filePath(QStringLiteral("flatpak"));
    FlatpakDeployment{installation, QStringLiteral("org.mozilla.firefox")}.create();
    const FileFlatpakInstallations real({{QStringLiteral("user"), installation}});
    const WatchedInstallations watched(real);
    const FileSystemInstalledApps apps({scratch.filePath(QStringLiteral("Applications"))}, {.flatpaks = &watched});
    home.writeFile(QStringLiteral(".var/app/org.mozilla.firefox/cache/entries/a"), QByteArray(9000, 'f'));
    home.writeFile(QStringLiteral(".var/app/org.chromium.Chromium/cache/entries/a"), QByteArray(9000, 'c'));

    const RuleCategory browsers =
        category(QStringLiteral("browser"), 0,
                 {browserItem(QStringLiteral("browser.firefox"), QStringLiteral("org.mozilla.firefox")),
                  browserItem(QStringLiteral("browser.chromium"), QStringLiteral("org.chromium.Chromium"))});
    CleanupRuleSet rules;
    rules.categories = {browsers};
    CleanupStore::Dependencies d = dependencies(rules);
    d.services.installedApps = &apps;
    d.scanHandler = homeOnlyScanHandler();
    d.fdaGranted = true;
    d.helperReady = false;
    const auto store = std::make_unique<CleanupStore>(std::move(d));

    // Before the store's first read arrives the GUI thread knows no app; it does not read them itself.
    (void)store->queries().applicableItems(browsers);
    ASSERT_TRUE(waitFor([&] { return store->state().installedApps != nullptr; }));
    EXPECT_EQ(ids(store->queries().applicableItems(browsers)), QStringList{QStringLiteral("browser.firefox")});

    const int readsBefore = watched.reads;
    store->startScan();
    ASSERT_TRUE(waitFor([&] { return store->state().phase == CleanupPhase::results; }));
    EXPECT_EQ(watched.reads - readsBefore, 1);
    EXPECT_TRUE(store->queries().hasMatches(QStringLiteral("browser.firefox.cache")));
    EXPECT_FALSE(store->queries().hasMatches(QStringLiteral("browser.chromium.cache")));

    // What the results and home screens ask.
    const CleanupQueries queries = store->queries();
    EXPECT_EQ(ids(queries.applicableItems(browsers)), QStringList{QStringLiteral("browser.firefox")});
    (void)queries.preselection();
    (void)queries.selectionReview();
    (void)queries.categoryBytes(browsers);
    (void)queries.itemTitle(QStringLiteral("browser.firefox.cache"));
    store->selectRecommended();
    EXPECT_EQ(watched.guiReads, 0);

    // A Flatpak removed between passes is gone from the next one, and it is still read on a worker.
    QDir(installation + QStringLiteral("/app/org.mozilla.firefox")).removeRecursively();
    store->reset();
    store->startScan();
    ASSERT_TRUE(waitFor([&] { return store->state().phase == CleanupPhase::results; }));
    EXPECT_TRUE(store->queries().applicableItems(browsers).isEmpty());
    EXPECT_EQ(watched.guiReads, 0);
}

}  // namespace tarnwick::test

#include "CleanupFixture.h"
#include "rules/RuleStore.h"
#include "support/FlatpakLayout.h"
#include "support/TrashCli.h"

#include <QFile>
#include <QStandardPaths>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

bool within(const QString& path, const QString& folder)
{
    return path == folder || path.startsWith(folder + u'/');
}

// The baseline rule set on a Linux desktop with the machine's own app sources, read at the fixture home: a
// program installed in the home with its launcher entry and a Flatpak app of the user's installation. Their
// cache folders are found at the scan, shown in the app category, not again by the other-caches item, and
// cleaned into the Trash.
class DetectedAppCachesTest : public CleanupFixture {
public:
    void SetUp() override
    {
        CleanupFixture::SetUp();
        if (QStandardPaths::findExecutable(QStringLiteral("trash-list")).isEmpty())
            GTEST_SKIP() << "trash-cli is not installed";
    }

    std::unique_ptr<CleanupStore> baselineStore()
    {
        CleanupStore::Dependencies d = dependencies({});
        d.rulesLoader = [] { return RuleStore::loadBaseline(); };
        d.scanHandler = homeOnlyScanHandler();
        d.fdaGranted = true;
        d.helperReady = false;
        d.services.installedApps = &InstalledApps::system();
        d.services.helperClient = nullptr;
        return build(std::move(d));
    }
};

TEST_F(DetectedAppCachesTest, CachesOfInstalledAppsAreScannedInTheAppCategoryOnceAndCleanedIntoTheTrash)
{
    const QString program = home.writeFile(QStringLiteral(".local/bin/ledgerly"), "#!/bin/sh\n");
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    home.writeFile(QStringLiteral(".local/share/applications/io.ledgerly.Ledgerly.desktop"),
                   "[Desktop Entry]\nType=Application\nName=Ledgerly\nExec=" + QFile::encodeName(program) + " %U\n");
    const QString ledgerCache =
        QFileInfo(home.writeFile(QStringLiteral(".cache/ledgerly/index.db"), QByteArray(40000, 'l'))).absolutePath();
    const QString ledgerGpu =
        QFileInfo(home.writeFile(QStringLiteral(".config/Ledgerly/GPUCache/data_0"), QByteArray(20000, 'g')))
            .absolutePath();
    const QString ledgerSettings = home.writeFile(QStringLiteral(".config/Ledgerly/settings.json"), "{}");

    FlatpakDeployment sketchpad{home.path(QStringLiteral(".local/share/flatpak")),
                                QStringLiteral("org.example.Sketchpad")};
    sketchpad.desktop = "[Desktop Entry]\nType=Application\nName=Sketchpad\nExec=sketchpad\n";
    sketchpad.create();
    const QString sketchCache = home.makeDir(QStringLiteral(".var/app/org.example.Sketchpad/cache"));
    home.writeFile(QStringLiteral(".var/app/org.example.Sketchpad/cache/thumbs/a.png"), QByteArray(30000, 's'));
    const QString sketchData =
        home.writeFile(QStringLiteral(".var/app/org.example.Sketchpad/data/drawing.svg"), "<svg/>");

    // A cache folder no installed app claims stays with the other caches.
    const QString orphan =
        QFileInfo(home.writeFile(QStringLiteral(".cache/orphan-tool/blob"), QByteArray(50000, 'o'))).absolutePath();

    auto store = baselineStore();
    const QList<RuleCategory> categories = store->queries().sortedCategories();
    const auto app = std::find_if(categories.begin(), categories.end(),
                                  [](const RuleCategory& c) { return c.id == QLatin1String("app"); });
    ASSERT_NE(app, categories.end()) << "the baseline has no app category";
    EXPECT_EQ(store->state().rules.localizedText(app->titleKey, QStringLiteral("en")), "App Caches");
    EXPECT_EQ(store->state().rules.localizedText(app->titleKey, QStringLiteral("zh-Hans")), QStringLiteral("应用缓存"));
    // Before a scan the category holds nothing of its own.
    EXPECT_TRUE(store->queries().applicableItems(*app).isEmpty());

    store->startScan();
    ASSERT_TRUE(waitFor([&] { return store->state().phase == CleanupStore::Phase::results; }, 60000));

    const QString ledgerAction = QStringLiteral("app.detected.io.ledgerly.Ledgerly.caches");
    const QString sketchAction = QStringLiteral("app.detected.org.example.Sketchpad.caches");
    QStringList appItems;
    for (const RuleItem& item : store->queries().applicableItems(*app))
        appItems << item.id + u'=' + store->queries().itemTitle(item.actions.value(0).id);
    EXPECT_EQ(appItems, (QStringList{"app.detected.io.ledgerly.Ledgerly=Ledgerly",
                                     "app.detected.org.example.Sketchpad=Sketchpad"}));

    QMap<QString, QStringList> found;  // action id -> matched paths
    for (const ScanEngine::ActionResult& result : store->state().results)
        for (const ScanEngine::MatchedFile& match : result.matches)
            found[result.id] << match.path;
    EXPECT_EQ(found.value(ledgerAction), (QStringList{ledgerCache, ledgerGpu}));
    EXPECT_EQ(found.value(sketchAction), QStringList{sketchCache});
    EXPECT_EQ(found.value(QStringLiteral("system.otherCaches.cache")), QStringList{orphan});
    // No folder is listed by two actions, nor one inside a folder another lists.
    for (auto a = found.cbegin(); a != found.cend(); ++a)
        for (auto b = found.cbegin(); b != found.cend(); ++b)
            if (a.key() != b.key()) {
                for (const QString& p : a.value())
                    for (const QString& q : b.value())
                        EXPECT_FALSE(within(p, q)) << p.toStdString() << " (" << a.key().toStdString() << ") in "
                                                   << q.toStdString() << " (" << b.key().toStdString() << ")";
            }

    // The detected items are recommended; the other caches are only offered.
    EXPECT_TRUE(store->state().checked.contains(ledgerAction));
    EXPECT_TRUE(store->state().checked.contains(sketchAction));
    EXPECT_FALSE(store->state().checked.contains(QStringLiteral("system.otherCaches.cache")));
    edit(*store, [&](CleanupState& next) { next.checked = {ledgerAction, sketchAction}; });
    QStringList reviewed;
    for (const CleanupSelectionReview& row : store->queries().selectionReview())
        reviewed << row.title + u':' + row.actionTitles.join(u',');
    EXPECT_EQ(reviewed, (QStringList{"Ledgerly:Cache and log folders", "Sketchpad:Cache and log folders"}));

    store->clean(false);
    ASSERT_TRUE(waitFor([&] { return store->state().phase != CleanupStore::Phase::cleaning; }, 60000));
    EXPECT_EQ(store->state().phase, CleanupStore::Phase::done);
    EXPECT_TRUE(store->state().lastClean.cleanFailures.isEmpty());
    QStringList trashed = {ledgerCache, ledgerGpu, sketchCache};
    trashed.sort();
    EXPECT_EQ(trashListedOriginals(home.home()), trashed);
    // What the apps keep beside their caches, and the unclaimed cache, stay.
    for (const QString& kept : {ledgerSettings, sketchData, orphan, program})
        EXPECT_TRUE(QFileInfo::exists(kept)) << kept.toStdString();
}

}  // namespace

#include "platform/fs/Trash.h"
#include "rules/HelperAllowlistGate.h"
#include "rules/RuleStore.h"
#include "scan/OtherCachesScanner.h"
#include "scan/ScanEngine.h"
#include "support/TempHome.h"

#include <QFile>
#include <QSet>

#include <gtest/gtest.h>

#include <algorithm>

using namespace tarnwick;

namespace {

QByteArray baselineBytes()
{
    QFile file(QStringLiteral(TARNWICK_SOURCE_DIR "/resources/rules-baseline.json"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(BaselineRulesTest, PassesValidationAndCarriesEveryTextInBothLanguages)
{
    const auto rules = RuleStore::validate(baselineBytes());
    ASSERT_TRUE(rules.has_value()) << rules.error().localizedDescription().toStdString();

    EXPECT_TRUE(HelperAllowlistGate::violations(*rules).isEmpty());

    QSet<QString> keys;
    QSet<QString> ids;
    for (const RuleCategory& category : rules->categories) {
        keys << category.titleKey << category.tipsKey;
        for (const RuleItem& item : category.items) {
            keys << item.titleKey << item.tipsKey;
            EXPECT_TRUE(item.id.startsWith(category.id + u'.')) << item.id.toStdString();
            EXPECT_FALSE(ids.contains(item.id));
            ids.insert(item.id);
            for (const RuleAction& action : item.actions) {
                keys << action.titleKey;
                EXPECT_FALSE(ids.contains(action.id));
                ids.insert(action.id);
                // Only user-tier actions may be recommended: they need no extra permission.
                if (action.recommend) {
                    EXPECT_EQ(item.effectiveTier(action), PermissionTier::user) << action.id.toStdString();
                }
                for (const RulePath& path : action.paths) {
                    if (path.value.startsWith(QLatin1String("~/."))) {
                        EXPECT_FALSE(item.minOS || action.minOS) << action.id.toStdString();
                    }
                }
            }
        }
    }
    // Conservative: the user's Trash (the one item that deletes outright) and rebuildable caches only, a Flatpak
    // app's cache folder among them; the leftovers of removed apps and dead login items are only offered,
    // never recommended, since what they match is judged by the scan, not by the path.
    const QString trashFolder = Trash::userTrashFolder(QStringLiteral("~"));
    const QStringList cacheFolders = {QStringLiteral("Caches"), QStringLiteral(".cache"), QStringLiteral("_cacache"),
                                      QStringLiteral("DerivedData")};
    bool sawTrash = false;
    for (const RuleCategory& category : rules->categories) {
        for (const RuleItem& item : category.items) {
            for (const RuleAction& action : item.actions) {
                if (action.type == ActionType::uninstallresidue || action.type == ActionType::brokenregister) {
                    EXPECT_FALSE(action.recommend || item.recommend) << action.id.toStdString();
                    continue;
                }
                for (const RulePath& path : action.paths) {
                    if (path.type != PathKind::abs)
                        continue;
                    if (item.id == QLatin1String("system.trash")) {
                        EXPECT_EQ(path.value, trashFolder) << action.id.toStdString();
                        sawTrash = true;
                        continue;
                    }
                    const QStringList components = path.value.split(u'/');
                    const bool flatpakCache =
                        path.value.startsWith(QLatin1String("~/.var/app/")) && components.value(4) == u"cache";
                    const bool inCache =
                        flatpakCache || std::any_of(cacheFolders.begin(), cacheFolders.end(),
                                                    [&](const QString& name) { return components.contains(name); });
                    EXPECT_TRUE(inCache) << action.id.toStdString() << " " << path.value.toStdString();
                }
            }
        }
    }
    EXPECT_TRUE(sawTrash);

    for (const char* language : {"en", "zh-Hans"}) {
        const auto table = rules->i18n.value(QString::fromLatin1(language));
        for (const QString& key : std::as_const(keys))
            EXPECT_FALSE(table.value(key).isEmpty()) << language << " " << key.toStdString();
    }
}

// The Linux counterpart of the Library caches: everything in ~/.cache that no other item claims.
TEST(BaselineRulesTest, OtherCachesListsWhatNoOtherItemClaimsLargestFirst)
{
    const auto rules = RuleStore::validate(baselineBytes());
    ASSERT_TRUE(rules.has_value());
    const RuleItem* otherCaches = nullptr;
    QStringList claimed;
    for (const RuleCategory& category : rules->categories)
        for (const RuleItem& item : category.items) {
            if (item.id == QLatin1String("system.otherCaches")) {
                otherCaches = &item;
                continue;
            }
            for (const RuleAction& action : item.actions)
                for (const RulePath& path : action.paths)
                    if (path.type == PathKind::abs && path.value.startsWith(QLatin1String("~/.cache/")))
                        claimed.append(path.value.section(u'/', 2, 2));
        }
    ASSERT_NE(otherCaches, nullptr);
    EXPECT_FALSE(otherCaches->recommend);
    ASSERT_EQ(otherCaches->actions.size(), 1);
    const RuleAction& action = otherCaches->actions[0];
    EXPECT_EQ(action.type, ActionType::othercaches);
    EXPECT_FALSE(action.recommend);
    ASSERT_EQ(action.paths.size(), 1);
    EXPECT_EQ(action.paths[0].value, "~/.cache");
    for (const QString& name : std::as_const(claimed))
        EXPECT_TRUE(action.excludedNames.value_or(QStringList()).contains(name)) << name.toStdString();

    test::TempHome home;
    home.writeFile(QStringLiteral(".cache/pip/http/blob"), QByteArray(50000, 'p'));                 // claimed
    home.writeFile(QStringLiteral(".cache/JetBrains/IdeaIC2024.1/index"), QByteArray(50000, 'j'));  // IDE
    home.writeFile(QStringLiteral(".cache/Google/AndroidStudio2024.1/x"), QByteArray(50000, 'g'));  // IDE
    home.writeFile(QStringLiteral(".cache/.hidden-tool/blob"), QByteArray(50000, 'h'));
    home.writeFile(QStringLiteral(".cache/loose-file"), QByteArray(50000, 'f'));
    home.writeFile(QStringLiteral(".cache/small-app/blob"), QByteArray(100, 's'));
    home.writeFile(QStringLiteral(".cache/big-app/data/blob"), QByteArray(60000, 'b'));
    ScanEngine engine(*rules, HomeDirectoryScope::current());
    const auto output = OtherCachesScanner::scanOtherCaches(engine, action, FakeRunningApps{});
    QStringList matched;
    for (const auto& match : output.matches)
        matched.append(match.path);
    EXPECT_EQ(matched.join(u' ').toStdString(),
              (home.path(QStringLiteral(".cache/big-app")) + u' ' + home.path(QStringLiteral(".cache/small-app")))
                  .toStdString());
    EXPECT_FALSE(output.isIncomplete);
}

}  // namespace

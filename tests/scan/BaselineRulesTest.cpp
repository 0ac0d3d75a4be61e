#include "platform/Trash.h"
#include "rules/HelperAllowlistGate.h"
#include "rules/RuleStore.h"
#include "scan/ScanEngine.h"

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
                if (action.recommend)
                    EXPECT_EQ(item.effectiveTier(action), PermissionTier::user) << action.id.toStdString();
                for (const RulePath& path : action.paths) {
                    if (path.value.startsWith(QLatin1String("~/.")))
                        EXPECT_FALSE(item.minOS || action.minOS) << action.id.toStdString();
                }
            }
        }
    }
    // Conservative: the user's Trash (the one item that deletes outright) and rebuildable caches only.
    const QString trashFolder = Trash::userTrashFolder(QStringLiteral("~"));
    const QStringList cacheFolders = {QStringLiteral("Caches"), QStringLiteral(".cache"), QStringLiteral("_cacache"),
                                      QStringLiteral("DerivedData")};
    bool sawTrash = false;
    for (const RuleCategory& category : rules->categories) {
        for (const RuleItem& item : category.items) {
            for (const RuleAction& action : item.actions) {
                for (const RulePath& path : action.paths) {
                    if (path.type != PathKind::abs)
                        continue;
                    if (item.id == QLatin1String("system.trash")) {
                        EXPECT_EQ(path.value, trashFolder) << action.id.toStdString();
                        sawTrash = true;
                        continue;
                    }
                    const QStringList components = path.value.split(u'/');
                    const bool inCache = std::any_of(cacheFolders.begin(), cacheFolders.end(),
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

}  // namespace

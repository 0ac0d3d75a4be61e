#include "scan/DryRunReport.h"
#include "support/TempHome.h"

#include "ScanFixtures.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cstdio>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

TEST(DryRunSpecialActions, ReportsOtherCachesResidueAndLanguages)
{
    TempHome home;
    writeFixtureFile(home.path(QStringLiteral("Library/Caches/com.gone.tool/Cache.db")), QByteArray(20000, 'c'));
    writeFixtureFile(home.path(QStringLiteral("Library/Caches/com.apple.Safari/x")), QByteArray(4096, 's'));
    writeFixtureFile(home.path(QStringLiteral("Library/Logs/com.gone.other.log")), QByteArray(4096, 'l'));
    writeFixtureFile(home.path(QStringLiteral("Applications/Editor.app/Contents/Info.plist")),
                     "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.example.editor</string>"
                     "</dict></plist>");
    writeFixtureFile(home.path(QStringLiteral("Applications/Editor.app/Contents/Resources/xx.lproj/Loc.strings")),
                     QByteArray(6000, 'f'));
    makeFixtureDir(home.path(QStringLiteral("Applications/Editor.app/Contents/Resources/en.lproj")));
    setTreeModified(home.path(QStringLiteral("Library")), QDateTime::currentDateTime().addYears(-1));

    CleanupRuleSet rules = CleanupRuleSet::empty();
    RuleCategory category;
    category.id = QStringLiteral("sys");
    RuleAction residue =
        makeAction(QStringLiteral("sys.residue.caches"),
                   {absPath(QStringLiteral("~/Library/Caches"), 1), absPath(QStringLiteral("~/Library/Logs"), 1)},
                   ActionType::uninstallresidue);
    category.items = {
        makeItem(QStringLiteral("sys.other"),
                 {makeAction(QStringLiteral("sys.other.caches"), {absPath(QStringLiteral("~/Library/Caches"), 1)},
                             ActionType::othercaches)}),
        makeItem(QStringLiteral("sys.residue"), {residue}),
        makeItem(QStringLiteral("sys.lang"),
                 {makeAction(QStringLiteral("sys.lang.apps"), {absPath(QStringLiteral("~/Applications"), 1)},
                             ActionType::language)}),
    };
    rules.categories = {category};

    char outBuffer[512] = {};
    FILE* out = fmemopen(outBuffer, sizeof outBuffer - 1, "w");
    FakePlatformInfo platform;
    FakeInstalledApps apps;
    DryRunReport::Environment environment{&platform, &apps, out, stderr};
    const QString path = home.root() + QStringLiteral("/report.json");
    ASSERT_EQ(DryRunReport::write(rules, path, environment), 0);
    std::fclose(out);

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray array = QJsonDocument::fromJson(file.readAll()).array();
    ASSERT_EQ(array.size(), 3);
    QHash<QString, QJsonObject> byAction;
    for (const QJsonValue& value : array)
        byAction.insert(value[QStringLiteral("actionId")].toString(), value.toObject());

    const QJsonObject other = byAction.value(QStringLiteral("sys.other.caches"));
    EXPECT_EQ(other[QStringLiteral("matchedCount")].toInteger(), 1);  // com.apple.* is never offered
    EXPECT_GE(other[QStringLiteral("totalLogicalBytes")].toInteger(), 20000);

    const QJsonObject gone = byAction.value(QStringLiteral("sys.residue.caches"));
    EXPECT_EQ(gone[QStringLiteral("matchedCount")].toInteger(), 2);  // the cache folder and the log file
    EXPECT_EQ(gone[QStringLiteral("categoryId")].toString(), QStringLiteral("sys"));

    const QJsonObject lang = byAction.value(QStringLiteral("sys.lang.apps"));
    EXPECT_EQ(lang[QStringLiteral("matchedCount")].toInteger(), 1);  // xx.lproj; en is kept
    EXPECT_EQ(lang[QStringLiteral("totalLogicalBytes")].toInteger(), 6000);
    EXPECT_GT(lang[QStringLiteral("totalBytes")].toInteger(), 0);
}

}  // namespace

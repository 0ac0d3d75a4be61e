#include "scan/IosBackupScanner.h"
#include "scan/LaunchItemScanner.h"
#include "scan/ScanEngine.h"
#include "support/PlistFixtures.h"
#include "support/TempHome.h"

#include "ScanFixtures.h"

#include <QDir>
#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

QByteArray backupInfo(const QString& device, const QString& date)
{
    return xmlDictPlist(QStringLiteral("<key>Target Identifier</key><string>%1</string>"
                                       "<key>Device Name</key><string>Phone</string>"
                                       "<key>Last Backup Date</key><date>%2</date>")
                            .arg(device, date));
}

struct Hostile {
    const char* name;
    QByteArray bytes;
};

const std::vector<Hostile>& hostilePlists()
{
    static const std::vector<Hostile> cases{
        {"3 MB of nested XML arrays", deeplyNestedXmlPlist(200000)},
        {"3 MB of nested binary arrays", deeplyNestedBinaryPlist(340000)},
        {"164 bytes of doubling references", doublingBinaryPlist()},
        {"2 MB of entity references in one string", entityHeavyXmlPlist(2 << 20)},
        {"one dictionary of 500,000 keys", manyKeysXmlPlist(500000, 500000)},
    };
    return cases;
}

class HostilePlistTest : public ::testing::Test {
protected:
    TempHome home;
    ScanEngine engine{rulesWithFilters(), HomeDirectoryScope::current()};
};

}  // namespace

// Each file counts as unreadable where it is met, and the scan goes on with the others.
TEST_F(HostilePlistTest, UnreadableWhereverTheScanMeetsThem)
{
    const QString agents = home.path(QStringLiteral("Library/LaunchAgents"));
    const QString backups = home.path(QStringLiteral("Library/Application Support/MobileSync/Backup"));
    const QString apps = home.path(QStringLiteral("Apps"));
    const QString brokenAgent = writeFixtureFile(
        agents + QStringLiteral("/com.example.broken.plist"),
        xmlDictPlist(QStringLiteral("<key>Program</key><string>%1</string>").arg(home.path(QStringLiteral("gone")))));
    const QString older = writeFixtureFile(backups + QStringLiteral("/old/Info.plist"),
                                           backupInfo(QStringLiteral("d"), QStringLiteral("2024-01-01T00:00:00Z")));
    const QString newer = writeFixtureFile(backups + QStringLiteral("/new/Info.plist"),
                                           backupInfo(QStringLiteral("d"), QStringLiteral("2024-02-01T00:00:00Z")));
    writeFixtureFile(apps + QStringLiteral("/Good.app/Contents/Info.plist"),
                     xmlDictPlist(QStringLiteral("<key>CFBundleIdentifier</key><string>com.example.good</string>")));

    for (const Hostile& c : hostilePlists()) {
        SCOPED_TRACE(c.name);
        QElapsedTimer timer;
        timer.start();
        const QString agent = writeFixtureFile(agents + QStringLiteral("/com.example.hostile.plist"), c.bytes);
        const QString hostileBackup =
            QFileInfo(writeFixtureFile(backups + QStringLiteral("/hostile/Info.plist"), c.bytes)).absolutePath();
        const QString hostileApp =
            QFileInfo(writeFixtureFile(apps + QStringLiteral("/Hostile.app/Contents/Info.plist"), c.bytes))
                .absolutePath()
                .section(u'/', 0, -2);

        EXPECT_FALSE(LaunchItemScanner::isBrokenLaunchItem(agent));
        const auto launch = LaunchItemScanner::scanBrokenLaunchItems(
            engine, makeAction(QStringLiteral("launch"), {absPath(QStringLiteral("~/Library/LaunchAgents"), 1)},
                               ActionType::brokenregister));
        ASSERT_EQ(launch.matches.size(), 1);
        EXPECT_EQ(launch.matches[0].path, brokenAgent);

        const auto ios = IosBackupScanner::scanIOSBackups(
            engine, makeAction(QStringLiteral("ios"),
                               {absPath(QStringLiteral("~/Library/Application Support/MobileSync/Backup"), 1)},
                               ActionType::iosBackup));
        QStringList offered;
        for (const auto& match : ios.matches)
            offered.append(match.path);
        offered.sort();
        EXPECT_EQ(offered, (QStringList{QFileInfo(newer).absolutePath(), QFileInfo(older).absolutePath()}));
        EXPECT_FALSE(offered.contains(hostileBackup));

        const auto hostileCandidate = engine.makeCandidate(hostileApp, false);
        ASSERT_TRUE(hostileCandidate);
        EXPECT_FALSE(hostileCandidate->bundleId.has_value());
        const auto goodCandidate = engine.makeCandidate(apps + QStringLiteral("/Good.app"), false);
        ASSERT_TRUE(goodCandidate);
        EXPECT_EQ(goodCandidate->bundleId, QStringLiteral("com.example.good"));
        const auto generic =
            engine.scanPaths(makeAction(QStringLiteral("apps"), {absPath(QStringLiteral("~/Apps"), 1)}));
        EXPECT_EQ(generic.matches.size(), 2);
        EXPECT_LT(timer.elapsed(), 5000);
    }
}

TEST_F(HostilePlistTest, BackupDatedAfter2069StaysTheProtectedNewest)
{
    const QString backups = home.path(QStringLiteral("Library/Application Support/MobileSync/Backup"));
    writeFixtureFile(backups + QStringLiteral("/future/Info.plist"),
                     backupInfo(QStringLiteral("d"), QStringLiteral("2080-03-04T05:06:00Z")));
    writeFixtureFile(backups + QStringLiteral("/today/Info.plist"),
                     backupInfo(QStringLiteral("d"), QStringLiteral("2024-03-04T05:06:00Z")));
    const auto ios = IosBackupScanner::scanIOSBackups(
        engine, makeAction(QStringLiteral("ios"),
                           {absPath(QStringLiteral("~/Library/Application Support/MobileSync/Backup"), 1)},
                           ActionType::iosBackup));
    ASSERT_EQ(ios.matches.size(), 2);
    for (const auto& match : ios.matches) {
        const bool future = match.path.endsWith(QLatin1String("/future"));
        EXPECT_EQ(match.isProtected, future) << match.path.toStdString();
        const QString note = match.note.value_or(QString());
        EXPECT_TRUE(note.startsWith(future ? QStringLiteral("Phone · 2080-") : QStringLiteral("Phone · 2024-")))
            << note.toStdString();
    }
}

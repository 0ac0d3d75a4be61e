#include "relocation/RelocationLedger.h"

#include "platform/AppPaths.h"
#include "relocation/RelocationFixtures.h"
#include "support/RunAsUnprivileged.h"
#include "support/TempHome.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::test {
namespace {

RelocationRecord fullRecord() {
    RelocationRecord r;
    r.appID = QStringLiteral("wechat");
    r.bundleIDs = {QStringLiteral("com.tencent.xinWeChat")};
    r.sourcePath = QStringLiteral("/home/u/Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files");
    r.targetPath = QStringLiteral("/media/u/T7/Hollisk 数据迁移/wechat/xwechat_files");
    r.targetRelativePath = QStringLiteral("Hollisk 数据迁移/wechat/xwechat_files");
    r.volumeUUID = QStringLiteral("0B5E55ED-0000-4000-8000-00000000C0DE");
    r.volumeName = QStringLiteral("T7");
    r.createdAt = QDateTime(QDate(2026, 3, 14), QTime(15, 9, 26), Qt::UTC);
    r.state = RelocationRecord::State::stable;
    return r;
}

RelocationRecord bareRecord() {
    RelocationRecord r;
    r.appID = QStringLiteral("qq");
    r.bundleIDs = {QStringLiteral("com.tencent.qq"), QStringLiteral("com.tencent.qq.other")};
    r.sourcePath = QStringLiteral("/home/u/QQ");
    r.targetPath = QStringLiteral("/elsewhere/QQ");
    r.createdAt = QDateTime(QDate(2025, 12, 31), QTime(23, 59, 59), Qt::UTC);
    r.state = RelocationRecord::State::broken;
    return r;
}

mode_t modeOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList corruptCopies(const QString& folder) {
    return QDir(folder).entryList({QStringLiteral("relocation-ledger.corrupt-*.json")}, QDir::Files | QDir::System);
}

TEST(RelocationLedger, RoundTripsRecordsWithAndWithoutTheOptionalKeys) {
    TempHome home;
    RelocationLedger ledger;
    const std::vector<RelocationRecord> records{fullRecord(), bareRecord()};
    ASSERT_TRUE(ledger.save(records));
    const QString path = AppPaths::preferredDataFolder() + QStringLiteral("/relocation-ledger.json");
    EXPECT_EQ(ledger.filePath(), path);
    EXPECT_EQ(RelocationLedger().load(), records);

    const QByteArray bytes = readAll(path);
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    ASSERT_TRUE(document.isArray());
    EXPECT_EQ(document.array()[0].toObject().keys(),
              (QStringList{"appID", "bundleIDs", "createdAt", "sourcePath", "state", "targetPath",
                           "targetRelativePath", "volumeName", "volumeUUID"}));
    EXPECT_EQ(document.array()[1].toObject().keys(),
              (QStringList{"appID", "bundleIDs", "createdAt", "sourcePath", "state", "targetPath"}));
    EXPECT_EQ(document.array()[0].toObject().value("createdAt").toString(), QStringLiteral("2026-03-14T15:09:26Z"));
    EXPECT_EQ(document.array()[1].toObject().value("state").toString(), QStringLiteral("broken"));
    EXPECT_TRUE(bytes.contains("\n    ")) << "indented";
    // Keys appear in sorted order in the text too.
    EXPECT_LT(bytes.indexOf("\"appID\""), bytes.indexOf("\"bundleIDs\""));
    EXPECT_LT(bytes.indexOf("\"volumeName\""), bytes.indexOf("\"volumeUUID\""));

    ASSERT_TRUE(ledger.save({}));
    EXPECT_EQ(readAll(path).trimmed(), QByteArray("[]"));
    EXPECT_TRUE(ledger.load().empty());
}

TEST(RelocationLedger, LoadWithoutAFileCreatesNothing) {
    TempHome home;
    const QString folder = AppPaths::preferredDataFolder();
    EXPECT_TRUE(RelocationLedger().load().empty());
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(folder).absolutePath()));
}

TEST(RelocationLedger, UndecodableFilesAreSetAsideWithTheirBytesAndLoadEmpty) {
    const QByteArray valid = RelocationLedger::encode({fullRecord()});
    auto variant = [&](const QByteArray& from, const QByteArray& to) {
        QByteArray copy = valid;
        return copy.replace(from, to);
    };
    const struct {
        const char* name;
        QByteArray content;
    } cases[] = {
        {"empty file", ""},
        {"not an array", "{\"appID\": \"wechat\"}"},
        {"not JSON", "[{\"appID\": "},
        {"fractional second", variant("15:09:26Z", "15:09:26.250Z")},
        {"other offset", variant("15:09:26Z", "15:09:26+02:00")},
        {"UTC written as an offset", variant("15:09:26Z", "15:09:26+00:00")},
        {"unknown state", variant("\"stable\"", "\"moved\"")},
        {"missing required key", variant("\"appID\"", "\"appId\"")},
        {"optional key of the wrong type", variant("\"T7\"", "7")},
        {"bundle id not text", variant("\"com.tencent.xinWeChat\"", "1")},
        {"invalid date", variant("2026-03-14", "2026-02-30")},
        {"invalid UTF-8", variant("T7", "T\xff")},
    };
    for (const auto& c : cases) {
        TempHome home;
        RelocationLedger ledger;
        ASSERT_TRUE(ledger.save({}));
        const QString folder = QFileInfo(ledger.filePath()).absolutePath();
        // An older copy from an earlier failure stays as it is.
        const QString older = folder + QStringLiteral("/relocation-ledger.corrupt-1000.json");
        writeFile(older, "older");
        writeFile(ledger.filePath(), c.content);
        EXPECT_TRUE(ledger.load().empty()) << c.name;
        EXPECT_FALSE(QFileInfo::exists(ledger.filePath())) << c.name;
        EXPECT_EQ(readAll(older), QByteArray("older")) << c.name;
        QStringList copies = corruptCopies(folder);
        ASSERT_EQ(copies.removeAll(QStringLiteral("relocation-ledger.corrupt-1000.json")), 1) << c.name;
        ASSERT_EQ(copies.size(), 1) << c.name;
        const QString fresh = copies[0];
        EXPECT_EQ(readAll(folder + u'/' + fresh), c.content) << c.name;
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^relocation-ledger\\.corrupt-[0-9]{10}(-[0-9]+)?\\.json$"))
                        .match(fresh)
                        .hasMatch())
            << fresh.toStdString();
    }
}

TEST(RelocationLedger, AFifoOrAHugeFileInItsPlaceIsSetAsideAtOnce) {
    TempHome home;
    RelocationLedger ledger;
    ASSERT_TRUE(ledger.save({fullRecord()}));
    const QString folder = QFileInfo(ledger.filePath()).absolutePath();
    QFile::remove(ledger.filePath());
    ASSERT_EQ(::mkfifo(QFile::encodeName(ledger.filePath()).constData(), 0600), 0);
    EXPECT_TRUE(ledger.load().empty());
    EXPECT_EQ(corruptCopies(folder).size(), 1);

    {
        QFile huge(ledger.filePath());
        ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
        ASSERT_TRUE(huge.resize(RelocationLedger::maxFileBytes + 1));
    }
    EXPECT_TRUE(ledger.load().empty());
    EXPECT_FALSE(QFileInfo::exists(ledger.filePath()));

    // A link in its place is not followed, even to a good ledger.
    const QString good = home.root() + QStringLiteral("/good.json");
    writeFile(good, RelocationLedger::encode({fullRecord()}));
    ASSERT_EQ(::symlink(QFile::encodeName(good).constData(), QFile::encodeName(ledger.filePath()).constData()), 0);
    EXPECT_TRUE(ledger.load().empty());
    EXPECT_EQ(RelocationLedger(good).load(), std::vector<RelocationRecord>{fullRecord()});
}

TEST(RelocationLedger, SaveMakesFolderAndFilePrivateWhateverTheyWereBefore) {
    TempHome home;
    RelocationLedger ledger;
    ASSERT_TRUE(ledger.save({bareRecord()}));
    const QString folder = QFileInfo(ledger.filePath()).absolutePath();
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(ledger.filePath()), 0600u);
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(ledger.filePath()).constData(), 0644), 0);
    ASSERT_TRUE(ledger.save({fullRecord()}));
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(ledger.filePath()), 0600u);
    EXPECT_EQ(ledger.load(), std::vector<RelocationRecord>{fullRecord()});
}

TEST(RelocationLedger, AFailedSaveIsReported) {
    TempHome home;
    const QString blocker = writeFile(home.root() + QStringLiteral("/plain-file"), "x");
    EXPECT_FALSE(RelocationLedger(blocker + QStringLiteral("/relocation-ledger.json")).save({fullRecord()}));
}

TEST(RelocationLedger, ADamagedFileThatCannotBeSetAsideIsNotOverwritten) {
    TempHome home;
    RelocationLedger ledger;
    ASSERT_TRUE(ledger.save({}));
    const QString folder = QFileInfo(ledger.filePath()).absolutePath();
    writeFile(ledger.filePath(), "damaged");
    // Every name a set-aside copy could take in this second and the next is taken.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (qint64 second : {now, now + 1}) {
        for (int n = 1; n <= 100; ++n) {
            const QString suffix = n > 1 ? QStringLiteral("-%1").arg(n) : QString();
            writeFile(folder + QStringLiteral("/relocation-ledger.corrupt-%1%2.json").arg(second).arg(suffix), "old");
        }
    }
    EXPECT_FALSE(ledger.save({fullRecord()}));
    EXPECT_EQ(readAll(ledger.filePath()), QByteArray("damaged"));
    EXPECT_TRUE(ledger.load().empty());
    EXPECT_EQ(readAll(ledger.filePath()), QByteArray("damaged"));
}

TEST(RelocationLedger, ADamagedFileIsSetAsideBeforeASaveReplacesIt) {
    TempHome home;
    RelocationLedger ledger;
    ASSERT_TRUE(ledger.save({}));
    writeFile(ledger.filePath(), "not a ledger");
    ASSERT_TRUE(ledger.save({bareRecord()}));
    const QString folder = QFileInfo(ledger.filePath()).absolutePath();
    const QStringList copies = corruptCopies(folder);
    ASSERT_EQ(copies.size(), 1);
    EXPECT_EQ(readAll(folder + u'/' + copies[0]), QByteArray("not a ledger"));
    EXPECT_EQ(ledger.load(), std::vector<RelocationRecord>{bareRecord()});
}

}  // namespace
}  // namespace tarnwick::test

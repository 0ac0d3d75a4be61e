/*
 * Checks how relocation records and journal entries become one JSON array on disk, come back
 * unchanged, and are rescued when the file is damaged. Builders supply values with fixed contents;
 * the tests write them through RelocationLedger and compare both the decoded values and the raw
 * bytes. Damage is made by replacing pieces of encoded text, so the literals in the builders and
 * in the table of broken files have to match. A ledger built without a path takes its place from
 * AppPaths, so each test creates its TempHome first.
 */
#include "relocation/RelocationLedger.h"

#include "platform/home/AppPaths.h"
#include "relocation/RelocationFixtures.h"
#include "support/RunAsUnprivileged.h"
#include "support/TempHome.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::test {
namespace {

// Sets the three optional fields (relative target, volume UUID, volume name), so its JSON object
// has nine keys. The damage table searches for texts that come from here, such as "T7",
// "15:09:26Z" and "2026-03-14"; after a change here a replacement may match nothing and leave its
// case with an undamaged file.
RelocationRecord fullRecord()
{
    RelocationRecord r;
    r.appID = QStringLiteral("wechat");
    r.bundleIDs = {QStringLiteral("com.tencent.xinWeChat")};
    r.sourcePath = QStringLiteral("/home/u/Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files");
    r.targetPath = QStringLiteral("/media/u/T7/Hollisk 数据迁移/wechat/xwechat_files");
    r.targetRelativePath = QStringLiteral("Hollisk 数据迁移/wechat/xwechat_files");
    r.volumeUUID = QStringLiteral("0B5E55ED-0000-4000-8000-00000000C0DE");
    r.volumeName = QStringLiteral("T7");
    // A whole second in UTC, because the file holds the time as "2026-03-14T15:09:26Z" and the
    // reader takes neither fractions nor offsets. A value with milliseconds could not come back
    // equal.
    r.createdAt = QDateTime(QDate(2026, 3, 14), QTime(15, 9, 26), Qt::UTC);
    r.state = RelocationRecord::State::stable;
    return r;
}

// The counterpart of fullRecord: the optional fields stay unset and must be left out of the JSON,
// not written as empty text. Two bundle identifiers check that the list keeps more than one
// element.
RelocationRecord bareRecord()
{
    RelocationRecord r;
    r.appID = QStringLiteral("qq");
    r.bundleIDs = {QStringLiteral("com.tencent.qq"), QStringLiteral("com.tencent.qq.other")};
    r.sourcePath = QStringLiteral("/home/u/QQ");
    r.targetPath = QStringLiteral("/elsewhere/QQ");
    r.createdAt = QDateTime(QDate(2025, 12, 31), QTime(23, 59, 59), Qt::UTC);
    r.state = RelocationRecord::State::broken;
    return r;
}

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type: 0100600 for a regular file becomes 0600. A path that cannot be examined gives 0, which
// matches none of the modes expected below.
mode_t modeOf(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Gives empty bytes both for an empty file and for one that cannot be opened, so a test that must
// tell them apart has to check existence separately.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns bare names, not paths. QDir::System is needed because a FIFO that was set aside is no
// regular file and QDir::Files alone would leave it out.
QStringList corruptCopies(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral("relocation-ledger.corrupt-*.json")}, QDir::Files | QDir::System);
}

TEST(RelocationLedger, RoundTripsRecordsWithAndWithoutTheOptionalKeys)
{
    TempHome home;
    RelocationLedger ledger;
    const std::vector<RelocationRecord> records{fullRecord(), bareRecord()};
    ASSERT_TRUE(ledger.save(records));
    const QString path = AppPaths::preferredDataFolder() + QStringLiteral("/relocation-ledger.json");
    EXPECT_EQ(ledger.filePath(), path);
    // Read through a second ledger object, so the values have to come from the file and not from
    // anything the first object might hold.
    EXPECT_EQ(RelocationLedger().load(), records);

    const QByteArray bytes = readAll(path);
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    ASSERT_TRUE(document.isArray());
    // QJsonObject gives its keys sorted whatever their order in the file. This comparison
    // therefore proves which keys exist, and the order of the text needs the index comparisons
    // further down.
    EXPECT_EQ(document.array()[0].toObject().keys(),
              (QStringList{"appID", "bundleIDs", "createdAt", "sourcePath", "state", "targetPath", "targetRelativePath",
                           "volumeName", "volumeUUID"}));
    EXPECT_EQ(document.array()[1].toObject().keys(),
              (QStringList{"appID", "bundleIDs", "createdAt", "sourcePath", "state", "targetPath"}));
    EXPECT_EQ(document.array()[0].toObject().value("createdAt").toString(), QStringLiteral("2026-03-14T15:09:26Z"));
    EXPECT_EQ(document.array()[1].toObject().value("state").toString(), QStringLiteral("broken"));
    EXPECT_TRUE(bytes.contains("\n    ")) << "indented";
    // Keys appear in sorted order in the text too.
    EXPECT_LT(bytes.indexOf("\"appID\""), bytes.indexOf("\"bundleIDs\""));
    EXPECT_LT(bytes.indexOf("\"volumeName\""), bytes.indexOf("\"volumeUUID\""));

    // Saving no records leaves a file with an empty array instead of removing it. The text is
    // trimmed before the comparison so that a final newline does not matter.
    ASSERT_TRUE(ledger.save({}));
    EXPECT_EQ(readAll(path).trimmed(), QByteArray("[]"));
    EXPECT_TRUE(ledger.load().empty());
}

TEST(RelocationLedger, LoadWithoutAFileCreatesNothing)
{
    TempHome home;
    const QString folder = AppPaths::preferredDataFolder();
    EXPECT_TRUE(RelocationLedger().load().empty());
    EXPECT_FALSE(QFileInfo::exists(folder));
    // Even the parent of the data folder must still be absent: reading may not prepare folders for
    // a later save.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(folder).absolutePath()));
}

// Starts from begin and then puts fixed values over the identifier and the start time. The outcome
// and the restore path stay as begin left them; the rollback entry in the round-trip test covers
// those two.
RelocationJournalEntry journalEntry()
{
    RelocationJournalEntry e = RelocationJournalEntry::begin(RelocationJournalEntry::Operation::migrate, fullRecord());
    e.id = QStringLiteral("4F1C2D3E-0000-4000-8000-000000000001");
    e.startedAt = QDateTime(QDate(2026, 3, 14), QTime(15, 0, 0), Qt::UTC);
    e.step = RelocationJournalEntry::Step::verified;
    e.stagingPath = QStringLiteral("/media/u/T7/Hollisk 数据迁移/.staging-00000000-0000-4000-8000-000000000002");
    e.stagingRelativePath = QStringLiteral("Hollisk 数据迁移/.staging-00000000-0000-4000-8000-000000000002");
    e.setAsidePath = QStringLiteral(
        "/home/u/Library/Containers/com.tencent.xinWeChat/Data/Documents/.xwechat_files.hollisk-old-0A1B2C3D");
    e.linkPath = QStringLiteral(
        "/home/u/Library/Containers/com.tencent.xinWeChat/Data/Documents/.xwechat_files.hollisk-link-0A1B2C3D");
    FileIdentity identity;
    // 2^40 + 7 needs more than 32 bits; cut to a 32-bit integer it would come back as 7.
    identity.device = (std::int64_t(1) << 40) + 7;  // beyond what a JSON number holds exactly
    // Doubles near 2^63 lie 2048 apart, so this number stored as a double would come back as
    // exactly 2^63 and the round trip would not compare equal.
    identity.inode = (std::uint64_t(1) << 63) + 9;
    identity.type = S_IFDIR;
    identity.birth = FileStamp{1773500000, 123456789};
    // The same variable serves twice, so the order counts: this copy is taken while the birth
    // stamp is set and before the change stamp is. The second identity then has a change stamp and
    // no birth stamp, which covers both forms.
    e.sourceIdentity = identity;
    identity.change = FileStamp{1773500001, 5};
    identity.birth.reset();
    e.copyIdentity = identity;
    return e;
}

TEST(RelocationLedger, JournalEntriesFollowTheRecordsAndRoundTrip)
{
    TempHome home;
    RelocationLedger ledger;
    RelocationJournalEntry rollback =
        RelocationJournalEntry::begin(RelocationJournalEntry::Operation::restore, bareRecord());
    rollback.startedAt = QDateTime(QDate(2026, 3, 15), QTime(8, 0, 0), Qt::UTC);
    rollback.restorePath = QStringLiteral("/home/u/.QQ.hollisk-restore-89ABCDEF");
    rollback.outcome = RelocationJournalEntry::Outcome::atHome;
    // The final false is the repaired flag. Since the whole value is compared after reading, an
    // undamaged file must also come back without a request to write it again.
    const RelocationLedger::Contents contents{{fullRecord(), bareRecord()}, {journalEntry(), rollback}, false};
    ASSERT_TRUE(ledger.write(contents));
    EXPECT_EQ(ledger.read(), contents);
    EXPECT_EQ(ledger.load(), contents.records);
    const QJsonArray array = QJsonDocument::fromJson(readAll(ledger.filePath())).array();
    // Two records and two journal entries share one flat array: the records sit at 0 and 1, the
    // entries at 2 and 3. The "operation" key is found in an entry and not in a record, and load
    // returns the records alone.
    ASSERT_EQ(array.size(), 4);
    EXPECT_FALSE(array[1].toObject().contains(QStringLiteral("operation")));
    EXPECT_EQ(array[2].toObject().value(QStringLiteral("operation")).toString(), QStringLiteral("migrate"));
    EXPECT_EQ(array[3].toObject().value(QStringLiteral("outcome")).toString(), QStringLiteral("atHome"));
}

// Hostile or damaged files: what the ledger can still use is kept, the file as it was is set aside
// beside it (so nothing of it is lost), and no case takes long. A record, or a journal entry, that cannot
// be read costs only itself; of two records of one data folder the newer (the later on a tie) is kept.
TEST(RelocationLedger, HostileFilesAreSetAsideAndWhatCanBeReadIsKept)
{
    const QByteArray valid = RelocationLedger::encode({fullRecord()});
    // Replaces each occurrence of the text, not just the first. "T7" stands in both the target
    // path and the volume name, while "\"T7\"" with its quotes matches the volume name alone.
    auto variant = [&](const QByteArray& from, const QByteArray& to) {
        QByteArray copy = valid;
        return copy.replace(from, to);
    };
    // A file of three records, the middle one changed as given.
    const auto withMiddle = [](const char* from, const char* to) {
        // The middle record is encoded and damaged on its own before the three are joined. The
        // third record is also in the state "broken", so a replacement in the joined text would
        // have damaged both.
        QByteArray middle = RelocationLedger::encode({bareRecord()});
        middle.replace(from, to);
        QJsonArray array = QJsonDocument::fromJson(RelocationLedger::encode({fullRecord()})).array();
        array.append(QJsonDocument::fromJson(middle).array()[0]);
        RelocationRecord third = bareRecord();
        third.sourcePath = QStringLiteral("/home/u/Other");
        array.append(QJsonDocument::fromJson(RelocationLedger::encode({third})).array()[0]);
        return QJsonDocument(array).toJson();
    };
    // Must stay equal to the third record built inside withMiddle, since the table expects it
    // back. Its own source path keeps it from counting as a duplicate of the middle record.
    RelocationRecord third = bareRecord();
    third.sourcePath = QStringLiteral("/home/u/Other");
    RelocationRecord older = fullRecord(), newer = fullRecord();
    // Thirty days before 14 March 2026 is 12 February. The source path stays the same, so the two
    // compete for one place, and their different states and targets show which of them was kept.
    older.createdAt = older.createdAt.addDays(-30);
    older.state = RelocationRecord::State::broken;
    newer.targetPath = QStringLiteral("/media/u/Other/Hollisk 数据迁移/wechat/xwechat_files");
    const auto twice = [](const RelocationRecord& first, const RelocationRecord& second) {
        QJsonArray array = QJsonDocument::fromJson(RelocationLedger::encode({first, second})).array();
        return QJsonDocument(array).toJson();
    };
    QByteArray notAnObject = [&] {
        QJsonArray array = QJsonDocument::fromJson(RelocationLedger::encode({fullRecord(), third})).array();
        // Puts a bare number between two good records, so the reader has to step over an element
        // that has no keys at all.
        array.insert(1, QJsonValue(7));
        return QJsonDocument(array).toJson();
    }();
    // Damages the step name of the journal entry and leaves the record before it intact, so the
    // case expects one record and an empty journal.
    QByteArray badEntry = RelocationLedger::encodeContents({{fullRecord()}, {journalEntry()}, false});
    badEntry.replace("\"verified\"", "\"halfway\"");
    const std::vector<RelocationRecord> none;
    const struct {
        const char* name;
        QByteArray content;
        std::vector<RelocationRecord> kept;
        bool wholeFile = false;  // nothing of it could be read: nothing is to be written back
    } cases[] = {
        {"empty file", "", none, true},
        {"not an array", "{\"appID\": \"wechat\"}", none, true},
        {"not JSON", "[{\"appID\": ", none, true},
        {"invalid UTF-8", variant("T7", "T\xff"), none, true},
        {"fractional second", variant("15:09:26Z", "15:09:26.250Z"), none},
        {"other offset", variant("15:09:26Z", "15:09:26+02:00"), none},
        {"UTC written as an offset", variant("15:09:26Z", "15:09:26+00:00"), none},
        {"unknown state", variant("\"stable\"", "\"moved\""), none},
        {"missing required key", variant("\"appID\"", "\"appId\""), none},
        {"optional key of the wrong type", variant("\"T7\"", "7"), none},
        {"bundle id not text", variant("\"com.tencent.xinWeChat\"", "1"), none},
        {"invalid date", variant("2026-03-14", "2026-02-30"), none},
        {"one record of three with an unknown state", withMiddle("\"broken\"", "\"moved\""), {fullRecord(), third}},
        {"one record of three without its source", withMiddle("\"sourcePath\"", "\"source\""), {fullRecord(), third}},
        {"one record of three that is no object", notAnObject, {fullRecord(), third}},
        {"two records of one folder, the newer last", twice(older, newer), {newer}},
        {"two records of one folder, the newer first", twice(newer, older), {newer}},
        {"a journal entry of an unknown step", badEntry, {fullRecord()}},
    };
    // A new home for each case keeps set-aside copies of one case out of the count of the next.
    for (const auto& c : cases) {
        TempHome home;
        RelocationLedger ledger;
        ASSERT_TRUE(ledger.save({}));
        const QString folder = QFileInfo(ledger.filePath()).absolutePath();
        // An older copy from an earlier failure stays as it is.
        const QString older = folder + QStringLiteral("/relocation-ledger.corrupt-1000.json");
        // The four-digit number cannot clash with a name made from the present time, which has ten
        // digits, so exactly one further copy has to appear.
        writeFile(older, "older");
        writeFile(ledger.filePath(), c.content);
        QElapsedTimer timer;
        timer.start();
        const RelocationLedger::Contents read = ledger.read();
        EXPECT_LT(timer.elapsed(), 5000) << c.name;
        EXPECT_EQ(read.records, c.kept) << c.name;
        EXPECT_TRUE(read.journal.empty()) << c.name;
        // An array whose records are all unreadable still counts as read: nothing is kept, yet an
        // empty ledger is to be written. The four cases marked wholeFile could not be read as an
        // array and report false.
        EXPECT_EQ(read.repaired, !c.wholeFile) << c.name << ": what was read is to be written again";
        // Reading moves the damaged file away but does not write the kept records back. That is
        // left to the caller, who learns of it through the repaired flag.
        EXPECT_FALSE(QFileInfo::exists(ledger.filePath())) << c.name;
        EXPECT_EQ(readAll(older), QByteArray("older")) << c.name;
        QStringList copies = corruptCopies(folder);
        // removeAll both checks that the older copy is listed once and takes it out, so what
        // remains is the copy made by this read.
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

TEST(RelocationLedger, AFifoOrAHugeFileInItsPlaceIsSetAsideAtOnce)
{
    TempHome home;
    RelocationLedger ledger;
    ASSERT_TRUE(ledger.save({fullRecord()}));
    const QString folder = QFileInfo(ledger.filePath()).absolutePath();
    QFile::remove(ledger.filePath());
    // Opening a FIFO for reading normally waits for a writer, and none comes here. A load that
    // opened it like a plain file would hang the test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(ledger.filePath()).constData(), 0600), 0);
    EXPECT_TRUE(ledger.load().empty());
    EXPECT_EQ(corruptCopies(folder).size(), 1);

    {
        QFile huge(ledger.filePath());
        ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
        // Resizing makes a sparse file one byte over the limit without writing its contents. The
        // inner block closes it before the ledger looks at it.
        ASSERT_TRUE(huge.resize(RelocationLedger::maxFileBytes + 1));
    }
    EXPECT_TRUE(ledger.load().empty());
    EXPECT_FALSE(QFileInfo::exists(ledger.filePath()));

    // A link in its place is not followed, even to a good ledger.
    const QString good = home.root() + QStringLiteral("/good.json");
    writeFile(good, RelocationLedger::encode({fullRecord()}));
    ASSERT_EQ(::symlink(QFile::encodeName(good).constData(), QFile::encodeName(ledger.filePath()).constData()), 0);
    EXPECT_TRUE(ledger.load().empty());
    // The link's target is still there and readable as a ledger, so the empty result before came
    // from refusing the link and not from bad contents.
    EXPECT_EQ(RelocationLedger(good).load(), std::vector<RelocationRecord>{fullRecord()});
}

TEST(RelocationLedger, SaveMakesFolderAndFilePrivateWhateverTheyWereBefore)
{
    TempHome home;
    RelocationLedger ledger;
    ASSERT_TRUE(ledger.save({bareRecord()}));
    const QString folder = QFileInfo(ledger.filePath()).absolutePath();
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(ledger.filePath()), 0600u);
    // Loosens both modes after a first save, because a save that set them only on creation would
    // pass the checks above.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(ledger.filePath()).constData(), 0644), 0);
    ASSERT_TRUE(ledger.save({fullRecord()}));
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(ledger.filePath()), 0600u);
    EXPECT_EQ(ledger.load(), std::vector<RelocationRecord>{fullRecord()});
}

TEST(RelocationLedger, AFailedSaveIsReported)
{
    TempHome home;
    // A plain file in the place of a parent folder makes the path impossible to create. This fails
    // for root as well, which denied permissions would not.
    const QString blocker = writeFile(home.root() + QStringLiteral("/plain-file"), "x");
    EXPECT_FALSE(RelocationLedger(blocker + QStringLiteral("/relocation-ledger.json")).save({fullRecord()}));
}

TEST(RelocationLedger, ADamagedFileThatCannotBeSetAsideIsNotOverwritten)
{
    TempHome home;
    RelocationLedger ledger;
    ASSERT_TRUE(ledger.save({}));
    const QString folder = QFileInfo(ledger.filePath()).absolutePath();
    writeFile(ledger.filePath(), "damaged");
    // Every name a set-aside copy could take in this second and the next is taken.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // For a second s the names are s, s-2 and so on to s-100: one hundred a second, two hundred in
    // all. The following second is filled too in case the clock ticks before the save.
    for (qint64 second : {now, now + 1}) {
        for (int n = 1; n <= 100; ++n) {
            const QString suffix = n > 1 ? QStringLiteral("-%1").arg(n) : QString();
            writeFile(folder + QStringLiteral("/relocation-ledger.corrupt-%1%2.json").arg(second).arg(suffix), "old");
        }
    }
    // The save has to fail here, since going on would destroy the only copy of the damaged
    // contents.
    EXPECT_FALSE(ledger.save({fullRecord()}));
    EXPECT_EQ(readAll(ledger.filePath()), QByteArray("damaged"));
    EXPECT_TRUE(ledger.load().empty());
    EXPECT_EQ(readAll(ledger.filePath()), QByteArray("damaged"));
}

TEST(RelocationLedger, ADamagedFileIsSetAsideBeforeASaveReplacesIt)
{
    TempHome home;
    RelocationLedger ledger;
    ASSERT_TRUE(ledger.save({}));
    // No read comes between the damage and the save, so the save itself has to examine the file it
    // is about to replace.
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

/*
 * Checks that a PlacementRecord survives what a run can find on disk. The tests plant a file under
 * the record's name, construct a record on that folder, then add, find and drop entries and look
 * at the folder itself. Further records built on the same folder stand in for a later run, so only
 * what reached the disk can be found through them.
 */
#include "deepclean/TransferPlacements.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

using namespace tarnwick;
using namespace tarnwick::TransferService;

namespace {

// Source and size are the same in each result and only the path differs, so entryFor({}) serves as
// a lookup key for an entry noted under another path.
PlacementRecord::Entry entryFor(const QString& path)
{
    PlacementRecord::Entry entry;
    // Numbers beyond a JSON number's 53 bits, as inode numbers and devices of large disks are.
    entry.source.device = std::int64_t((std::uint64_t(259) << 32) | 7);
    // A double near 2^60 steps by 256, so the 3 would vanish if this number passed through one.
    entry.source.inode = (std::uint64_t(1) << 60) + 3;
    entry.source.type = S_IFREG;
    entry.source.birth = FileStamp{1'700'000'000, 123'456'789};
    // Too large for 32 bits, where it would come back as 705,032,704.
    entry.size = 5'000'000'000;
    entry.path = path;
    entry.copyInode = (std::uint64_t(1) << 55) + 1;
    entry.copyChange = FileStamp{1'700'000'100, 999'999'999};
    return entry;
}

// The names begin with a dot, hence Hidden; System is needed for the FIFO row, since QDir leaves
// FIFOs out otherwise.
QStringList setAsideIn(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral(".tarnwick-placed.corrupt-*")},
                                  QDir::AllEntries | QDir::Hidden | QDir::System);
}

// A record that is not what a run writes is set aside whole and nothing of it is trusted; what the run then
// notes is written afresh and read back as it was noted, every number to its last digit.
TEST(PlacementRecordTest, ACorruptRecordIsSetAsideAndANewOneReadsBackExactly)
{
    struct Row {
        const char* name;
        std::function<void(const QString& path)> make;
    } rows[] = {
        {"not JSON",
         [](const QString& path) {
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             // The length is given because the text starts with a NUL, at which a plain C string
             // would end. The 12 bytes are that NUL, ten characters and the closing NUL.
             file.write(QByteArray("\0{\"placed\":", 12));
         }},
        {"an entry leading out of the backup folder",
         [](const QString& path) {
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             // This parses as JSON, so a parser alone does not catch it; the path has to be judged
             // as well.
             file.write(R"({"placed":[{"sourceDevice":"1","sourceInode":"2","sourceStamp":"100000:c1.0","size":"3",)"
                        R"("path":"../../home/x","copyInode":"4","copyChange":"1.0"}]})");
         }},
        {"a FIFO", [](const QString& path) { ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0); }},
        {"larger than any record",
         [](const QString& path) {
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             ASSERT_TRUE(file.resize(qint64(17) << 20));  // sparse
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const QString path = folder.filePath(PlacementRecord::fileName);
        row.make(path);
        struct stat before {};
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &before), 0);

        // For the FIFO row an ordinary blocking open for reading would wait here for a writer that
        // never comes.
        PlacementRecord record(folder.path(), true);
        EXPECT_TRUE(record.trusted());
        const QStringList aside = setAsideIn(folder.path());
        ASSERT_EQ(aside.size(), 1);
        struct stat moved {};
        ASSERT_EQ(::lstat(QFile::encodeName(folder.filePath(aside[0])).constData(), &moved), 0);
        // The same inode under the new name shows a rename, not a rewritten copy.
        EXPECT_EQ(moved.st_ino, before.st_ino) << "the corrupt record was not kept as it was";
        EXPECT_FALSE(record.find(entryFor({}).source, entryFor({}).size));

        const PlacementRecord::Entry noted = entryFor(QStringLiteral("2024-05-01/Movies/clip 2.mov"));
        record.add(noted);
        // The first record is still alive here, so add() must have written the file before it
        // returned, not on destruction.
        const PlacementRecord again(folder.path(), true);
        const auto found = again.find(noted.source, noted.size);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->source, noted.source);
        EXPECT_EQ(found->path, noted.path);
        EXPECT_EQ(found->copyInode, noted.copyInode);
        EXPECT_EQ(found->copyChange, noted.copyChange);
        EXPECT_FALSE(again.find(noted.source, noted.size + 1)) << "another size is another file";
        EXPECT_EQ(setAsideIn(folder.path()).size(), 1) << "the new record was taken for corrupt";
    }
}

// Where the disk cannot prove a copy ours, the record is neither read, nor set aside, nor written; a record the
// run began goes again with the last copy it forgets.
TEST(PlacementRecordTest, NoRecordWhereNothingCanBeProvedAndNoneLeftByAFailedRun)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(PlacementRecord::fileName);
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a record");
    }
    // The false passed here is what makes the record untrusted, whatever the file holds.
    PlacementRecord unproven(folder.path(), false);
    EXPECT_FALSE(unproven.trusted());
    unproven.add(entryFor(QStringLiteral("2024-05-01/a")));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "not a record");
    EXPECT_TRUE(setAsideIn(folder.path()).isEmpty());

    ASSERT_TRUE(QFile::remove(path));
    PlacementRecord begun(folder.path(), true);
    begun.add(entryFor(QStringLiteral("2024-05-01/a")));
    // Both entries share source and size, so the lookup after dropping a can only succeed with b:
    // drop() goes by path, not by source.
    begun.add(entryFor(QStringLiteral("2024-05-01/b")));
    begun.drop(QStringLiteral("2024-05-01/a"));
    EXPECT_EQ(PlacementRecord(folder.path(), true).find(entryFor({}).source, entryFor({}).size)->path,
              QStringLiteral("2024-05-01/b"));
    begun.drop(QStringLiteral("2024-05-01/b"));
    // Hidden files are listed too, so a leftover record or set-aside file would show.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{});
}

}  // namespace

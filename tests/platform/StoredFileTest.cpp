/*
 * Checks how stored files are moved aside and appended to, using real files, links and a FIFO in a
 * temporary folder. Both tests reuse one path for several kinds of entry in turn, so each step
 * relies on the one before having cleared or filled it. A separate target file shows whether
 * anything went through a link.
 */
#include "platform/fs/StoredFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tarnwick;

namespace {

QByteArray contentOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ASSERT_TRUE needs a void function and leaves only this helper, so the calling test runs on with
// the failure recorded.
void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

}  // namespace

// Files set aside one after another each keep a name of their own, and a link goes aside as a link.
TEST(StoredFile, SetAsideNeverReplacesAndLeavesLinkTargetsAlone)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ledger.json"));
    const QString target = dir.filePath(QStringLiteral("target.txt"));
    writeFile(target, "target");

    QStringList moved;
    // The second round moves the same name while the first moved file is still there.
    for (const QByteArray& content : {QByteArray("first"), QByteArray("second")}) {
        writeFile(path, content);
        const auto aside = StoredFile::setAside(path);
        ASSERT_TRUE(aside);
        EXPECT_TRUE(QFileInfo(*aside).fileName().startsWith(QStringLiteral("ledger.corrupt-")));
        EXPECT_TRUE(aside->endsWith(QStringLiteral(".json")));
        EXPECT_EQ(contentOf(*aside), content);
        moved << *aside;
    }
    EXPECT_NE(moved[0], moved[1]);

    ASSERT_TRUE(QFile::link(target, path));
    const auto link = StoredFile::setAside(path);
    ASSERT_TRUE(link);
    EXPECT_EQ(QFileInfo(*link).symLinkTarget(), target);
    EXPECT_EQ(contentOf(target), "target");
    // exists follows links and would miss a dangling one, so the link itself is asked about too.
    EXPECT_FALSE(QFileInfo(path).exists() || QFileInfo(path).isSymLink());
    EXPECT_FALSE(StoredFile::setAside(path));  // nothing left to move
}

// Appending goes to a regular file only, never through a link or into a FIFO, and not past the cap.
TEST(StoredFile, AppendLineWritesOnlyToARegularFileWithinItsCap)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.jsonl"));
    const QString target = dir.filePath(QStringLiteral("target.txt"));
    writeFile(target, "target");
    // 0644 differs from the 0600 passed to appendLine, so a mode change made through the link
    // would show.
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0644), 0);

    // A missing file is reported and not created; otherwise making the link at this path would
    // fail.
    EXPECT_EQ(StoredFile::appendLine(path, "a\n", 100, 0600).error(), StoredFile::ReadError::missing);
    ASSERT_TRUE(QFile::link(target, path));
    EXPECT_EQ(StoredFile::appendLine(path, "a\n", 100, 0600).error(), StoredFile::ReadError::notRegular);
    EXPECT_EQ(contentOf(target), "target");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    QFile::remove(path);
    // A plain blocking open for writing would hang here, as nothing reads from the FIFO.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    EXPECT_EQ(StoredFile::appendLine(path, "a\n", 100, 0600).error(), StoredFile::ReadError::notRegular);
    QFile::remove(path);

    // The 9 bytes have no newline at the end, so one is added before the new line to keep the two
    // apart: 9 + 1 + 2 = 12 bytes. The mode also goes from 0644 to the 0600 asked for.
    writeFile(path, "cut short");
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    ASSERT_TRUE(StoredFile::appendLine(path, "a\n", 100, 0600));
    EXPECT_EQ(contentOf(path), "cut short\na\n");
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The file holds 12 bytes and two more would make 14, over the cap of 12, so nothing is
    // written, not even in part.
    EXPECT_EQ(StoredFile::appendLine(path, "b\n", 12, 0600).error(), StoredFile::ReadError::tooLarge);
    EXPECT_EQ(contentOf(path), "cut short\na\n");
}

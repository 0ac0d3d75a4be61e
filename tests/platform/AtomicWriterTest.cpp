/*
 * Exercises whole-file replacement and the choice of a private data folder against real files in a
 * throwaway home. A test builds its TempHome first, writes through AtomicWriter or asks AppPaths
 * for a folder, and then checks contents, modes and directory listings with the two helpers below.
 * The failure test takes two routes: an ordinary user writes directly, while root hands the write
 * to the child entry writeNew and reads its text answer. The leftover test plants files before one
 * write and compares the complete listing afterwards.
 */
#include "platform/home/AppPaths.h"
#include "platform/fs/AtomicWriter.h"
#include "platform/fs/NativePath.h"
#include "support/RunAsUnprivileged.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnwick;

namespace {

// lstat is used so that a link reports its own mode and not its target's. A failed lookup gives 0,
// which matches none of the modes expected here, and the mask keeps the setuid, setgid and sticky
// bits so that a stray one breaks the comparison too.
mode_t modeOf(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// Opening follows links, so this returns the target's content for a link. The marker text keeps a
// file that cannot be opened apart from one that is empty.
QByteArray read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

}  // namespace

TEST(AtomicWriter, CreatesAndReplacesWithMode0600AndLeavesNoTemporaries)
{
    for (const auto durability : {AtomicWriter::Durability::synced, AtomicWriter::Durability::cached}) {
        SCOPED_TRACE(durability == AtomicWriter::Durability::synced ? "synced" : "cached");
        test::TempHome home;
        const QString path = home.path("data.json");
        const mode_t oldMask = ::umask(0);  // a permissive umask must not widen the file
        ASSERT_TRUE(AtomicWriter::write(path, "first", durability));
        ::umask(oldMask);
        EXPECT_EQ(read(path), "first");
        EXPECT_EQ(modeOf(path), 0600u);

        // The old file is now 0604. The second write has to end at 0600 again, so the mode may not
        // be carried over from the file being replaced.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
        ASSERT_TRUE(AtomicWriter::write(path, "second", durability));
        EXPECT_EQ(read(path), "second");
        EXPECT_EQ(modeOf(path), 0600u);
        // Temporary names start with a dot, so without QDir::Hidden a forgotten one would go
        // unnoticed.
        EXPECT_EQ(QDir(home.home()).entryList(QDir::Files | QDir::Hidden), QStringList{"data.json"});
    }
}

TEST(AtomicWriter, ReplacesALinkRatherThanWritingThroughIt)
{
    test::TempHome home;
    const QString outside = home.root() + "/outside.txt";
    QFile f(outside);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("keep");
    f.close();
    const QString link = home.path("link.json");
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(link).constData()), 0);
    // The directory entry itself must be swapped. Writing through the link would change
    // outside.txt to "new", which the next check would catch.
    ASSERT_TRUE(AtomicWriter::write(link, "new"));
    EXPECT_EQ(read(outside), "keep");
    EXPECT_EQ(read(link), "new");
}

// Runs in the process started by runAsUnprivileged: args holds the list given there, and the
// returned text comes back as the output.
TEST_CHILD(writeNew)
{
    return AtomicWriter::write(args.at(0), "new") ? "ok" : "error";
}

TEST(AtomicWriter, FailureLeavesTheOldContent)
{
    test::TempHome home;
    const QString dir = home.makeDir("locked");
    const QString path = dir + "/file.json";
    ASSERT_TRUE(AtomicWriter::write(path, "old"));
    // Root must manage to give the folder away; for an ordinary user a refused chown is accepted,
    // because the folder is already theirs.
    ASSERT_EQ(::chown(QFile::encodeName(dir).constData(), test::kNobodyId, test::kNobodyId) == 0 || !test::isRoot(),
              true);
    // Mode 0505 lets the owner and others list and enter the folder but create nothing in it, so
    // no temporary file can be placed beside the target.
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    // Root is not held back by permission bits, so a direct write would succeed. The folder goes
    // back to root, which leaves the unprivileged child with the read and enter rights of "other".
    if (test::isRoot()) {
        ::chown(QFile::encodeName(dir).constData(), 0, 0);
        auto r = test::runAsUnprivileged("writeNew", {path});
        ASSERT_TRUE(r.ran);
        EXPECT_EQ(r.output, "error");
    } else {
        EXPECT_FALSE(AtomicWriter::write(path, "new"));
    }
    EXPECT_EQ(read(path), "old");
    // Without owner write permission an ordinary user could not delete the file inside when the
    // folder is cleared away.
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST(AppPaths, DataFolderIsPrivateAndFallsBackPrivately)
{
    test::TempHome home;
    auto folder = AppPaths::dataFolder();
    ASSERT_TRUE(folder) << folder.error().toStdString();
    EXPECT_EQ(*folder, home.path(".local/share/Tarnwick"));
    EXPECT_EQ(modeOf(*folder), 0700u);
    // The parent folders are held to 0700 as well, not just the last one.
    EXPECT_EQ(modeOf(home.path(".local/share")), 0700u);
    EXPECT_EQ(modeOf(home.path(".local")), 0700u);

    // A loose mode is tightened; a link in place of the folder is refused and the fallback used.
    ::chmod(QFile::encodeName(*folder).constData(), 0755);
    ASSERT_TRUE(AppPaths::dataFolder());
    EXPECT_EQ(modeOf(*folder), 0700u);

    // The real folder has to go first, since symlink fails when the name is already taken.
    QDir(*folder).removeRecursively();
    const QString elsewhere = home.makeDir("elsewhere");
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(*folder).constData()), 0);
    auto fallback = AppPaths::dataFolder();
    ASSERT_TRUE(fallback);
    EXPECT_EQ(*fallback, QFile::decodeName(qgetenv("XDG_RUNTIME_DIR")) + "/Tarnwick");
    EXPECT_EQ(modeOf(*fallback), 0700u);
}

TEST(AtomicWriter, RemovesOnlyItsOwnLeftoverTempFiles)
{
    test::TempHome home;
    const QString dir = home.makeDir("store");
    const QString path = dir + "/data.json";
    // Returns the full path. The file is closed when the lambda ends, so a planted file has no
    // open descriptor left unless the test opens it again.
    const auto plant = [&](const QString& name) {
        QFile f(dir + "/" + name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("stale");
        return dir + "/" + name;
    };
    // Left by writers that died before the rename.
    plant(".data.json.tmp-3k9x2q");
    plant(".data.json.tmp-0");
    // Not ours to remove: a link in the pattern (and what it points to), other names, a folder, another
    // user's file, and one a live writer still holds.
    const QString decoy = plant("decoy.txt");
    ASSERT_EQ(
        ::symlink(QFile::encodeName(decoy).constData(), QFile::encodeName(dir + "/.data.json.tmp-link1").constData()),
        0);
    // The first three have an unsuitable ending: capitals, nothing at all, or a dot. The next
    // lacks the leading dot, and the last belongs to the target other.json.
    plant(".data.json.tmp-UPPER");
    plant(".data.json.tmp-");
    plant(".data.json.tmp-a.b");
    plant("data.json.tmp-abc");
    plant(".other.json.tmp-abc");
    QDir(dir).mkdir(".data.json.tmp-dir1");
    // Written in QStringList::sort order, capitals before small letters, because the final check
    // compares joined text. It already names the held file planted further down and data.json,
    // which the write creates.
    QStringList kept = {".data.json.tmp-",     ".data.json.tmp-UPPER",
                        ".data.json.tmp-a.b",  ".data.json.tmp-dir1",
                        ".data.json.tmp-held", ".data.json.tmp-link1",
                        ".other.json.tmp-abc", "data.json",
                        "data.json.tmp-abc",   "decoy.txt"};
    // Giving a file to another user needs root, so this case is added just then, and the list is
    // sorted again to put the name in its place.
    if (test::isRoot()) {
        const QString foreign = plant(".data.json.tmp-nobody1");
        ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), test::kNobodyId, test::kNobodyId), 0);
        kept.append(".data.json.tmp-nobody1");
        kept.sort();
    }
    // flock belongs to the open file description, so a second open of the same file sees the lock
    // as taken even within one process. The descriptor must stay open until the write has
    // returned.
    const int held = ::open(QFile::encodeName(plant(".data.json.tmp-held")).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    ASSERT_TRUE(AtomicWriter::write(path, "fresh"));
    ::close(held);
    EXPECT_EQ(read(path), "fresh");
    EXPECT_EQ(read(decoy), "stale");
    QStringList names = QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    EXPECT_EQ(names.join(u' ').toStdString(), kept.join(u' ').toStdString());
}

TEST(AtomicWriter, RefusesAPathWithANul)
{
    test::TempHome home;
    const QString dir = home.makeDir("store");
    // "x\0y" must not become "x" for the kernel.
    EXPECT_FALSE(AtomicWriter::write(dir + "/x" + QChar(u'\0') + "y", "data"));
    // Here the NUL sits in the folder part; cut off there, the path would name the store folder
    // itself.
    EXPECT_FALSE(AtomicWriter::write(dir + QChar(u'\0') + "/x", "data"));
    EXPECT_EQ(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).join(u' ').toStdString(), "");
    EXPECT_FALSE(nativePath("a" + QString(QChar(u'\0')) + "b"));
    EXPECT_EQ(nativePath(QStringLiteral("/tmp/d\u00e9j\u00e0")), QByteArray("/tmp/d\xc3\xa9j\xc3\xa0"));
}

#include "cleanup/executor/CleanExecutor.h"
#include "platform/fs/Trash.h"
#include "support/FileFixtures.h"
#include "support/RunAsUnprivileged.h"
#include "support/TempHome.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::test;
using File = CleanExecutor::File;

namespace {

mode_t modeOf(const QString& path)
{
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

File listed(const QString& path)
{
    File file;
    file.path = path;
    file.url = QUrl::fromLocalFile(path);
    file.fileIdentity = fileIdentityOfPath(path).value();
    return file;
}

void hand(const QString& path, uid_t uid, mode_t mode)
{
    ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), uid, uid), 0) << path.toStdString();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0) << path.toStdString();
}

// Removes each item for good, as listed now, as the user; one line each.
TEST_CHILD(removeForGood)
{
    std::string out;
    for (const QString& path : args) {
        const auto removed = CleanExecutor::permanentlyRemoveItem(listed(path));
        out += removed ? "removed\n" : removed.error().text.toStdString() + "\n";
    }
    return out;
}

}  // namespace

// As the user, in the Trash: a module cache of read-only folders and files, with a folder closed even to its
// owner, goes for good with its record; the link inside leads to a read-only folder of the user's that keeps its
// mode and content. A folder of root's inside another item is not the user's to open up: that item fails with
// what stopped it, and root's folder keeps its mode and file.
TEST(TrashDeletion, theUsersOwnReadOnlyTreesGoAndNobodyElsesEntryChanges)
{
    if (!isRoot())
        GTEST_SKIP() << "needs root to hand the fixture to another user";
    const uid_t user = kNobodyId;
    TempHome home;
    ::chmod(QFile::encodeName(home.root()).constData(), 0755);
    ASSERT_TRUE(Trash::ensureUserTrash(home.home()));
    const QString files = Trash::userTrashFolder(home.home());
    const QString info = Trash::userTrashInfoFolder(home.home());
    const QString cache = files + "/mod";
    writeFileAt(cache + "/golang.org/x/text@v0.3.0/go.mod", "module");
    writeFileAt(cache + "/golang.org/x/text@v0.3.0/internal/gen.go", "package");
    writeFileAt(cache + "/cache/download/closed/secret", "s");
    writeFileAt(info + "/mod.trashinfo", "[Trash Info]\nPath=/home/u/go/pkg/mod\nDeletionDate=2024-01-01T00:00:00\n");
    const QString outside = QFileInfo(writeFileAt(home.path("keep/readonly/kept"), "kept")).path();
    ASSERT_EQ(
        ::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(cache + "/golang.org/link").constData()),
        0);
    const QString mixed = files + "/mixed";
    const QString theirs = QFileInfo(writeFileAt(mixed + "/theirs/file", "root's")).path();

    // Everything the user's, folders read-only the way Go leaves them, one closed to its owner too.
    for (const QString& chain : {home.home(), home.path(".local"), home.path(".local/share"),
                                 Trash::userTrashBase(home.home()), files, info, home.path("keep")})
        hand(chain, user, 0755);
    hand(info + "/mod.trashinfo", user, 0600);
    QDirIterator it(cache, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    QStringList below;
    while (it.hasNext())
        below << it.next();
    for (const QString& path : below) {
        if (QFileInfo(path).isSymLink())
            ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), user, user), 0);
        else
            hand(path, user, QFileInfo(path).isDir() ? 0555 : 0444);
    }
    hand(cache, user, 0555);
    hand(cache + "/cache/download/closed", user, 0000);
    hand(outside, user, 0555);
    hand(outside + "/kept", user, 0444);
    hand(mixed, user, 0755);
    hand(theirs, 0, 0555);
    hand(theirs + "/file", 0, 0444);
    const auto result = runAsUnprivileged("removeForGood", {cache, mixed});
    ASSERT_TRUE(result.ran) << result.exitStatus;
    EXPECT_EQ(result.output, "removed\n" + QString::fromLocal8Bit(std::strerror(EACCES)).toStdString() + "\n");
    EXPECT_FALSE(entryExists(cache));
    EXPECT_FALSE(entryExists(info + "/mod.trashinfo"));
    EXPECT_EQ(modeOf(outside), 0555u);
    EXPECT_EQ(contentOf(outside + "/kept"), "kept");
    EXPECT_EQ(modeOf(theirs), 0555u);
    EXPECT_EQ(contentOf(theirs + "/file"), "root's");
}

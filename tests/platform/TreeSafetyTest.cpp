#include "platform/fs/MountInfo.h"
#include "platform/fs/TreeSafety.h"
#include "platform/fs/TreeWalk.h"
#include "support/DeepTree.h"
#include "support/FileFixtures.h"
#include "support/RunAsUnprivileged.h"
#include "support/TestMounts.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

using Kind = TreeConcern::Kind;

// A mount table that lists nothing: only the walk's own look at mount ids can find a mount then.
class NoMounts final : public MountInfo {
public:
    std::vector<MountEntry> mounts() const override { return {}; }
    std::optional<QString> label(const MountEntry&) const override { return std::nullopt; }
    std::optional<QString> uuid(const MountEntry&) const override { return std::nullopt; }
    bool isExternal(const MountEntry&) const override { return false; }
};

QString describe(const std::expected<std::optional<TreeConcern>, int>& checked, const QString& base)
{
    if (!checked)
        return QStringLiteral("error ") + QString::fromLocal8Bit(std::strerror(checked.error()));
    if (!*checked)
        return QStringLiteral("safe");
    static const char* names[] = {"mountPoint", "holdsMount", "unreadable", "othersEntry"};
    QString where = (*checked)->path;
    if (where.startsWith(base))
        where = where.mid(base.size() + 1);
    return QString::fromLatin1(names[int((*checked)->kind)]) + u' ' + where;
}

class TreeSafetyTest : public ::testing::Test {
protected:
    QTemporaryDir temp;
    QString path(const QString& relative) const { return temp.path() + u'/' + relative; }
    QString check(const QString& relative, const MountInfo& mounts, TreeSafety::Checks checks = {}) const
    {
        return describe(TreeSafety::checkPath(path(relative), mounts, checks), temp.path());
    }
};

}  // namespace

// Mounts at the item, inside it and deep below it, by a bind mount of the same file system: found by the
// mount table and, where the table is silent, by the mount id of what the walk meets.
TEST_F(TreeSafetyTest, MountsAtOrBelowTheItemAreFoundByTableAndByMountId)
{
    if (!isRoot())
        GTEST_SKIP() << "bind mounts need root";
    writeFileAt(path("outside/theirs.txt"), "theirs");
    writeFileAt(path("plain/a/file"), "mine");
    writeFileAt(path("holds/mine.txt"), "mine");
    QDir().mkpath(path("holds/shared"));
    QDir().mkpath(path("point"));
    writeFileAt(path("bound-file"), "over");
    writeFileAt(path("target-file"), "under");
    // Far deeper than the walk keeps open, and the mount's path still short enough to name.
    QDir().mkpath(path("deep"));
    ASSERT_TRUE(makeDeepChain(path("deep"), 1500, QStringLiteral("d"), "leaf"));
    // 30,000 levels, beyond any path's length: walked to the bottom all the same.
    QDir().mkpath(path("chain"));
    ASSERT_TRUE(makeDeepChain(path("chain"), 30'000, QStringLiteral("d"), "leaf"));
    struct RemoveDeep {
        QString parent;
        ~RemoveDeep()
        {
            const int fd = ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            struct stat st {};
            if (fd >= 0 && ::fstat(fd, &st) == 0) {
                tarnwick::removeTree(fd, "deep", st.st_dev);
                tarnwick::removeTree(fd, "chain", st.st_dev);
            }
            ::close(fd);
        }
    } removeDeep{temp.path()};
    TestMounts binds;
    if (!binds.bind(path("outside"), path("holds/shared")))
        GTEST_SKIP() << "bind mount: " << std::strerror(errno);
    ASSERT_TRUE(binds.bind(path("outside"), path("point")));
    ASSERT_TRUE(binds.bind(path("bound-file"), path("target-file")));
    // At the bottom of the chain, below the last folder the walk passes.
    int fd = ::open(QFile::encodeName(path("deep")).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < 1500 && fd >= 0; ++i) {
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::mkdirat(fd, "m", 0755), 0);
    ::close(fd);
    QString bottom = path("deep");
    for (int i = 0; i < 1500; ++i)
        bottom += QStringLiteral("/d");
    ASSERT_TRUE(binds.bind(path("outside"), bottom + QStringLiteral("/m")));

    const NoMounts none;
    const struct {
        const char* item;
        QString table;   // with the system's mount table
        QString byWalk;  // with no table at all
    } cases[] = {
        {"plain", "safe", "safe"},
        {"plain/a/file", "safe", "safe"},
        {"holds", "holdsMount holds/shared", "holdsMount holds/shared"},
        {"point", "mountPoint point", "mountPoint point"},
        {"target-file", "mountPoint target-file", "mountPoint target-file"},
        {"outside", "safe", "safe"},
        {"chain", "safe", "safe"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check(QString::fromLatin1(c.item), *MountInfo::system()), c.table) << c.item;
        EXPECT_EQ(check(QString::fromLatin1(c.item), none), c.byWalk) << c.item;
        // Removing for good what is the user's reads the table alone.
        EXPECT_EQ(check(QString::fromLatin1(c.item), *MountInfo::system(), {.access = false}), c.table) << c.item;
    }
    const QString deepMount = check(QStringLiteral("deep"), none);
    EXPECT_TRUE(deepMount.startsWith(QStringLiteral("holdsMount deep/d/d/"))) << deepMount.left(80).toStdString();
    EXPECT_TRUE(deepMount.endsWith(QStringLiteral("/d/m"))) << deepMount.right(80).toStdString();
    EXPECT_TRUE(check(QStringLiteral("deep"), *MountInfo::system()).startsWith(QStringLiteral("holdsMount deep/")));
}

TEST_CHILD(checkEveryItemAsTheUser)
{
    const QString root = args.at(0);
    std::string out;
    for (const char* item : {"own", "locked", "foreign", "foreign/mine", "missing"}) {
        const QString at = root + u'/' + QLatin1String(item);
        out += describe(TreeSafety::checkPath(at, *MountInfo::system()), root).toStdString() + "; ";
        out += describe(TreeSafety::checkPath(at, *MountInfo::system(), {.access = false}), root).toStdString() + "\n";
    }
    return out;
}

// Walking as a user: a folder that user cannot read, or an entry of someone else's, keeps the whole item
// where it is, and says which entry; what only removing for good asks about stays safe.
TEST_F(TreeSafetyTest, WhatTheUserCouldNotReadOrRemoveLaterIsNamed)
{
    if (!isRoot())
        GTEST_SKIP() << "needs root to hand the fixture to another user";
    writeFileAt(path("own/a/b/file"), "mine");
    writeFileAt(path("locked/open/file"), "mine");
    writeFileAt(path("locked/shut/secret"), "root's");
    writeFileAt(path("foreign/mine"), "mine");
    writeFileAt(path("foreign/sub/roots.txt"), "root's");
    makeWayPassable(temp.path());
    QDirIterator it(temp.path(), QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QByteArray entry = QFile::encodeName(it.next());
        ::chmod(entry.constData(), 0755);
        ::chown(entry.constData(), kNobodyId, kNobodyId);
    }
    // The user's own folders, except one of root's it cannot enter and one of root's it can read.
    ::chown(QFile::encodeName(path("locked/shut")).constData(), 0, 0);
    ::chmod(QFile::encodeName(path("locked/shut")).constData(), 0700);
    ::chown(QFile::encodeName(path("foreign/sub/roots.txt")).constData(), 0, 0);

    const auto outcome = runAsUnprivileged("checkEveryItemAsTheUser", {temp.path()});
    ASSERT_TRUE(outcome.ran);
    EXPECT_EQ(outcome.output, "safe; safe\n"
                              "unreadable locked/shut; safe\n"
                              "othersEntry foreign/sub/roots.txt; safe\n"
                              "safe; safe\n"
                              "error No such file or directory; error No such file or directory\n");
}

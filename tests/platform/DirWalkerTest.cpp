#include "platform/fs/DirWalker.h"
#include "support/DeepTree.h"
#include "support/RunAsUnprivileged.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnwick;

namespace {

// Relative paths in delivery order, folders marked with a trailing "/".
QStringList walkedBelow(const QString& root, const DirWalker::Options& options, DirWalker::Result* result = nullptr)
{
    QStringList seen;
    const auto outcome = DirWalker::walk(root, options, [&](const DirWalker::Entry& entry) {
        QString relative = entry.path.mid(root.size() + 1);
        if (S_ISDIR(entry.st.st_mode))
            relative += u'/';
        seen << relative;
        return DirWalker::Step::Continue;
    });
    if (result)
        *result = outcome;
    return seen;
}

class DirWalkerTest : public ::testing::Test {
protected:
    QTemporaryDir temp;
    // Names QDir cannot decode and paths beyond PATH_MAX are left to a descriptor walk.
    void TearDown() override { test::removeTree(root()); }
    QString root() const { return temp.path() + QStringLiteral("/root"); }
    QString path(const QString& relative) const { return root() + u'/' + relative; }

    void write(const QString& relative, const QByteArray& content = "x")
    {
        const QString full = path(relative);
        QDir().mkpath(full.left(full.lastIndexOf(u'/')));
        QFile file(full);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    QStringList walked(const DirWalker::Options& options, DirWalker::Result* result = nullptr)
    {
        return walkedBelow(root(), options, result);
    }
};

TEST_F(DirWalkerTest, DeliversByteOrderDepthFirstAndHonoursTheSkipOptions)
{
    write("b/inner");
    write("a");
    write("B");
    write(QStringLiteral("\u00e9t\u00e9"));  // UTF-8 bytes sort after every ASCII name
    write(".hidden/inside");
    write("Photos.photoslibrary/database");
    write("Tool.APP/Contents/binary");
    QDir().mkpath(path("empty"));
    ASSERT_EQ(::symlink(QFile::encodeName(path("b")).constData(), QFile::encodeName(path("link")).constData()), 0);

    struct Case {
        const char* name;
        DirWalker::Options options;
        QStringList expected;
    };
    const QString accented = QStringLiteral("\u00e9t\u00e9");
    const Case cases[] = {
        {"everything",
         {},
         {".hidden/", ".hidden/inside", "B", "Photos.photoslibrary/", "Photos.photoslibrary/database", "Tool.APP/",
          "Tool.APP/Contents/", "Tool.APP/Contents/binary", "a", "b/", "b/inner", "empty/", "link", accented}},
        {"no hidden, packages closed",
         {.skipHidden = true, .skipPackageContents = true},
         {"B", "Photos.photoslibrary/", "Tool.APP/", "a", "b/", "b/inner", "empty/", "link", accented}},
    };
    for (const Case& c : cases) {
        DirWalker::Result result;
        EXPECT_EQ(walked(c.options, &result), c.expected) << c.name;
        EXPECT_FALSE(result.error) << c.name;
        EXPECT_FALSE(result.stopped) << c.name;
    }

    // The link is delivered as itself, never entered.
    DirWalker::walk(root(), {}, [&](const DirWalker::Entry& entry) {
        if (entry.name == QLatin1String("link")) {
            EXPECT_TRUE(S_ISLNK(entry.st.st_mode));
        }
        return DirWalker::Step::Continue;
    });
}

TEST_F(DirWalkerTest, VisitorSkipsChildrenOrStops)
{
    write("a/one");
    write("b/two");
    write("c");
    QStringList seen;
    const auto result = DirWalker::walk(root(), {}, [&](const DirWalker::Entry& entry) {
        seen << entry.name;
        if (entry.name == QLatin1String("a"))
            return DirWalker::Step::SkipChildren;
        return entry.name == QLatin1String("two") ? DirWalker::Step::Stop : DirWalker::Step::Continue;
    });
    EXPECT_EQ(seen, QStringList({"a", "b", "two"}));
    EXPECT_TRUE(result.stopped);
    EXPECT_FALSE(result.error);
}

TEST_F(DirWalkerTest, SkipsNamesThatAreNotValidUtf8)
{
    write("good");
    const QByteArray bad = QFile::encodeName(root()) + "/bad\xff\xfe";
    const int fd = ::open(bad.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    DirWalker::Result result;
    EXPECT_EQ(walked({}, &result), QStringList({"good"}));
    EXPECT_EQ(result.undecodableNames, 1);
    const auto listed = DirWalker::list(root());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().name, QStringLiteral("good"));
}

TEST_F(DirWalkerTest, WalksTreesDeeperThanPathMaxAndMoreFoldersThanItKeepsOpen)
{
    // 150 levels of 40-character names: about 6,000 bytes of path, and beyond the open-folder budget,
    // so folders are closed on the way down and reopened on the way back for their later names.
    QDir().mkpath(root());
    const QString name = QString(40, u'd');
    ASSERT_TRUE(test::makeDeepChain(root(), 150, name, "bottom"));
    write("zz-after");
    // A sibling after the deep child at several levels proves each folder was read again in full.
    {
        int fd = ::open(QFile::encodeName(root()).constData(), O_RDONLY | O_DIRECTORY);
        const QByteArray raw = QFile::encodeName(name);
        for (int level = 1; level <= 150 && fd >= 0; ++level) {
            const int next = ::openat(fd, raw.constData(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
            if (level % 30 == 0) {
                const int sibling = ::openat(fd, "zz", O_WRONLY | O_CREAT, 0644);
                ASSERT_GE(sibling, 0);
                ::close(sibling);
            }
        }
        ASSERT_GE(fd, 0);
        ::close(fd);
    }

    int deepest = 0;
    QString leaf;
    qsizetype longest = 0;
    int siblings = 0;
    bool afterSeen = false;
    const auto result = DirWalker::walk(root(), {}, [&](const DirWalker::Entry& entry) {
        deepest = std::max(deepest, entry.depth);
        if (entry.name == QLatin1String("leaf"))
            leaf = entry.path;
        longest = std::max(longest, entry.path.size());
        siblings += entry.name == QLatin1String("zz");
        afterSeen |= entry.name == QLatin1String("zz-after");
        return DirWalker::Step::Continue;
    });
    EXPECT_FALSE(result.error);
    EXPECT_EQ(deepest, 151);  // the leaf file below the 150th folder
    EXPECT_GT(longest, 4096);
    EXPECT_EQ(siblings, 5);
    EXPECT_TRUE(afterSeen);

    // The delivered path opens again, beyond PATH_MAX.
    const int fd = DirWalker::openPath(leaf, O_RDONLY);
    ASSERT_GE(fd, 0);
    char content[16] = {};
    EXPECT_EQ(::read(fd, content, sizeof content), 6);
    EXPECT_STREQ(content, "bottom");
    ::close(fd);
}

TEST_F(DirWalkerTest, FoldersMovedDuringTheWalkAreFollowedByIdentityNeverThroughALink)
{
    // 100 levels, so the upper folders are closed while the walk is at the bottom; "zz" after the
    // deep child at levels 1 to 6 must be read again on the way back.
    QDir().mkpath(root());
    ASSERT_TRUE(test::makeDeepChain(root(), 100, QStringLiteral("d"), "bottom"));
    QString level = root();
    for (int i = 1; i <= 6; ++i) {
        level += QStringLiteral("/d");
        QFile file(level + QStringLiteral("/zz"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::number(i));
    }
    const QString aside = temp.path() + QStringLiteral("/aside");
    QDir().mkpath(aside);
    const auto levelPath = [&](int n) { return root() + QString(QStringLiteral("/d")).repeated(n); };

    QStringList siblings;
    const auto result = DirWalker::walk(root(), {}, [&](const DirWalker::Entry& entry) {
        if (entry.name == QLatin1String("leaf")) {
            // At the bottom: the fifth folder goes aside, then the third, and a link takes the third's name.
            EXPECT_EQ(
                ::rename(QFile::encodeName(levelPath(5)).constData(), QFile::encodeName(aside + "/five").constData()),
                0);
            EXPECT_EQ(
                ::rename(QFile::encodeName(levelPath(3)).constData(), QFile::encodeName(aside + "/three").constData()),
                0);
            EXPECT_EQ(
                ::symlink(QFile::encodeName(aside + "/three").constData(), QFile::encodeName(levelPath(3)).constData()),
                0);
        }
        if (entry.name == QLatin1String("zz"))
            siblings << QString::number(entry.depth - 1);
        return DirWalker::Step::Continue;
    });
    // The moved fifth folder is still the one entered, so its rest (and the sixth's) is read; the
    // third and fourth can no longer be reached without the link and are given up as an error.
    EXPECT_EQ(siblings, QStringList({"6", "5", "2", "1"}));
    EXPECT_TRUE(result.error);
    test::removeTree(aside);
}

// The walk of the root going on after an error and stopping at it, then a listing of its locked folder.
TEST_CHILD(walkOnAndStopping)
{
    const QString root = args.at(0);
    std::string out;
    for (const bool stop : {false, true}) {
        DirWalker::Result result;
        out += walkedBelow(root, {.stopOnError = stop}, &result).join(u',').toStdString();
        out += result.error ? " error" : " clean";
        out += result.stopped ? " stopped;" : ";";
    }
    out += DirWalker::list(root + QStringLiteral("/locked")) ? "listed" : "unlisted";
    return out;
}

TEST_F(DirWalkerTest, UnreadableFolderIsAnErrorThatContinuesOrStops)
{
    if (!test::isRoot())
        GTEST_SKIP() << "needs root to hand the fixture to another user";
    write("a/one");
    write("locked/secret");
    write("z");
    ::chmod(QFile::encodeName(temp.path()).constData(), 0755);
    QDirIterator it(root(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        ::chmod(QFile::encodeName(it.next()).constData(), 0755);
    ::chmod(QFile::encodeName(root()).constData(), 0755);
    ::chmod(QFile::encodeName(path("locked")).constData(), 0700);

    const auto outcome = test::runAsUnprivileged("walkOnAndStopping", {root()});
    ASSERT_TRUE(outcome.ran);
    EXPECT_EQ(outcome.output, "a/,a/one,locked/,z error;a/,a/one,locked/ error stopped;unlisted");
}

TEST_F(DirWalkerTest, RootMustBeARealFolder)
{
    write("real/file");
    ASSERT_EQ(::symlink(QFile::encodeName(path("real")).constData(), QFile::encodeName(path("alias")).constData()), 0);
    for (const QString& start : {path("alias"), path("real/file"), path("missing")}) {
        int calls = 0;
        const auto result = DirWalker::walk(start, {}, [&](const DirWalker::Entry&) {
            ++calls;
            return DirWalker::Step::Continue;
        });
        EXPECT_TRUE(result.error) << start.toStdString();
        EXPECT_EQ(calls, 0) << start.toStdString();
    }
    const auto listed = DirWalker::list(path("real") + u'/');
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().path, path("real/file"));
    EXPECT_TRUE(S_ISREG(listed->front().st.st_mode));
}

}  // namespace

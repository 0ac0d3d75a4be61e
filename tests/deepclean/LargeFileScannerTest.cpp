#include "core/CancellationFlag.h"
#include "deepclean/LargeFileScanner.h"
#include "QtPrinters.h"
#include "support/DeepTree.h"
#include "support/RunAsUnprivileged.h"
#include "support/TempHome.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnwick;
using namespace std::chrono;

namespace {

constexpr qint64 kBlock = 4096;

const system_clock::time_point kNow = sys_days{2026y / 6 / 15} + 12h;

class LargeFileScannerTest : public ::testing::Test {
protected:
    test::TempHome home;
    const system_clock::time_point now = kNow;

    void TearDown() override
    {
        for (const QString& name : QDir(home.home()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            test::removeTree(home.path(name));
    }

    // A file of `blocks` written 4 KiB blocks, optionally `daysOld` days before `now`.
    QString write(const QString& relative, qint64 blocks, std::optional<int> daysOld = std::nullopt)
    {
        const QString path = home.writeFile(relative, QByteArray(blocks * kBlock, 'a'));
        if (daysOld)
            setAge(path, *daysOld);
        return path;
    }

    QString sparse(const QString& relative, qint64 length)
    {
        const QString path = home.writeFile(relative, {});
        EXPECT_EQ(::truncate(QFile::encodeName(path).constData(), off_t(length)), 0);
        return path;
    }

    void link(const QString& target, const QString& relative)
    {
        QDir().mkpath(home.path(relative).section(u'/', 0, -2));
        ASSERT_EQ(::symlink(QFile::encodeName(home.path(target)).constData(),
                            QFile::encodeName(home.path(relative)).constData()),
                  0);
    }

    void setAge(const QString& path, int days)
    {
        const auto when = duration_cast<seconds>((now - days * 24h).time_since_epoch()).count();
        const timespec times[2] = {{when, 0}, {when, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    QStringList scanned(qint64 minSize, std::optional<int> olderThan = std::nullopt, int limit = 300,
                        std::optional<QStringList> roots = std::nullopt)
    {
        CancellationFlag flag;
        QStringList paths;
        for (const auto& item : LargeFileScanner::scan(
                 minSize, olderThan, limit, roots.value_or(LargeFileScanner::defaultRoots(home.home())), flag, {}, now))
            paths << item.path.mid(home.home().size() + 1);
        return paths;
    }
};

TEST_F(LargeFileScannerTest, FiltersAndOrdersAsTheEdgeCasesSay)
{
    write("Documents/big", 40, 400);
    sparse("Documents/sparse", 100 * kBlock);  // no blocks, but its length counts
    write("Documents/Library", 30, 400);       // a file named Library directly in a root
    write("Documents/Library/inside", 50);
    write("Documents/.hidden-big", 50);
    write("Documents/.cache/inner-big", 50);
    write("Documents/Tool.app/Contents/big", 50);
    write("Pictures/Photos.photoslibrary/originals/big", 50);
    write("Downloads/small", 9);
    write("Downloads/age29", 20, 29);
    write("Downloads/age31", 21, 31);
    write("Downloads/atCutoff", 22, 30);
    write("Elsewhere/outside", 60);
    link("Elsewhere/outside", "Music/link-to-outside");
    link("Documents/big", "Desktop/link-to-big");
    ASSERT_EQ(::mkfifo(QFile::encodeName(home.path("Downloads/fifo")).constData(), 0644), 0);

    struct Case {
        const char* name;
        std::optional<int> olderThan;
        int limit;
        QStringList expected;
    };
    const QStringList all{"Documents/big",   "Documents/Library", "Downloads/atCutoff",
                          "Downloads/age31", "Downloads/age29",   "Documents/sparse"};
    const Case cases[] = {
        {"every age", std::nullopt, 300, all},
        {"not modified for 30 days",
         30,
         300,
         {"Documents/big", "Documents/Library", "Downloads/atCutoff", "Downloads/age31"}},
        {"limit 2", std::nullopt, 2, {"Documents/big", "Documents/Library"}},
        {"limit 0 keeps one", std::nullopt, 0, {"Documents/big"}},
        {"negative limit keeps one", std::nullopt, -5, {"Documents/big"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scanned(10 * kBlock, c.olderThan, c.limit), c.expected) << c.name;

    CancellationFlag flag;
    const auto items = LargeFileScanner::scan(10 * kBlock, std::nullopt, 300,
                                              LargeFileScanner::defaultRoots(home.home()), flag, {}, now);
    ASSERT_EQ(items.size(), 6);
    EXPECT_EQ(items.back().sizeBytes, 0);  // the sparse file shows its allocated size
    EXPECT_EQ(items.back().logicalBytes, 100 * kBlock);
    EXPECT_EQ(items.front().sizeBytes, 40 * kBlock);
    EXPECT_EQ(items.front().modifiedAt, floor<seconds>(now) - days(400));
}

TEST_F(LargeFileScannerTest, KeepsTheLargestWithinTheLimit)
{
    for (int k = 1; k <= 40; ++k)
        write(QStringLiteral("Documents/f%1").arg(k, 2, 10, QLatin1Char('0')), k);
    write("Movies/same-as-smallest-kept", 36);  // equal to the smallest kept: never displaces it
    QStringList expected{"Documents/f40", "Documents/f39", "Documents/f38", "Documents/f37", "Documents/f36"};
    EXPECT_EQ(scanned(1, std::nullopt, 5), expected);

    // Of equal sizes at the limit, those a walk in byte order meets first stay, whichever thread found
    // which: all of "a" before "a b", though "a b/" sorts before "a/" as text (and so comes first in the
    // result, ordered by path); "a-c" and "b" are met after the limit is full.
    for (const char* name : {"Music/a-c/z", "Music/a b/z", "Music/a/z/deeper", "Music/b", "Music/a/y"})
        write(QLatin1String(name), 50);
    for (int run = 0; run < 5; ++run)
        EXPECT_EQ(scanned(1, std::nullopt, 3, QStringList{home.path("Music")}),
                  QStringList({"Music/a b/z", "Music/a/y", "Music/a/z/deeper"}))
            << "run " << run;
}

TEST_F(LargeFileScannerTest, StopsAtTheNext256thEntryOrTheNextRoot)
{
    // 600 small names, a big one in the 302nd place and one in the 553rd, and one more root.
    for (int i = 0; i < 600; ++i)
        home.writeFile(QStringLiteral("Documents/f%1").arg(i, 3, 10, QLatin1Char('0')));
    write("Documents/f300-big", 5);
    write("Documents/f550-big", 5);
    write("Downloads/big", 5);
    CancellationFlag flag;
    QList<int> reports;
    const auto items = LargeFileScanner::scan(
        2 * kBlock, std::nullopt, 300, LargeFileScanner::defaultRoots(home.home()), flag,
        [&](int kept) {
            reports << kept;
            flag.cancel();
        },
        now);
    EXPECT_EQ(reports, QList<int>{0});  // once, at the 256th entry
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0].path, home.path("Documents/f300-big"));

    CancellationFlag already;
    already.cancel();
    EXPECT_TRUE(LargeFileScanner::scan(0, std::nullopt, 300, {home.path("Downloads")}, already, {}, now).isEmpty());
}

// The large files of the home's Documents folder, by path below the home.
TEST_CHILD(largeFilesInDocuments)
{
    const QString home = args.at(0);
    QStringList found;
    CancellationFlag flag;
    for (const auto& item :
         LargeFileScanner::scan(2 * kBlock, std::nullopt, 300, {home + "/Documents"}, flag, {}, kNow))
        found << item.path.mid(home.size() + 1);
    return found.join(u',').toStdString();
}

TEST_F(LargeFileScannerTest, SkipsUnreadableAndUndecodableAndReachesBelowPathMax)
{
    write("Documents/readable", 3);
    write("Documents/locked/secret", 3);
    write("Documents/unreadable-file", 3);
    const QByteArray badName = QFile::encodeName(home.path("Documents")) + "/bad\xff";
    const int fd = ::open(badName.constData(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, QByteArray(3 * kBlock, 'b').constData(), 3 * kBlock), 3 * kBlock);
    ::close(fd);
    ASSERT_TRUE(test::makeDeepChain(home.path("Documents"), 120, QString(50, u'n'), QByteArray(3 * kBlock, 'c')));

    // Equal sizes come by path; the undecodable name never shows.
    const QString deep =
        QStringLiteral("Documents/") + QString(QString(50, u'n') + u'/').repeated(120) + QStringLiteral("leaf");
    EXPECT_EQ(scanned(2 * kBlock),
              QStringList({"Documents/locked/secret", deep, "Documents/readable", "Documents/unreadable-file"}));

    if (!test::isRoot())
        GTEST_SKIP() << "needs root to hand the fixture to another user";
    ::chmod(QFile::encodeName(home.root()).constData(), 0755);
    ::chmod(QFile::encodeName(home.home()).constData(), 0755);
    ::chmod(QFile::encodeName(home.path("Documents")).constData(), 0755);
    ::chmod(QFile::encodeName(home.path("Documents/locked")).constData(), 0700);
    ::chmod(QFile::encodeName(home.path("Documents/unreadable-file")).constData(), 0600);
    const auto outcome = test::runAsUnprivileged("largeFilesInDocuments", {home.home()});
    ASSERT_TRUE(outcome.ran);
    // The locked folder is skipped; a file that cannot be read still has a status to list.
    EXPECT_EQ(outcome.output,
              QStringList({deep, "Documents/readable", "Documents/unreadable-file"}).join(u',').toStdString());
}

TEST(LargeFileScannerRootsTest, UsesTheXdgFolderOfEachRoleWhenStrictlyBelowTheHome)
{
    test::TempHome home;
    const QString h = home.home();
    struct Case {
        const char* name;
        QByteArray config;  // empty: no file
        QStringList expected;
    };
    const QStringList plain{h + "/Documents", h + "/Downloads", h + "/Desktop",
                            h + "/Movies",    h + "/Music",     h + "/Pictures"};
    const Case cases[] = {
        {"no user-dirs file", {}, plain},
        {"mapped roles",
         "# written by xdg-user-dirs-update\n"
         "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
         "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n"
         "XDG_DOWNLOAD_DIR=\"" +
             QFile::encodeName(h) +
             "/Get\"\n"
             "XDG_MUSIC_DIR=\"$HOME/M\\\"x\"\n",
         {h + "/Dokumente", h + "/Get", h + "/Desktop", h + "/Videos", h + "/M\"x", h + "/Pictures"}},
        {"home itself, outside, escaping and unquoted fall back",
         "XDG_DESKTOP_DIR=\"$HOME/\"\nXDG_MUSIC_DIR=\"/srv/music\"\nXDG_PICTURES_DIR=\"$HOME/../other\"\n"
         "XDG_DOCUMENTS_DIR=$HOME/Unquoted\n",
         plain},
        {"a folder inside an earlier one is left out",
         "XDG_DOWNLOAD_DIR=\"$HOME/Documents/dl\"\nXDG_PICTURES_DIR=\"$HOME\"\nXDG_MUSIC_DIR=\"$HOME/Movies\"\n",
         {h + "/Documents", h + "/Desktop", h + "/Movies", h + "/Pictures"}},
    };
    for (const Case& c : cases) {
        QFile::remove(home.path(".config/user-dirs.dirs"));
        if (!c.config.isEmpty())
            home.writeFile(".config/user-dirs.dirs", c.config);
        EXPECT_EQ(LargeFileScanner::defaultRoots(h), c.expected) << c.name;
    }
    // A FIFO in place of the file is not waited on.
    QFile::remove(home.path(".config/user-dirs.dirs"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(home.path(".config/user-dirs.dirs")).constData(), 0644), 0);
    EXPECT_EQ(LargeFileScanner::defaultRoots(h), plain);
}

}  // namespace

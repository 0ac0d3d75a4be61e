/*
 * Checks how disk usage is measured, formatted and tinted by comparing it with figures found
 * another way: lstat on each entry, a plain directory iteration, or du. A fixture builds trees in
 * a temporary folder and turns stat results into expected usage, with allocated bytes taken from
 * blocks and logical bytes from file lengths. The measuring tests share the same counting rules: a
 * folder adds only its blocks, a link counts as itself, and an inode counts once per measured
 * path. Fixtures must be finished, and in the larger tests written out, before the expected
 * figures are taken, because block counts can still change until then.
 */
#include "platform/fs/TreeWalk.h"
#include "scan/SizeAccountant.h"
#include "support/DeepTree.h"
#include "support/FileFixtures.h"
#include "support/RunAsUnprivileged.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <chrono>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnwick;
using SizeAccountant::Usage;

TEST(SizeAccountantFormatTest, FollowsTheUnitThresholds)
{
    // The unit follows from the byte count before rounding, so 999,999,999 stays in MB and reads
    // 1000.0. Zero and negative counts are shown in MB whatever their size.
    struct Case {
        qint64 bytes;
        const char* number;
        const char* unit;
    };
    // Bytes run to 1023 and KB divides by 1024, but from 100,000 on MB and GB divide by powers of
    // ten: 99,999 / 1024 gives 97.7 KB, while 100,000 / 1,000,000 gives 0.1 MB. The values 149,999
    // and 150,001 lie on either side of a rounding tie, so the tie itself is not pinned down.
    const Case cases[] = {
        {0, "0.0", "MB"},
        {-1, "-0.0", "MB"},
        {-5'000'000, "-5.0", "MB"},
        {-2'000'000'000, "-2000.0", "MB"},
        {1, "1", "B"},
        {1023, "1023", "B"},
        {1024, "1.0", "KB"},
        {1536, "1.5", "KB"},
        {99'999, "97.7", "KB"},
        {100'000, "0.1", "MB"},
        {149'999, "0.1", "MB"},
        {150'001, "0.2", "MB"},
        {999'999'999, "1000.0", "MB"},
        {1'000'000'000, "1.0", "GB"},
        {123'456'789'012, "123.5", "GB"},
        {std::numeric_limits<qint64>::max(), "9223372036.9", "GB"},
    };
    for (const Case& c : cases) {
        const auto formatted = SizeAccountant::format(c.bytes);
        EXPECT_EQ(formatted.number, QString::fromLatin1(c.number)) << c.bytes;
        EXPECT_EQ(formatted.unit, QString::fromLatin1(c.unit)) << c.bytes;
    }
    EXPECT_EQ(SizeAccountant::format(1536).text(), QStringLiteral("1.5 KB"));
}

TEST(SizeAccountantTintTest, StepsBySize)
{
    struct Rgb {
        int red, green, blue;
    };
    // Colour and opacity step separately: 100 MB and 500 MB differ only in opacity, while 1 GB and
    // 5 GB also change the colour.
    const Rgb green{52, 199, 89}, orange{255, 149, 0}, red{255, 59, 48};
    struct Case {
        qint64 bytes;
        Rgb colour;
        double opacity;
    };
    // Most rows sit on a threshold or one byte below it, so a comparison that is off by one shows:
    // 99,999,999 has no tint and 100,000,000 has 0.1.
    const Case cases[] = {
        {-10'000'000'000, green, 0.0}, {99'999'999, green, 0.0},     {100'000'000, green, 0.1},
        {499'999'999, green, 0.1},     {500'000'000, green, 0.16},   {1'000'000'000, orange, 0.14},
        {2'500'000'000, orange, 0.2},  {4'999'999'999, orange, 0.2}, {5'000'000'000, red, 0.16},
    };
    for (const Case& c : cases) {
        const SizeAccountant::Tint tint = SizeAccountant::tint(c.bytes);
        // The tolerance absorbs floating-point error and stays well below the smallest gap between
        // two different opacities in the table, 0.02.
        EXPECT_NEAR(tint.opacity, c.opacity, 0.002) << c.bytes;
        // With opacity 0 the colour is invisible, so its value is left open.
        if (c.opacity > 0) {
            EXPECT_EQ(tint.red, c.colour.red) << c.bytes;
            EXPECT_EQ(tint.green, c.colour.green) << c.bytes;
            EXPECT_EQ(tint.blue, c.colour.blue) << c.bytes;
        }
    }
}

namespace {

class SizeAccountantMeasureTest : public ::testing::Test {
protected:
    QTemporaryDir temp;

    QString path(const QString& relative) const { return temp.path() + u'/' + relative; }

    // Creates the parent folders as needed and returns the full path. The file closes when the
    // function returns, so its length is final for the caller. The open is checked with EXPECT
    // because ASSERT macros cannot be used in a function that returns a value.
    QString write(const QString& relative, qsizetype size)
    {
        const QString full = path(relative);
        QDir().mkpath(QFileInfo(full).absolutePath());
        QFile file(full);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(size, 'x'));
        return full;
    }

    // Uses lstat, so a symbolic link is described itself and a dangling one still works. A failure
    // is recorded against the test, but the caller carries on.
    static struct stat lstatOf(const QString& path)
    {
        struct stat st {};
        EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        return st;
    }

    // What one entry should measure alone. Linux counts st_blocks in units of 512 bytes whatever
    // the file system's block size, so 8 blocks are 4096 allocated bytes.
    static Usage own(const QString& path)
    {
        const struct stat st = lstatOf(path);
        return {qint64(st.st_blocks) * 512, qint64(st.st_size)};
    }

    // A failed ASSERT here leaves only this helper; the calling test is marked as failed but goes
    // on.
    static void link(const QString& from, const QString& to)
    {
        ASSERT_EQ(::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()), 0);
    }

    // The target is stored as given and need not exist, which lets a test make a dangling link.
    static void symlink(const QString& target, const QString& at)
    {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0);
    }

    // The blocks of folders alone, allocated and no logical bytes.
    static Usage folders(std::initializer_list<QString> paths)
    {
        Usage usage;
        for (const QString& folder : paths)
            usage.allocatedBytes += qint64(lstatOf(folder).st_blocks) * 512;
        return usage;
    }

    static Usage sum(const Usage& a, const Usage& b)
    {
        return {a.allocatedBytes + b.allocatedBytes, a.logicalBytes + b.logicalBytes};
    }

    // What a tree should measure, found another way: every folder's own blocks, every other entry once per
    // inode with its blocks and length.
    static Usage expectedFor(const QString& root)
    {
        // The iterator returns what lies below the root but not the root itself, so the root's own
        // blocks are added first.
        Usage usage = folders({root});
        std::set<std::pair<dev_t, ino_t>> seen;
        // Hidden brings in dot names, and System brings in FIFOs and dangling links; without them
        // the expected sum would be too small. Links to folders are not entered, as FollowSymlinks
        // is not set.
        QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString entry = it.next();
            const struct stat st = lstatOf(entry);
            // Folders skip the inode check, since they have no second hard-linked name, and their
            // st_size is left out of the logical bytes.
            if (S_ISDIR(st.st_mode)) {
                usage.allocatedBytes += qint64(st.st_blocks) * 512;
                continue;
            }
            // The insert fails for an inode already met under another name, so only the first name
            // adds its bytes. The device is part of the key because inode numbers are unique only
            // within one file system.
            if (!seen.insert({st.st_dev, st.st_ino}).second)
                continue;
            usage.allocatedBytes += qint64(st.st_blocks) * 512;
            usage.logicalBytes += st.st_size;
        }
        return usage;
    }
};

}  // namespace

namespace tarnwick::SizeAccountant {
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Usage;
// elsewhere a failed comparison would print raw bytes.
void PrintTo(const Usage& usage, std::ostream* os)
{
    *os << "(allocated " << usage.allocatedBytes << ", logical " << usage.logicalBytes << ")";
}
}  // namespace tarnwick::SizeAccountant

TEST_F(SizeAccountantMeasureTest, NothingToMeasure)
{
    ASSERT_TRUE(QDir().mkpath(path("empty/inner")));
    EXPECT_EQ(SizeAccountant::measure(path("missing")), Usage{});
    EXPECT_EQ(SizeAccountant::measure(QString()), Usage{});
    // A folder takes its own blocks, as du counts them, and holds no file bytes.
    const Usage empty = folders({path("empty"), path("empty/inner")});
    // On a file system that reports no blocks for folders, the next comparison would hold even if
    // folders were ignored, so the test stops here instead.
    ASSERT_GT(empty.allocatedBytes, 0);
    EXPECT_EQ(SizeAccountant::measure(path("empty")), empty);
    // What could not be looked at is not complete; an empty folder is.
    EXPECT_FALSE(SizeAccountant::measureReporting(path("missing")).complete);
    EXPECT_FALSE(SizeAccountant::measureReporting(QString()).complete);
    EXPECT_TRUE(SizeAccountant::measureReporting(path("empty")).complete);
    // With the item's own lstat: a link is itself, not its target.
    ASSERT_EQ(::symlink(QFile::encodeName(path("empty")).constData(), QFile::encodeName(path("link")).constData()), 0);
    // The link points at a real folder, so following it would make st_mode a directory and fail
    // the check below.
    const auto link = SizeAccountant::measureReporting(path("link"));
    ASSERT_TRUE(link.item);
    EXPECT_TRUE(S_ISLNK(link.item->st_mode));
    EXPECT_FALSE(SizeAccountant::measureReporting(path("missing")).item);
}

TEST_F(SizeAccountantMeasureTest, HardLinkedFileCountsOnceInATreeAndInFullAlone)
{
    const QString file = write("tree/a/data", 4096);
    link(file, path("tree/b-link"));
    const Usage one = own(file);
    ASSERT_GT(one.allocatedBytes, 0);
    EXPECT_EQ(one.logicalBytes, 4096);

    // The tree holds two names of one 4096-byte file and must report 4096 logical bytes, not 8192.
    // Each name measured alone still gives the full figure, so nothing is remembered between
    // calls.
    EXPECT_EQ(SizeAccountant::measure(path("tree")), sum(one, folders({path("tree"), path("tree/a")})));
    EXPECT_EQ(SizeAccountant::measure(file), one);
    EXPECT_EQ(SizeAccountant::measure(path("tree/b-link")), one);
}

// A file with names both inside and outside what is measured is listed with how many of its names were met, so a
// selection can tell whether it holds them all; a file whose names all lie inside is not. Past the bound, none is
// listed and the figure alone says what stays.
TEST_F(SizeAccountantMeasureTest, FilesWithNamesElsewhereAreListedUpToTheBound)
{
    // Builds the expected entry from the file's own lstat: its identity, its total number of
    // names, how many of them the measured path contains, and its blocks.
    const auto shared = [&](const QString& file, qint64 links, qint64 met) {
        const struct stat st = lstatOf(file);
        return SizeAccountant::SharedFile{
            {qint64(st.st_dev), quint64(st.st_ino)}, links, met, qint64(st.st_blocks) * 512};
    };
    // Sorts both sides by inode so that the order of the listing does not matter. The inode is
    // enough as a key because the fixtures share one file system.
    const auto byInode = [](QList<SizeAccountant::SharedFile> files) {
        std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.file.inode < b.file.inode; });
        return files;
    };
    // Three linked files cover the cases: "in" has both names under t, "out" has one under t and
    // one under o, and "three" has two under t and one under o.
    ASSERT_TRUE(QDir().mkpath(path("t/sub")) && QDir().mkpath(path("o")));
    link(write("t/in", 5000), path("t/sub/in"));
    link(write("t/out", 7000), path("o/out"));
    link(write("t/three", 9000), path("t/sub/three"));
    link(path("t/three"), path("o/three"));
    write("t/single", 3000);
    // The same file is judged anew for each measured path: "three" has 3 names, of which 2 are met
    // from t but only 1 from t/sub. From t both names of "in" are met, so it is missing there, yet
    // it is listed when measured alone.
    const struct {
        const char* path;
        QList<SizeAccountant::SharedFile> listed;
    } cases[] = {
        {"t", {shared(path("t/out"), 2, 1), shared(path("t/three"), 3, 2)}},
        {"t/out", {shared(path("t/out"), 2, 1)}},
        {"t/in", {shared(path("t/in"), 2, 1)}},
        {"t/single", {}},
        {"t/sub", {shared(path("t/in"), 2, 1), shared(path("t/three"), 3, 1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const SizeAccountant::Measurement measured = SizeAccountant::measureReporting(path(QLatin1String(c.path)));
        EXPECT_EQ(byInode(measured.sharedFiles), byInode(c.listed));
        // The blocks that would stay in use if the measured path went, because a name elsewhere
        // still holds them. A file counts once however many of its names were met.
        qint64 kept = 0;
        for (const auto& file : c.listed)
            kept += file.allocatedBytes;
        EXPECT_EQ(measured.keptByOtherNames, kept);
    }

    // One more than the bound: none listed, all still in the figure; at the bound, every one listed.
    qint64 kept = 0;
    // The condition is <=, so this makes one file more than the bound, each with a second name
    // outside "many".
    for (qsizetype i = 0; i <= SizeAccountant::kSharedFilesListed; ++i) {
        const QString file = write(QStringLiteral("many/%1").arg(i), 1);
        link(file, path(QStringLiteral("o/many-%1").arg(i)));
        // The first file is left out of the sum because it is removed below; kept then fits the
        // state at the bound as it stands.
        kept += i > 0 ? own(file).allocatedBytes : 0;
    }
    const SizeAccountant::Measurement over = SizeAccountant::measureReporting(path("many"));
    EXPECT_TRUE(over.sharedFiles.isEmpty());
    EXPECT_EQ(over.keptByOtherNames, kept + own(path("many/0")).allocatedBytes);
    // Removes only the name inside "many". The inode lives on through its name in o, but the
    // measured folder no longer meets it, which leaves exactly the bound.
    ASSERT_TRUE(QFile::remove(path("many/0")));
    const SizeAccountant::Measurement at = SizeAccountant::measureReporting(path("many"));
    EXPECT_EQ(at.sharedFiles.size(), SizeAccountant::kSharedFilesListed);
    EXPECT_EQ(at.keptByOtherNames, kept);
}

TEST_F(SizeAccountantMeasureTest, SymbolicLinksAreMeasuredAsThemselves)
{
    // Large enough that following either link would change the result plainly.
    write("target/big", 200'000);
    ASSERT_TRUE(QDir().mkpath(path("tree")));
    write("tree/small", 10);
    const QString folderLink = path("tree/to-folder");
    symlink(path("target"), folderLink);
    const QString fileLink = path("file-link");
    symlink(path("target/big"), fileLink);

    const Usage linkOnly = own(fileLink);
    // The length of a symbolic link is the byte count of its target text, so the encoded path is
    // compared and not the number of QString characters.
    EXPECT_EQ(linkOnly.logicalBytes, QFile::encodeName(path("target/big")).size());
    EXPECT_EQ(SizeAccountant::measure(fileLink), linkOnly);

    const Usage small = own(path("tree/small"));
    const Usage folderLinkOnly = own(folderLink);
    EXPECT_EQ(SizeAccountant::measure(path("tree")), sum(sum(small, folderLinkOnly), folders({path("tree")})));
    EXPECT_EQ(SizeAccountant::measure(folderLink), folderLinkOnly);
}

TEST_F(SizeAccountantMeasureTest, LargeTreeWithLinksAcrossFoldersMatchesAnIndependentSum)
{
    // Enough folders that the walk is shared between threads, hard links whose names lie in
    // distant folders, a chain deeper than the walk keeps open, and special files.
    const QString root = path("big");
    QStringList firsts;
    for (int d = 0; d < 300; ++d) {
        for (int f = 0; f < 4; ++f) {
            // Sizes vary with both indexes, so files missed or counted twice are unlikely to
            // cancel out. The very first file, with d and f both 0, is empty.
            const QString file = write(QStringLiteral("big/g%1/d%2/f%3").arg(d % 7).arg(d).arg(f), d * 37 + f * 1000);
            if (f == 0)
                firsts << file;
        }
    }
    // Runs for i = 0, 3, ... 147, which gives 50 files two more names each. As 150 leaves 3 when
    // divided by 7, firsts[i] and firsts[i + 150] always lie under different g folders, so a count
    // kept per folder would add the file twice.
    for (int i = 0; i + 150 < firsts.size(); i += 3) {
        link(firsts[i], firsts[i + 150] + QStringLiteral(".link"));
        link(firsts[i], path(QStringLiteral("big/.hidden-%1").arg(i)));
    }
    QString deep = QStringLiteral("big/deep");
    for (int level = 0; level < 70; ++level)
        deep += QStringLiteral("/l%1").arg(level);
    write(deep + QStringLiteral("/bottom"), 5000);
    link(firsts[1], path(deep + QStringLiteral("/bottom-link")));
    symlink(QStringLiteral("/nonexistent/target"), path("big/dangling"));
    // A FIFO has no length, and opening one to read would block with no writer, so the walk has to
    // take it from its stat data alone.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("big/g1/fifo")).constData(), 0600), 0);

    // File systems may allocate blocks only when data is written out. Taking the expected sum
    // before that could compare two different states of the same files.
    ASSERT_TRUE(test::writeOutFileSystem(root));
    const Usage expected = expectedFor(root);
    ASSERT_GT(expected.allocatedBytes, 0);
    // Repeated because the threads share out the work differently from run to run, and a race over
    // hard links may show in only some of them.
    for (int run = 0; run < 3; ++run) {
        EXPECT_EQ(SizeAccountant::measure(root), expected) << "run " << run;
        // Helpers join a walk this big; what each of them skipped would count too.
        EXPECT_TRUE(SizeAccountant::measureReporting(root).complete) << "run " << run;
    }
}

TEST_F(SizeAccountantMeasureTest, ManyPathsAtOnceMeasureAsEachAlone)
{
    // Folders of unequal size (tiny ones and one large enough to be shared out among threads), one
    // inside another, the same one twice, a file, a link, a missing path and hard links across two of
    // them and within the large one, measured together, from several threads at once, and one by one
    // while the first are already being walked.
    QStringList paths;
    for (int t = 0; t < 6; ++t) {
        for (int f = 0; f < 40 * (t + 1); ++f)
            write(QStringLiteral("m/t%1/d%2/f%3").arg(t).arg(f % 9).arg(f), t * 997 + f * 31);
        paths << path(QStringLiteral("m/t%1").arg(t));
    }
    for (int f = 0; f < 3000; ++f)
        write(QStringLiteral("m/large/d%1/e%2/f%3").arg(f % 12).arg(f % 5).arg(f), f * 7 % 20'000);
    // Placed at index 2 so that the large folder sits between small ones; the checks on alone[0]
    // and alone[2] below depend on this position.
    paths.insert(2, path("m/large"));
    // One inode now has names in t0 and t1, and another in large and t4. Each measured path must
    // still count it in full, so batch results may not share one set of seen inodes.
    link(path("m/t0/d0/f0"), path("m/t1/linked"));
    link(path("m/t0/d0/f0"), path("m/t0/d1/linked"));
    link(path("m/large/d0/e0/f0"), path("m/large/d1/linked"));
    link(path("m/large/d0/e0/f0"), path("m/t4/linked"));
    symlink(path("m/t2"), path("m/link"));
    // Adds a folder inside another, a repeated folder, a single file, a link, a missing path and
    // the parent of them all. Their results overlap but must not take bytes from each other.
    paths << path("m/t3/d4") << path("m/t3") << path("m/t0/d0/f9") << path("m/link") << path("m/missing") << path("m");

    ASSERT_TRUE(test::writeOutFileSystem(path("m")));
    QList<SizeAccountant::Measurement> alone;
    for (const QString& p : paths)
        alone << SizeAccountant::measureReporting(p);
    // Ties the one-by-one results to the independent sum; without this the comparisons below would
    // show only that the two ways agree with each other.
    ASSERT_EQ(alone[0].usage, expectedFor(path("m/t0")));
    ASSERT_EQ(alone[2].usage, expectedFor(path("m/large")));
    ASSERT_EQ(alone.back().usage, expectedFor(path("m")));
    // Compares by position, so results must come back in the order of the paths. The loop stops at
    // the shorter list, which keeps a wrong count from reading past the end.
    const auto same = [&](const QList<SizeAccountant::Measurement>& together) {
        EXPECT_EQ(together.size(), alone.size());
        for (qsizetype i = 0; i < std::min(together.size(), alone.size()); ++i) {
            EXPECT_EQ(together[i].usage, alone[i].usage) << paths[i].toStdString();
            EXPECT_EQ(together[i].complete, alone[i].complete) << paths[i].toStdString();
            EXPECT_EQ(together[i].item.has_value(), alone[i].item.has_value()) << paths[i].toStdString();
        }
    };
    same(SizeAccountant::measureAllReporting(paths));
    // Sized before the threads start, so each thread writes its own element and no element moves
    // while in use.
    std::vector<QList<SizeAccountant::Measurement>> fromThreads(4);
    std::vector<std::thread> threads;
    for (auto& result : fromThreads)
        threads.emplace_back([&] { result = SizeAccountant::measureAllReporting(paths); });
    for (std::thread& thread : threads)
        thread.join();
    for (const auto& result : fromThreads)
        same(result);
    // Feeds the paths in one at a time. The short pause lets earlier paths be under way while
    // later ones are added, and add must return the index that finish uses for that path.
    for (const bool callerBusy : {true, false}) {
        SizeAccountant::MeasureBatch batch(callerBusy);
        for (qsizetype i = 0; i < paths.size(); ++i) {
            EXPECT_EQ(batch.add(paths[i]), i);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        same(batch.finish());
    }
    QList<Usage> usages;
    for (const auto& measured : alone)
        usages << measured.usage;
    EXPECT_EQ(SizeAccountant::measureAll(paths), usages);
}

namespace {

// Removes `name` below `parentFd` through descriptors, so paths longer than PATH_MAX go too.
void removeTreeAt(int parentFd, const char* name)
{
    // O_NOFOLLOW and O_DIRECTORY make the open fail for a link or a file, so removal never leaves
    // the tree through a link.
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        DIR* dir = ::fdopendir(fd);
        std::vector<std::string> names;
        // Names are gathered before anything is removed, because deleting entries during readdir
        // can make it skip some.
        while (const dirent* entry = dir ? ::readdir(dir) : nullptr) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        }
        // A plain unlink comes first and fails for a folder, which is then emptied by recursion.
        // Each level keeps one descriptor open, so the depth is bounded by the descriptor limit;
        // the 60 levels used here fit.
        for (const std::string& child : names) {
            if (::unlinkat(::dirfd(dir), child.c_str(), 0) != 0)
                removeTreeAt(::dirfd(dir), child.c_str());
        }
        // closedir also closes the descriptor it was given, so fd is closed directly only when
        // fdopendir failed.
        dir ? ::closedir(dir) : ::close(fd);
    }
    ::unlinkat(parentFd, name, AT_REMOVEDIR);
}

}  // namespace

TEST_F(SizeAccountantMeasureTest, FolderReachedOnlyByAPathLongerThanTheSystemLimitIsCounted)
{
    // A measured folder whose own path is close to PATH_MAX, holding a chain deeper than the walk
    // keeps open: the folders below the chain's cut have full paths the system would refuse.
    struct RemoveLongTree {
        // Built before the tree exists, so the removal also runs when an ASSERT ends the test
        // early, and before the temporary folder's own removal.
        QString parent;
        ~RemoveLongTree()
        {
            const int fd = ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            removeTreeAt(fd, "long");
            ::close(fd);
        }
    } cleanup{temp.path()};
    QString root = path(QStringLiteral("long"));
    // Adds components of at most 200 characters, below the usual limit of 255 for one name. From
    // 3900 bytes, for example, the last step adds a slash and 130 characters and ends at 4031,
    // still under PATH_MAX of 4096.
    while (QFile::encodeName(root).size() < 4030)
        root += u'/' + QString(std::min<qsizetype>(200, 4030 - QFile::encodeName(root).size()), u'n');
    ASSERT_LT(QFile::encodeName(root).size(), 4060);
    ASSERT_TRUE(QDir().mkpath(root));
    // write takes a path relative to the temporary folder, so that prefix and its slash are cut
    // off first.
    const QString top = write(root.mid(temp.path().size() + 1) + QStringLiteral("/top"), 100);
    Usage expected = sum(own(top), folders({root}));

    int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Goes down by descriptor, as full paths stop working on the way: 60 levels of "/a" add 120
    // bytes to about 4030 and pass 4096. Only the newest descriptor is kept open.
    for (int level = 0; level < 60; ++level) {
        ASSERT_EQ(::mkdirat(fd, "a", 0755), 0);
        const int child = ::openat(fd, "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = child;
        ASSERT_GE(fd, 0);
        struct stat folder {};
        ASSERT_EQ(::fstat(fd, &folder), 0);
        expected.allocatedBytes += qint64(folder.st_blocks) * 512;
    }
    const int file = ::openat(fd, "bottom", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, QByteArray(5000, 'x').constData(), 5000), 5000);
    ::fsync(file);
    // Read through the descriptor, since no full path reaches this file, and after fsync, so that
    // the blocks are allocated.
    struct stat st {};
    ASSERT_EQ(::fstat(file, &st), 0);
    ::close(file);
    ::close(fd);
    expected.allocatedBytes += qint64(st.st_blocks) * 512;
    expected.logicalBytes += st.st_size;

    EXPECT_EQ(SizeAccountant::measure(root), expected);
    const SizeAccountant::Measurement reported = SizeAccountant::measureReporting(root);
    EXPECT_EQ(reported.usage, expected);
    EXPECT_TRUE(reported.complete);
}

// The tree and its locked folder measured plainly and reporting; then whether a part of the tree was complete.
TEST_CHILD(measureTreeAndLocked)
{
    // Runs in the unprivileged child. The four digits after "complete" are, in order: the tree was
    // complete, its reported usage equals the plain one, the locked folder was complete, the
    // visible folder was complete.
    const QString tree = args.at(0), locked = args.at(1);
    const Usage usage = SizeAccountant::measure(tree);
    const Usage lockedUsage = SizeAccountant::measure(locked);
    const auto reported = SizeAccountant::measureReporting(tree);
    return std::to_string(usage.allocatedBytes) + "/" + std::to_string(usage.logicalBytes) + " locked " +
           std::to_string(lockedUsage.allocatedBytes) + "/" + std::to_string(lockedUsage.logicalBytes) + " complete " +
           std::to_string(reported.complete) + std::to_string(reported.usage == usage) +
           std::to_string(SizeAccountant::measureReporting(locked).complete) +
           std::to_string(SizeAccountant::measureReporting(tree + "/visible").complete) + " unreadable " +
           reported.unreadable.toStdString();
}

TEST_F(SizeAccountantMeasureTest, UnreadableSubfolderIsSkipped)
{
    // Root is needed to start a child as another user, and the measuring must happen in that
    // child, because root could read the locked folder regardless of its mode.
    if (!test::isRoot())
        GTEST_SKIP() << "needs root to hand the fixture to another user";
    write("tree/visible/a", 3000);
    write("tree/b", 100);
    write("tree/locked/hidden", 50'000);
    write("tree/locked/inner/more", 50'000);
    // QTemporaryDir makes its folder accessible to its owner only, so it is opened up next or the
    // child could not reach the tree at all.
    const QString locked = path("tree/locked");
    ::chmod(QFile::encodeName(temp.path()).constData(), 0755);
    // Everything is made readable first and the locked folder is closed last; the other way round,
    // this loop would open it again.
    QDirIterator it(path("tree"), QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        ::chmod(QFile::encodeName(it.next()).constData(), 0755);
    ::chmod(QFile::encodeName(path("tree")).constData(), 0755);
    ::chmod(QFile::encodeName(locked).constData(), 0700);

    const Usage a = own(path("tree/visible/a"));
    const Usage b = own(path("tree/b"));
    // The locked folder cannot be opened, so not even its own blocks are seen.
    const Usage expected = sum(sum(a, b), folders({path("tree"), path("tree/visible")}));
    const QString tree = path("tree");
    // Expected digits 0101: the tree is incomplete but both ways of measuring agree, the locked
    // folder is incomplete, and the visible one is complete.
    const auto result = test::runAsUnprivileged("measureTreeAndLocked", {tree, locked});
    ASSERT_TRUE(result.ran);
    // What was skipped is named.
    EXPECT_EQ(result.output, std::to_string(expected.allocatedBytes) + "/" + std::to_string(expected.logicalBytes) +
                                 " locked 0/0 complete 0101 unreadable " + locked.toStdString());
}

namespace {

// du's allocated total of a tree, on its own file system only.
qint64 duBytes(const QString& path)
{
    QProcess du;
    // -s prints one total, -x stays on one file system and -B1 gives allocated bytes without
    // rounding to larger units.
    du.start(QStringLiteral("du"), {QStringLiteral("-s"), QStringLiteral("-x"), QStringLiteral("-B1"), path});
    // A timeout or any error of du gives -1, which the caller's lower bound rejects.
    if (!du.waitForFinished(120'000) || du.exitCode() != 0)
        return -1;
    // The output is the number, a tab and the path, so the first field is the total.
    return QString::fromLocal8Bit(du.readAllStandardOutput()).section(u'\t', 0, 0).toLongLong();
}

}  // namespace

// A chain of 30,000 folders, far deeper than any path may be long and than the walk keeps open: every
// folder's own blocks count, as du counts them, and the walk reaches the leaf.
TEST_F(SizeAccountantMeasureTest, DeepChainMeasuresWhatDuMeasures)
{
    const QString root = path("chain");
    ASSERT_TRUE(QDir().mkpath(root));
    // Does not use removeTreeAt, which holds a descriptor open at every level; 30,000 levels would
    // pass the usual descriptor limits.
    struct RemoveChain {
        QString parent;
        ~RemoveChain()
        {
            const int fd = ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            struct stat st {};
            if (fd >= 0 && ::fstat(fd, &st) == 0)
                removeTree(fd, "chain", st.st_dev);
            ::close(fd);
        }
    } cleanup{temp.path()};
    ASSERT_TRUE(test::makeDeepChain(root, 30'000, QStringLiteral("d"), QByteArray(9000, 'x')));
    ASSERT_TRUE(test::writeOutFileSystem(root));

    const qint64 du = duBytes(root);
    // At least one 512-byte block for each folder, 15,360,000 bytes in all. This rejects the -1 of
    // a failed du and a file system whose folders report no blocks.
    ASSERT_GT(du, 30'000LL * 512);
    const SizeAccountant::Measurement measured = SizeAccountant::measureReporting(root);
    EXPECT_TRUE(measured.complete) << measured.unreadable.toStdString();
    EXPECT_EQ(measured.usage.allocatedBytes, du);
    EXPECT_EQ(measured.usage.logicalBytes, 9000);
}

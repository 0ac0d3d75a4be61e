#include "core/CancellationFlag.h"
#include "deepclean/DuplicateScanner.h"
#include "deepclean/PairedSha256.h"
#include "platform/data/Crypto.h"
#include "platform/fs/FileIdentity.h"
#include "platform/fs/PackageFolders.h"
#include "QtPrinters.h"
#include "support/DeepTree.h"
#include "support/DescriptorLimit.h"
#include "support/RunAsUnprivileged.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

using namespace tarnwick;
using DuplicateScanner::Group;

namespace {

QByteArray pattern(qint64 size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator rng(seed);
    for (qint64 i = 0; i < size; ++i)
        data[i] = char(rng.generate() & 0xff);
    return data;
}

QString hexSha(const QByteArray& bytes)
{
    return QString::fromLatin1(sha256(bytes).toHex());
}

class DuplicateScannerTest : public ::testing::Test {
protected:
    test::TempHome home;

    void TearDown() override
    {
        for (const QString& name : QDir(home.home()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            test::removeTree(home.path(name));
    }

    QString write(const QString& relative, const QByteArray& content, std::optional<qint64> mtime = std::nullopt)
    {
        const QString path = home.writeFile(relative, content);
        if (mtime) {
            const timespec times[2] = {{*mtime, 0}, {*mtime, 0}};
            EXPECT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
        }
        return path;
    }

    QList<Group> scan(qint64 minSize, int maxFiles = 200'000, int threads = 0, QList<int>* progress = nullptr,
                      const std::function<void(int)>& onProgress = {})
    {
        CancellationFlag flag;
        return DuplicateScanner::scan(
                   minSize, DuplicateScanner::defaultRoots(home.home()), maxFiles, 200, flag,
                   [&](int count) {
                       if (progress)
                           progress->push_back(count);
                       if (onProgress)
                           onProgress(count);
                   },
                   threads)
            .groups;
    }

    // Each group as its relative paths, in order.
    std::vector<QStringList> paths(const QList<Group>& groups) const
    {
        std::vector<QStringList> out;
        for (const Group& group : groups) {
            QStringList files;
            for (const auto& file : group.files)
                files << file.path.mid(home.home().size() + 1);
            out.push_back(files);
        }
        return out;
    }
};

TEST_F(DuplicateScannerTest, GroupsAsTheEdgeCasesSay)
{
    const qint64 size = 100'000;
    const QByteArray photo = pattern(size, 1);
    write("Pictures/b/photo.JPG", photo, 2000);
    write("Pictures/a/photo.jpg", photo, 1000);  // older, so first

    // mov and mp4 of one content meet only through the second stage, when each has a partner of that length.
    const QByteArray clip = pattern(size + 1, 2);
    write("Movies/alone/clip.mov", clip);
    write("Movies/alone/clip.mp4", clip);
    const QByteArray video = pattern(size + 2, 3);
    write("Movies/paired/video.mov", video, 3000);
    write("Movies/paired/video.mp4", video, 3000);
    write("Movies/paired/other.mov", pattern(size + 2, 4));
    write("Movies/paired/other.mp4", pattern(size + 2, 5));

    // A hard link is the same file, never its own duplicate.
    write("Music/song.flac", pattern(size + 3, 6));
    QDir().mkpath(home.path("Documents"));
    ASSERT_EQ(::link(QFile::encodeName(home.path("Music/song.flac")).constData(),
                     QFile::encodeName(home.path("Documents/song-link.flac")).constData()),
              0);

    // Waste: three copies of 110,000 (220,000) before two of 150,000 (150,000).
    const QByteArray three = pattern(110'000, 7), two = pattern(150'000, 8);
    for (const char* name : {"Downloads/t1.bin", "Downloads/t2.bin", "Downloads/t3.bin"})
        write(name, three, 500);
    write("Downloads/w1.bin", two, 500);
    write("Downloads/w2.bin", two, 500);

    // Equal dates: the shorter path first, then by path.
    const QByteArray same = pattern(size + 4, 9);
    write("Desktop/long-name.txt", same, 4000);
    write("Desktop/sz.txt", same, 4000);
    write("Desktop/sa.txt", same, 4000);

    // Below the minimum size, identical or not: never candidates.
    write("Documents/small1", QByteArray(size - 1, 'z'));
    write("Documents/small2", QByteArray(size - 1, 'z'));

    // Hidden names and package contents are not walked.
    write("Documents/.hidden", photo);
    write("Documents/Viewer.app/Contents/photo.jpg", photo);

    QList<int> progress;
    const auto groups = scan(size, 200'000, 0, &progress);
    const std::vector<QStringList> expected{
        {"Downloads/t1.bin", "Downloads/t2.bin", "Downloads/t3.bin"},   // waste 220,000
        {"Desktop/sa.txt", "Desktop/sz.txt", "Desktop/long-name.txt"},  // 200,008
        {"Downloads/w1.bin", "Downloads/w2.bin"},                       // 150,000
        {"Movies/paired/video.mov", "Movies/paired/video.mp4"},         // 100,002
        {"Pictures/a/photo.jpg", "Pictures/b/photo.JPG"},               // 100,000
    };
    EXPECT_EQ(paths(groups), expected);
    ASSERT_EQ(groups.size(), 5);
    EXPECT_EQ(groups[0].sizeBytes, 110'000);
    EXPECT_EQ(groups[0].contentHash, hexSha(three));
    EXPECT_EQ(groups[0].files[0].modifiedAt, DuplicateScanner::FileTime(std::chrono::seconds(500)));
    // Progress: no 512th entry, 12 digests made (one report at 8), then the total.
    EXPECT_EQ(progress, QList<int>({8, 12}));
}

TEST_F(DuplicateScannerTest, EqualWasteComesByContentHash)
{
    const QByteArray a = pattern(100'000, 11), b = pattern(100'000, 12);
    write("Documents/a1.dat", a);
    write("Documents/a2.dat", a);
    write("Documents/b1.dat", b);
    write("Documents/b2.dat", b);
    const auto groups = scan(1);
    ASSERT_EQ(groups.size(), 2);
    EXPECT_LT(groups[0].contentHash, groups[1].contentHash);
}

TEST_F(DuplicateScannerTest, AFileReachedThroughOverlappingRootsIsNotItsOwnCopy)
{
    write("Documents/Music/only.flac", pattern(100'000, 13));
    CancellationFlag flag;
    EXPECT_TRUE(
        DuplicateScanner::scan(1, {home.path("Documents"), home.path("Documents/Music")}, 200'000, 200, flag, {})
            .groups.isEmpty());
}

TEST_F(DuplicateScannerTest, FingerprintsCoverTheLengthAndBothWindows)
{
    const QByteArray forty = pattern(40 * 1024, 21);
    const auto le64 = [](quint64 value) {
        QByteArray bytes(8, '\0');
        for (int i = 0; i < 8; ++i)
            bytes[i] = char(value >> (8 * i));
        return bytes;
    };
    const QString fortyPath = write("Documents/forty", forty);
    const QString emptyPath = write("Documents/empty", {});
    const QString bigPath = write("Documents/big", pattern(200'000, 22));
    const auto candidates =
        DuplicateScanner::collectCandidates(0, {home.path("Documents")}, 100, [] { return false; }, {});
    ASSERT_EQ(candidates.candidates.size(), 3u);
    std::map<QString, DuplicateScanner::Candidate> byPath;
    for (const auto& c : candidates.candidates)
        byPath[c.item.path] = c;

    Sha256 sha;
    QByteArray buffer;
    const QByteArray big = pattern(200'000, 22);
    struct Case {
        QString path;
        QByteArray fingerprinted;
        QByteArray content;
    };
    const Case cases[] = {
        {fortyPath, le64(40960) + forty.left(32768) + forty.mid(40960 - 32768), forty},  // windows overlap by 24 KiB
        {emptyPath, le64(0), {}},
        {bigPath, le64(200'000) + big.left(32768) + big.mid(200'000 - 32768), big},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DuplicateScanner::quickHash(byPath[c.path], sha), hexSha(c.fingerprinted)) << c.path.toStdString();
        EXPECT_EQ(DuplicateScanner::fullHash(byPath[c.path], sha, buffer), hexSha(c.content)) << c.path.toStdString();
    }
}

TEST_F(DuplicateScannerTest, CancellingWhileHashingGivesNothing)
{
    for (int i = 0; i < 12; ++i) {
        const QByteArray content = pattern(70'000, quint32(100 + i));
        write(QStringLiteral("Documents/p%1a").arg(i), content);
        write(QStringLiteral("Documents/p%1b").arg(i), content);
    }
    for (const int threads : {1, 4}) {
        CancellationFlag flag;
        int calls = 0;
        const auto groups = DuplicateScanner::scan(
                                1, {home.path("Documents")}, 200'000, 200, flag,
                                [&](int) {
                                    ++calls;
                                    flag.cancel();
                                },
                                threads)
                                .groups;
        EXPECT_TRUE(groups.isEmpty()) << threads;
        EXPECT_GE(calls, 1) << threads;
    }
    CancellationFlag before;
    before.cancel();
    EXPECT_TRUE(DuplicateScanner::scan(1, {home.path("Documents")}, 200'000, 200, before, {}).groups.isEmpty());
}

TEST_F(DuplicateScannerTest, FilesMetAfterTheCapAreNeverConsidered)
{
    const QByteArray content = pattern(60'000, 31);
    for (const char* name : {"Documents/c1", "Documents/c2", "Documents/c3", "Documents/c4", "Documents/c5"})
        write(name, content);
    EXPECT_EQ(paths(scan(1, 3)), std::vector<QStringList>({{"Documents/c1", "Documents/c2", "Documents/c3"}}));
    EXPECT_TRUE(scan(1, 1).isEmpty());
}

// A result left short by a cap says so, whichever cap it was.
TEST_F(DuplicateScannerTest, ACutResultSaysSo)
{
    for (quint32 seed : {41u, 42u, 43u}) {
        const QByteArray content = pattern(60'000 + seed, seed);
        write(QStringLiteral("Documents/g%1a").arg(seed), content);
        write(QStringLiteral("Documents/g%1b").arg(seed), content);
    }
    const QStringList roots{home.path("Documents")};
    CancellationFlag flag;
    const struct {
        int maxFiles, maxGroups;
        qsizetype groups;
        bool cut;
    } cases[] = {{200'000, 3, 3, false}, {200'000, 2, 2, true}, {6, 200, 3, false}, {5, 200, 2, true}};
    for (const auto& c : cases) {
        const auto result = DuplicateScanner::scan(1, roots, c.maxFiles, c.maxGroups, flag, {});
        EXPECT_EQ(result.groups.size(), c.groups) << c.maxFiles << " files, " << c.maxGroups << " groups";
        EXPECT_EQ(result.cut, c.cut) << c.maxFiles << " files, " << c.maxGroups << " groups";
    }
}

// A copy whose data another name keeps frees nothing when it goes, wherever that other name lies: it
// wastes nothing, and the group is ordered by what its copies do free.
TEST_F(DuplicateScannerTest, ACopyWithAnotherNameWastesNothing)
{
    const QByteArray linked = pattern(200'000, 51);
    write("Documents/kept.bin", linked, 100);
    write("Documents/inside.bin", linked, 200);
    write("Documents/outside.bin", linked, 300);
    write("Documents/plain.bin", linked, 400);
    QDir().mkpath(home.path("Pictures"));
    QDir().mkpath(home.path("Elsewhere"));
    const auto hardLink = [&](const char* from, const char* to) {
        ASSERT_EQ(::link(QFile::encodeName(home.path(from)).constData(), QFile::encodeName(home.path(to)).constData()),
                  0);
    };
    hardLink("Documents/inside.bin", "Pictures/inside link.bin");
    hardLink("Documents/outside.bin", "Elsewhere/outside link.bin");
    // Two plain copies of a smaller file waste more than the linked group's one freeing copy.
    const QByteArray plain = pattern(150'000, 52);
    write("Downloads/p1.bin", plain, 100);
    write("Downloads/p2.bin", plain, 200);
    write("Downloads/p3.bin", plain, 300);

    const auto groups = scan(1);
    ASSERT_EQ(paths(groups),
              std::vector<QStringList>({
                  {"Downloads/p1.bin", "Downloads/p2.bin", "Downloads/p3.bin"},
                  {"Documents/kept.bin", "Documents/inside.bin", "Documents/outside.bin", "Documents/plain.bin"},
              }));
    EXPECT_EQ(DuplicateScanner::wastedBytes(groups[0]), 2 * 150'000);
    const auto& files = groups[1].files;
    EXPECT_EQ(DuplicateScanner::wastedBytes(groups[1]), 200'000) << "only the plain copy frees its space";
    EXPECT_EQ(files[1].linkCount, 2);
    EXPECT_EQ(files[1].otherNames, QStringList{home.path("Pictures/inside link.bin")});
    EXPECT_EQ(files[2].linkCount, 2);
    EXPECT_TRUE(files[2].otherNames.isEmpty());
    EXPECT_EQ(files[3].linkCount, 1);
    EXPECT_FALSE(DuplicateScanner::freesSpace(files[1]) || DuplicateScanner::freesSpace(files[2]));
    EXPECT_TRUE(DuplicateScanner::freesSpace(files[3]));
}

TEST_F(DuplicateScannerTest, FilesChangedBetweenStagesAreDroppedOrKeepTheirCollectedLength)
{
    // The callback at the 512th entry runs after the early names were collected and before any hashing.
    const QByteArray content = pattern(80'000, 41);
    for (const char* name : {"a-fifo", "a-gone", "a-other", "a-keep1", "a-keep2"})
        write(QStringLiteral("Documents/") + QLatin1String(name), content);
    const QByteArray shrinking = pattern(90'000, 42);
    write("Documents/b-shrink1", shrinking);
    write("Documents/b-shrink2", shrinking);
    for (int i = 0; i < 600; ++i)
        write(QStringLiteral("Documents/z%1").arg(i, 3, 10, QLatin1Char('0')), "x");

    const auto swap = [&](int count) {
        if (count != 512)
            return;
        const QByteArray fifo = QFile::encodeName(home.path("Documents/a-fifo"));
        ::unlink(fifo.constData());
        ASSERT_EQ(::mkfifo(fifo.constData(), 0644), 0);
        QFile::remove(home.path("Documents/a-gone"));
        write("Documents/a-other.new", content);  // same content, another file (created first: a new inode)
        ASSERT_TRUE(::rename(QFile::encodeName(home.path("Documents/a-other.new")).constData(),
                             QFile::encodeName(home.path("Documents/a-other")).constData()) == 0);
        for (const char* name : {"Documents/b-shrink1", "Documents/b-shrink2"})
            ASSERT_EQ(::truncate(QFile::encodeName(home.path(QLatin1String(name))).constData(), 50'000), 0);
    };
    for (const int threads : {1, 3}) {
        // Restore the fixture for the second round.
        for (const char* name : {"a-fifo", "a-gone", "a-other"}) {
            QFile::remove(home.path(QStringLiteral("Documents/") + QLatin1String(name)));
            write(QStringLiteral("Documents/") + QLatin1String(name), content);
        }
        write("Documents/b-shrink1", shrinking);
        write("Documents/b-shrink2", shrinking);
        const auto groups = scan(10'000, 200'000, threads, nullptr, swap);
        EXPECT_EQ(paths(groups), std::vector<QStringList>({{"Documents/b-shrink1", "Documents/b-shrink2"},
                                                           {"Documents/a-keep1", "Documents/a-keep2"}}))
            << threads;
        ASSERT_EQ(groups.size(), 2);
        EXPECT_EQ(groups[0].sizeBytes, 90'000);  // the collected length, though both are shorter now
        EXPECT_EQ(groups[0].files[0].sizeBytes, 90'000);
        EXPECT_EQ(groups[0].contentHash, hexSha(shrinking.left(50'000)));
    }
}

TEST_F(DuplicateScannerTest, FilesOfOneLengthAndEndsSplitWhereTheyDifferAndKeepTheirOwnHash)
{
    // Several megabytes, so the files are compared in pieces; all share their first and last blocks. B
    // leaves A in the second megabyte and C in the third, where D leaves B; E is alone by its length.
    const qint64 size = 3 * 1024 * 1024 + 123;
    const QByteArray a = pattern(size, 51);
    const auto changed = [&](const QByteArray& from, qint64 at) {
        QByteArray content = from;
        content[at] = char(content[at] ^ 0x77);
        return content;
    };
    const QByteArray b = changed(a, 1'500'000), c = changed(a, 2'600'000), d = changed(b, 2'700'000);
    const std::vector<std::pair<const char*, QByteArray>> files{
        {"Documents/a1.bin", a}, {"Documents/b1.bin", b}, {"Documents/c1.bin", c},
        {"Documents/a2.bin", a}, {"Documents/d1.bin", d}, {"Documents/b2.bin", b},
        {"Documents/a3.bin", a}, {"Documents/d2.bin", d}, {"Documents/e1.bin", a + "e"}};
    qint64 time = 100;
    for (const auto& [name, content] : files)
        write(QLatin1String(name), content, time++);
    for (const int threads : {1, 4}) {
        const auto groups = scan(1'000'000, 200'000, threads);
        // B's and D's groups waste alike, so their order is their hashes'.
        std::map<QString, QStringList> byHash;
        for (qsizetype g = 0; g < groups.size(); ++g)
            byHash[groups[g].contentHash] = paths(groups)[std::size_t(g)];
        EXPECT_EQ(byHash, (std::map<QString, QStringList>{
                              {hexSha(a), {"Documents/a1.bin", "Documents/a2.bin", "Documents/a3.bin"}},
                              {hexSha(b), {"Documents/b1.bin", "Documents/b2.bin"}},
                              {hexSha(d), {"Documents/d1.bin", "Documents/d2.bin"}}}))
            << threads;
        ASSERT_EQ(groups.size(), 3);
        EXPECT_EQ(groups[0].contentHash, hexSha(a));
    }
}

// Several classes of one length and ends at once, so one thread compares up to three side by side and hashes them
// together: files leave their set at a piece's edge, just before the last block, or not at all, and a class
// of more files than are held open together is hashed file by file. Each result is what the whole contents
// say.
TEST_F(DuplicateScannerTest, ClassesComparedTogetherGroupAsTheirWholeContentsSay)
{
    struct Class {
        qint64 length;
        std::vector<std::vector<qint64>> files;  // each file: where it differs from the class's first content
    };
    // The piece of a set of seven (a set's 512 KiB in whole pages): its first class differs on either side of its
    // edge.
    const qint64 piece = 512 * 1024 / 7 / 4096 * 4096;
    const qint64 mebi = 1024 * 1024 + 5;
    std::vector<std::vector<qint64>> wide;
    for (int i = 0; i < 70; ++i)
        wide.push_back(i % 6 == 0 ? std::vector<qint64>{} : std::vector<qint64>{20'000 * (i % 6)});
    // Twelve files share a piece that is not a power of two: differences on either side of its edge.
    const qint64 twelvePiece = 512 * 1024 / 12 / 4096 * 4096;
    std::vector<std::vector<qint64>> twelve;
    for (int i = 0; i < 12; ++i)
        twelve.push_back(i % 3 == 0 ? std::vector<qint64>{} : std::vector<qint64>{twelvePiece - 1 + i % 3 - 1});
    const Class classes[] = {
        {mebi, {{}, {piece}, {piece - 1}, {}, {piece}, {piece - 1}, {mebi - 4097}}},
        {600'001, {{300'000}, {}, {300'000}, {}, {300'000}}},
        {400'003, {{}, {200'000}, {}, {200'000}, {262'144}}},
        {500'000, twelve},
        {200'000, wide},
    };
    std::map<QByteArray, QStringList> byContent;
    qint64 time = 1000;
    for (std::size_t c = 0; c < std::size(classes); ++c) {
        const QByteArray base = pattern(classes[c].length, quint32(60 + c));
        for (std::size_t f = 0; f < classes[c].files.size(); ++f) {
            QByteArray content = base;
            for (const qint64 at : classes[c].files[f])
                content[at] = char(content[at] ^ 0x3c);
            const QString name = QStringLiteral("Documents/c%1/f%2.bin").arg(c).arg(f, 2, 10, QLatin1Char('0'));
            write(name, content, time++);
            byContent[content] << name;
        }
    }
    std::map<QString, QStringList> expected;
    for (const auto& [content, names] : byContent) {
        if (names.size() >= 2)
            expected[hexSha(content)] = names;
    }
    ASSERT_EQ(expected.size(), 3u + 2u + 2u + 3u + 6u);
    for (const int threads : {1, 2, 4}) {
        const auto groups = scan(150'000, 200'000, threads);
        std::map<QString, QStringList> byHash;
        for (qsizetype g = 0; g < groups.size(); ++g)
            byHash[groups[g].contentHash] = paths(groups)[std::size_t(g)];
        EXPECT_EQ(byHash, expected) << threads;
        EXPECT_EQ(groups.size(), qsizetype(expected.size())) << threads;
    }
}

// On one thread the shorter set is done while the longer one is still being read beside it: a file that
// shrinks or grows then is left out of its group, and the others keep the hash of their whole content.
TEST_F(DuplicateScannerTest, FilesChangedWhileComparedAreLeftOut)
{
    const QByteArray longer = pattern(3 * 1024 * 1024, 71), shorter = pattern(1024 * 1024, 72);
    for (const char* name : {"Documents/a1", "Documents/a2", "Documents/a-shrinks", "Documents/a-grows"})
        write(QLatin1String(name), longer);
    for (int i = 0; i < 8; ++i)
        write(QStringLiteral("Documents/b%1").arg(i), shorter);
    int changed = 0;
    const auto change = [&](int count) {
        // The eighth content read is the shorter set's last.
        if (count != 8 || changed++)
            return;
        ASSERT_EQ(::truncate(QFile::encodeName(home.path("Documents/a-shrinks")).constData(), 2 * 1024 * 1024), 0);
        QFile grows(home.path("Documents/a-grows"));
        ASSERT_TRUE(grows.open(QIODevice::Append));
        ASSERT_EQ(grows.write("x"), 1);
    };
    const auto groups = scan(1'000'000, 200'000, 1, nullptr, change);
    EXPECT_EQ(changed, 1);
    std::map<QString, qsizetype> sizes;
    for (const Group& group : groups)
        sizes[group.contentHash] = group.files.size();
    EXPECT_EQ(sizes, (std::map<QString, qsizetype>{{hexSha(longer), 2}, {hexSha(shorter), 8}}));
}

// A file rewritten in a part already read, its modification time put back as rsync --inplace or touch -r
// leave it, is not grouped with the file it no longer equals: its change time moved.
TEST_F(DuplicateScannerTest, AFileRewrittenAfterItWasReadWithItsTimePutBackIsNoCopy)
{
    const struct Case {
        const char* name;
        qint64 size;  // read whole at the first look, or compared later side by side
    } cases[] = {{"small", 64 * 1024}, {"large", 3 * 1024 * 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray content = pattern(c.size, 81), other = pattern(c.size, 82);
        const QString changed = write("Documents/changed", content, 1'000'000'000);
        write("Documents/original", content, 1'000'000'000);
        write("Documents/same1", other, 1'000'000'000);
        write("Documents/same2", other, 1'000'000'000);
        int rewrites = 0;
        DuplicateScanner::ScanHooks hooks;
        hooks.contentsRead = [&] {
            ++rewrites;
            const QByteArray native = QFile::encodeName(changed);
            struct stat before {};
            ASSERT_EQ(::stat(native.constData(), &before), 0);
            QFile file(changed);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            file.seek(4096);
            file.write(QByteArray(4096, 'x'));
            file.close();
            // The clock the file system stamps with may be coarse: put the time back until the change time
            // shows a later tick than the first look's, as it would on any rewrite a moment later.
            const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
            struct stat after {};
            for (int tries = 0; tries < 1000; ++tries) {
                ASSERT_EQ(::utimensat(AT_FDCWD, native.constData(), times, 0), 0);
                ASSERT_EQ(::stat(native.constData(), &after), 0);
                if (after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
                    break;
                ::usleep(1000);
            }
            ASSERT_NE(std::pair(after.st_ctim.tv_sec, after.st_ctim.tv_nsec),
                      std::pair(before.st_ctim.tv_sec, before.st_ctim.tv_nsec));
        };
        CancellationFlag flag;
        const auto result =
            DuplicateScanner::scan(1, DuplicateScanner::defaultRoots(home.home()), 200'000, 200, flag, {}, 1, hooks);
        EXPECT_EQ(rewrites, 1);
        EXPECT_EQ(paths(result.groups), (std::vector<QStringList>{{"Documents/same1", "Documents/same2"}}));
        TearDown();
    }
}

// Copies whose folder is moved away once every content has been read are not reported at the names they had:
// the last look opens each folder again by its path, not through one a worker opened earlier.
TEST_F(DuplicateScannerTest, CopiesWhoseFolderMovedAfterTheyWereReadAreNotReportedWhereTheyWere)
{
    const struct Case {
        const char* name;
        qint64 size;  // read whole at the first look, or compared later side by side
        bool moved;
    } cases[] = {{"small", 64 * 1024, false},
                 {"small, moved", 64 * 1024, true},
                 {"large", 3 * 1024 * 1024, false},
                 {"large, moved", 3 * 1024 * 1024, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray content = pattern(c.size, 91);
        write("Documents/inner/a", content, 1000);
        write("Documents/inner/b", content, 2000);
        for (const int threads : {1, 4}) {
            int moves = 0;
            DuplicateScanner::ScanHooks hooks;
            hooks.contentsRead = [&] {
                if (!c.moved)
                    return;
                ++moves;
                ASSERT_TRUE(QDir(home.home()).rename(QStringLiteral("Documents/inner"), QStringLiteral("moved")));
            };
            CancellationFlag flag;
            const auto result = DuplicateScanner::scan(1, DuplicateScanner::defaultRoots(home.home()), 200'000, 200,
                                                       flag, {}, threads, hooks);
            EXPECT_EQ(moves, c.moved ? 1 : 0) << threads;
            const std::vector<QStringList> expected =
                c.moved ? std::vector<QStringList>{}
                        : std::vector<QStringList>{{"Documents/inner/a", "Documents/inner/b"}};
            EXPECT_EQ(paths(result.groups), expected) << threads;
            if (c.moved) {
                ASSERT_TRUE(QDir(home.home()).rename(QStringLiteral("moved"), QStringLiteral("Documents/inner")));
            }
        }
        TearDown();
    }
}

// Under a low limit on open descriptors every copy is still found: a set is read side by side only as far as the
// limit leaves room for every thread's files, and is otherwise hashed file by file. A refused open would have left
// its file out of the group.
TEST_F(DuplicateScannerTest, EveryCopyIsFoundWhereTheDescriptorLimitIsLow)
{
    const struct Case {
        int copies;
        int sets;  // of one length each
        int threads;
    } cases[] = {{24, 1, 1}, {12, 4, 4}, {3, 6, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.copies << " copies, " << c.sets << " sets, " << c.threads << " threads");
        std::map<QString, QStringList> expected;
        for (int set = 0; set < c.sets; ++set) {
            const QByteArray content = pattern(200'000 + set, quint32(100 + set));
            QStringList names;
            for (int copy = 0; copy < c.copies; ++copy) {
                const QString name = QStringLiteral("Documents/s%1/c%2").arg(set).arg(copy, 2, 10, QLatin1Char('0'));
                write(name, content, 1000 + copy);
                names << name;
            }
            expected[hexSha(content)] = names;
        }
        std::map<QString, QStringList> found;
        {
            const auto open = QDir(QStringLiteral("/proc/self/fd"))
                                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
                                  .size();
            const test::DescriptorLimit low(rlim_t(open + 20));
            ASSERT_TRUE(low.ok);
            const auto groups = scan(1, 200'000, c.threads);
            for (qsizetype g = 0; g < groups.size(); ++g)
                found[groups[g].contentHash] = paths(groups)[std::size_t(g)];
        }
        EXPECT_EQ(found, expected);
        TearDown();
    }
}

// The files of the duplicate groups in the home's Documents folder, by path below the home.
TEST_CHILD(duplicatesInDocuments)
{
    const QString home = args.at(0);
    CancellationFlag flag;
    QStringList out;
    for (const auto& group : DuplicateScanner::scan(1, {home + "/Documents"}, 200'000, 200, flag, {}).groups)
        for (const auto& file : group.files)
            out << file.path.mid(home.size() + 1);
    return out.join(u',').toStdString();
}

TEST_F(DuplicateScannerTest, SkipsUnreadableAndUndecodableAndReachesBelowPathMax)
{
    const QByteArray content = pattern(70'000, 51);
    write("Documents/one", content, 100);
    write("Documents/locked/two", content, 200);
    write("Documents/unreadable", content, 300);
    // Large enough to be compared side by side: the unreadable one leaves the others' set.
    const QByteArray large = pattern(300'000, 52);
    write("Documents/large1", large, 100);
    write("Documents/large2", large, 200);
    write("Documents/large-unreadable", large, 300);
    const QByteArray bad = QFile::encodeName(home.path("Documents")) + "/bad\xff";
    const int fd = ::open(bad.constData(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.constData(), size_t(content.size())), content.size());
    ::close(fd);
    ASSERT_TRUE(test::makeDeepChain(home.path("Documents"), 120, QString(50, u'n'), content));
    const QString deep =
        QStringLiteral("Documents/") + QString(QString(50, u'n') + u'/').repeated(120) + QStringLiteral("leaf");

    EXPECT_EQ(paths(scan(1)),
              std::vector<QStringList>({{"Documents/large1", "Documents/large2", "Documents/large-unreadable"},
                                        {"Documents/one", "Documents/locked/two", "Documents/unreadable", deep}}));

    if (!test::isRoot())
        GTEST_SKIP() << "needs root to hand the fixture to another user";
    ::chmod(QFile::encodeName(home.root()).constData(), 0755);
    ::chmod(QFile::encodeName(home.home()).constData(), 0755);
    ::chmod(QFile::encodeName(home.path("Documents")).constData(), 0755);
    ::chmod(QFile::encodeName(home.path("Documents/locked")).constData(), 0700);
    ::chmod(QFile::encodeName(home.path("Documents/unreadable")).constData(), 0600);
    ::chmod(QFile::encodeName(home.path("Documents/large-unreadable")).constData(), 0600);
    const auto outcome = test::runAsUnprivileged("duplicatesInDocuments", {home.home()});
    ASSERT_TRUE(outcome.ran);
    EXPECT_EQ(outcome.output, ("Documents/large1,Documents/large2,Documents/one," + deep).toStdString());
}

// The scan as first written: one thread, one bucket after another, the orders it leaves free fixed
// the same way (equal waste by hash; equal date and path length by path).
struct Reference {
    struct File {
        QString path;
        qint64 size;
        DuplicateScanner::FileTime modified;
        dev_t device;
        ino_t inode;
    };
    qint64 minSize;
    std::vector<File> files;
    std::set<std::pair<dev_t, ino_t>> taken;
    int visited = 0, lastReported = 0;

    void walk(const QString& folder)
    {
        DIR* dir = ::opendir(QFile::encodeName(folder).constData());
        if (!dir)
            return;
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const QString path = folder + u'/' + QFile::decodeName(name.c_str());
            if (++visited % 512 == 0)
                lastReported = visited;
            struct stat st;
            if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                if (!isPackageFolderName(QFile::decodeName(name.c_str())))
                    walk(path);
                continue;
            }
            if (!S_ISREG(st.st_mode) || st.st_size < minSize || !taken.insert({st.st_dev, st.st_ino}).second)
                continue;
            files.push_back({path, st.st_size,
                             DuplicateScanner::FileTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)),
                             st.st_dev, st.st_ino});
        }
    }

    static QByteArray read(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QList<Group> run(const QStringList& roots, int* progress)
    {
        for (const QString& root : roots)
            walk(root);
        std::vector<std::pair<QString, std::vector<int>>> first, second, third;
        const auto add = [](auto& buckets, const QString& key, int i) {
            for (auto& [k, members] : buckets)
                if (k == key) {
                    members.push_back(i);
                    return;
                }
            buckets.push_back({key, {i}});
        };
        for (int i = 0; i < int(files.size()); ++i) {
            const QString name = files[i].path.section(u'/', -1);
            const qsizetype dot = name.lastIndexOf(u'.');
            add(first, QString::number(files[i].size) + u'-' + (dot > 0 ? name.mid(dot + 1).toLower() : QString()), i);
        }
        for (const auto& [key, members] : first) {
            if (members.size() < 2)
                continue;
            for (const int i : members) {
                const QByteArray all = read(files[i].path);
                QByteArray fed(8, '\0');
                for (int b = 0; b < 8; ++b)
                    fed[b] = char(quint64(all.size()) >> (8 * b));
                fed += all.left(32768);
                if (all.size() > 32768)
                    fed += all.right(32768);
                add(second, QString::number(files[i].size) + u'-' + QString::fromLatin1(sha256(fed).toHex()), i);
            }
        }
        int made = 0;
        for (const auto& [key, members] : second) {
            if (members.size() < 2)
                continue;
            for (const int i : members) {
                add(third, QString::fromLatin1(sha256(read(files[i].path)).toHex()), i);
                ++made;
            }
        }
        QList<Group> groups;
        for (const auto& [hash, members] : third) {
            if (members.size() < 2)
                continue;
            Group group{hash, files[members[0]].size, {}};
            for (const int i : members) {
                DuplicateScanner::FileItem item{files[i].path, files[i].size, files[i].modified};
                // What a move checks later: the file's identity and mount as the scan found them.
                item.identity = fileIdentityOfPath(item.path).value();
                item.mountId = mountIdAt(AT_FDCWD, QFile::encodeName(item.path).constData()).value();
                group.files.push_back(item);
            }
            std::sort(group.files.begin(), group.files.end(), [](const auto& a, const auto& b) {
                return std::tuple(a.modifiedAt, a.path.size(), a.path) <
                       std::tuple(b.modifiedAt, b.path.size(), b.path);
            });
            groups.push_back(group);
        }
        std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
            const qint64 wa = (a.files.size() - 1) * a.sizeBytes, wb = (b.files.size() - 1) * b.sizeBytes;
            return wa != wb ? wa > wb : a.contentHash < b.contentHash;
        });
        if (groups.size() > 200)
            groups.resize(200);
        *progress = lastReported + made;
        return groups;
    }
};

TEST_F(DuplicateScannerTest, ParallelScanMatchesTheSingleThreadedAlgorithm)
{
    QRandomGenerator rng(2026);
    const int folders = 6;
    // Many size buckets; copies, near-duplicates equal in their first and last 32 KiB, and
    // extensions that only meet in the fingerprint stage.
    const char* extensions[] = {"jpg", "JPG", "mov", "mp4", "bin", ""};
    int made = 0;
    for (int bucket = 0; bucket < 60; ++bucket) {
        const qint64 size = 66'000 + qint64(rng.bounded(40)) * 997;
        const QByteArray base = pattern(size, quint32(1000 + bucket));
        const int copies = 1 + int(rng.bounded(4));
        for (int c = 0; c < copies + 2; ++c) {
            QByteArray content = base;
            if (c >= copies)
                content[size / 2] = char(content[size / 2] ^ (c + 1));  // near-duplicate
            const char* ext = extensions[rng.bounded(6)];
            const QString name = QStringLiteral("Documents/f%1/n%2%3%4")
                                     .arg(rng.bounded(folders))
                                     .arg(made++)
                                     .arg(*ext ? "." : "")
                                     .arg(QLatin1String(ext));
            write(name, content, 1'000'000 + qint64(rng.bounded(5)));
        }
    }
    // Files the two windows cover whole, at and around the sizes where the windows meet and overlap,
    // with copies and near-duplicates; one byte past them, a file whose middle byte no window reads.
    for (const qint64 size : {1000, 32'767, 32'768, 32'769, 40'960, 65'535, 65'536, 65'537}) {
        for (int variant = 0; variant < 3; ++variant) {
            const QByteArray base = pattern(size, quint32(5000 + size + variant));
            for (int c = 0; c < 4; ++c) {
                QByteArray content = base;
                if (c == 3)
                    content[size / 2] = char(content[size / 2] ^ 0x5a);  // near-duplicate
                write(QStringLiteral("Downloads/small%1/v%2-c%3.dat").arg(size).arg(variant).arg(c), content,
                      2'000'000 + qint64(rng.bounded(3)));
            }
        }
    }
    for (int i = 0; i < 700; ++i)  // enough entries for walk progress
        write(QStringLiteral("Pictures/s%1").arg(i), "s");

    Reference reference{1000, {}, {}, 0, 0};
    int expectedProgress = 0;
    const QList<Group> expected = reference.run(DuplicateScanner::defaultRoots(home.home()), &expectedProgress);
    ASSERT_GT(expected.size(), 20);

    for (const int threads : {1, 2, QThread::idealThreadCount()}) {
        QList<int> progress;
        const QList<Group> groups = scan(1000, 200'000, threads, &progress);
        EXPECT_TRUE(groups == expected) << "threads " << threads;
        ASSERT_FALSE(progress.isEmpty());
        EXPECT_EQ(progress.back(), expectedProgress) << "threads " << threads;
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << "threads " << threads;
    }
}

QByteArray bytesOf(const PairedSha256::Digest& digest)
{
    return QByteArray(reinterpret_cast<const char*>(digest.data()), qsizetype(digest.size()));
}

// Lengths around the padding's edges (55, 56, 64 bytes into a block) and several blocks long.
constexpr qsizetype lengths[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 65'536, 262'147};

// Each way of feeding, with the SHA instructions where the processor has them and without.
TEST(PairedSha256, EveryWayOfFeedingGivesTheLibrarysDigest)
{
    for (const bool instructions : {true, false}) {
        for (const qsizetype length : lengths) {
            const QByteArray a = pattern(length, quint32(length) + 1);
            const QByteArray b = pattern(length / 3 + 5, quint32(length) + 2);
            const QByteArray expectedA = sha256(a);
            const auto where = [&] { return std::to_string(length) + (instructions ? "" : " without instructions"); };
            PairedSha256::State whole(instructions);
            whole.update(a.constData(), std::size_t(a.size()));
            EXPECT_EQ(bytesOf(whole.finish()), expectedA) << where();
            // In odd pieces, so the block boundaries fall inside them; then reused for the next file.
            for (qsizetype at = 0; at < a.size(); at += 37)
                whole.update(a.constData() + at, std::size_t(std::min<qsizetype>(37, a.size() - at)));
            EXPECT_EQ(bytesOf(whole.finish()), expectedA) << where() << " in pieces";
            // Up to five streams at once (one of the same length, the others shorter): from their starts, and
            // with the first left off inside a block; the same state twice is fed in order.
            for (const std::size_t streams : {2, 3, 4, 5}) {
                for (const qsizetype before : {qsizetype(0), qsizetype(7)}) {
                    std::vector<QByteArray> data{a};
                    for (std::size_t k = 1; k < streams; ++k)
                        data.push_back(pattern(k == 1 ? length : length / qsizetype(k + 1) + 5,
                                               quint32(length) + 10 + quint32(k)));
                    std::vector<std::unique_ptr<PairedSha256::State>> states;
                    std::vector<PairedSha256::Piece> pieces;
                    const qsizetype head = std::min(a.size(), before);
                    for (const QByteArray& bytes : data) {
                        states.push_back(std::make_unique<PairedSha256::State>(instructions));
                        pieces.push_back({states.back().get(), bytes.constData(), std::size_t(bytes.size())});
                    }
                    states[0]->update(a.constData(), std::size_t(head));
                    pieces[0] = {states[0].get(), a.constData() + head, std::size_t(a.size() - head)};
                    PairedSha256::State::updateTogether(pieces);
                    for (std::size_t k = 0; k < streams; ++k) {
                        EXPECT_EQ(bytesOf(states[k]->finish()), sha256(data[k]))
                            << where() << ", stream " << k << " of " << streams << " after " << before;
                    }
                }
            }
            PairedSha256::State twice(instructions);
            const PairedSha256::Piece same[] = {{&twice, a.constData(), std::size_t(a.size())},
                                                {&twice, b.constData(), std::size_t(b.size())}};
            PairedSha256::State::updateTogether(same);
            EXPECT_EQ(bytesOf(twice.finish()), sha256(a + b)) << where() << " twice";
        }
    }
}

// A set that splits goes on from the state of the content its files shared, whichever way either was fed.
TEST(PairedSha256, AStateTakenOverContinuesFromWhereTheOtherWas)
{
    const QByteArray shared = pattern(64 * 1024, 7), tailA = pattern(5000, 8), tailB = pattern(70, 9);
    for (const auto& [from, to] : {std::pair(true, true), std::pair(true, false), std::pair(false, true)}) {
        PairedSha256::State a(from);
        a.update(shared.constData(), std::size_t(shared.size()));
        PairedSha256::State b(to);
        b.update("something else", 14);
        b.assign(a);
        const PairedSha256::Piece tails[] = {{&a, tailA.constData(), std::size_t(tailA.size())},
                                             {&b, tailB.constData(), std::size_t(tailB.size())}};
        PairedSha256::State::updateTogether(tails);
        EXPECT_EQ(bytesOf(a.finish()), sha256(shared + tailA)) << from << to;
        EXPECT_EQ(bytesOf(b.finish()), sha256(shared + tailB)) << from << to;
    }
}

}  // namespace

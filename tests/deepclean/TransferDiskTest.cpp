#include "QtPrinters.h"
#include "core/CancellationFlag.h"
#include "core/LanguageStore.h"
#include "deepclean/TransferDestination.h"
#include "deepclean/TransferService.h"
#include "platform/data/Format.h"
#include "platform/fs/MountInfo.h"
#include "platform/fs/Recycler.h"
#include "platform/fs/Trash.h"
#include "platform/fs/TrashPlacement.h"
#include "support/FileFixtures.h"
#include "support/LoopDisk.h"
#include "support/TempHome.h"
#include "support/TrashCli.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

using namespace tarnwick;
using namespace tarnwick::TransferService;
using Item = LargeFileScanner::Item;

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QByteArray noise(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, '\0');
    QRandomGenerator random(seed);
    random.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

QStringList filesBelow(const QString& root, const QString& base = {})
{
    QStringList found;
    QDir dir(root);
    const QString top = base.isEmpty() ? root : base;
    for (const QFileInfo& info :
         dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        if (info.fileName() == QLatin1String("lost+found"))
            continue;
        if (info.isDir() && !info.isSymLink())
            found << filesBelow(info.filePath(), top);
        else
            found << info.filePath().mid(top.size());
    }
    return found;
}

// A loop-mounted ext4 image as the external disk, the real Trash of a temporary home.
class TransferDiskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString whyNot;
        LoopDisk::Options diskOptions;
        diskOptions.label = QStringLiteral("Backup");
        diskOptions.sizeBytes = sizeBytes;
        diskOptions.fileSystem = fileSystem;
        diskOptions.mountOptions = mountOptions;
        disk = LoopDisk::create(diskOptions, &whyNot);
        if (!disk)
            GTEST_SKIP() << whyNot.toStdString();
        destination = disk->mountPoint() + QStringLiteral("/target");
        ASSERT_TRUE(QDir().mkpath(destination));
        options.recycler = &recycler;
        options.clock = [] { return QDateTime(QDate(2024, 5, 1), QTime(9, 0)); };
    }

    Item file(const QString& relative, const QByteArray& content)
    {
        return Item{home.writeFile(relative, content), qint64(content.size()), qint64(content.size()), {}};
    }

    Outcome run(const QList<Item>& files)
    {
        return transfer(
            files, destination, home.home(), flag, [](const QString&, double) {}, options);
    }

    QString copyOf(const QString& relative) const
    {
        return destination + u'/' + backupFolderName + QStringLiteral("/2024-05-01/") + relative;
    }

    qint64 sizeBytes = 64LL * 1024 * 1024;
    QString fileSystem = QStringLiteral("ext4");
    QString mountOptions;
    test::TempHome home;
    std::unique_ptr<test::LoopDisk> disk;
    QString destination;
    TrashRecycler recycler{home.home()};
    Options options;
    CancellationFlag flag;
    using LoopDisk = test::LoopDisk;
};

TEST_F(TransferDiskTest, ValidatesAndMovesSourcesToTheRealTrash)
{
    const auto mounts = MountInfo::system();
    EXPECT_EQ(destinationRefusal(destination, home.home(), *mounts), std::nullopt) << "a mounted image is external";
    EXPECT_EQ(destinationRefusal(home.root(), home.home(), *mounts), QStringLiteral("deepclean.error.externalOnly"));

    const Item a = file(QStringLiteral("Movies/Trip/a.mov"), QByteArray(3 * 1024 * 1024 + 5, 'a'));
    const Item b = file(QStringLiteral("Documents/b.pdf"), "bee");
    const Outcome outcome = run({a, b});
    ASSERT_TRUE(outcome.failures.empty()) << outcome.failures.begin()->second.toStdString();
    EXPECT_EQ(outcome.moved.at(a.path), copyOf(QStringLiteral("Movies/Trip/a.mov")));
    EXPECT_FALSE(QFile::exists(a.path));

    ASSERT_TRUE(disk->unmount());
    ASSERT_TRUE(disk->mountAgain());
    EXPECT_EQ(readAll(copyOf(QStringLiteral("Movies/Trip/a.mov"))), QByteArray(3 * 1024 * 1024 + 5, 'a'));
    EXPECT_EQ(readAll(copyOf(QStringLiteral("Documents/b.pdf"))), "bee");

    QProcess list;
    list.start(QStringLiteral("trash-list"), {});
    ASSERT_TRUE(list.waitForFinished(20000));
    const QString listed = QString::fromUtf8(list.readAllStandardOutput());
    EXPECT_TRUE(listed.contains(a.path)) << listed.toStdString();
    EXPECT_TRUE(listed.contains(b.path)) << listed.toStdString();
}

TEST_F(TransferDiskTest, UnpluggedBeforeBetweenOrDuringFilesLeavesSourcesOrVerifiedCopies)
{
    const Item a = file(QStringLiteral("a"), "first");
    const Item b = file(QStringLiteral("b"), "second");
    const Item c = file(QStringLiteral("c"), "third");

    // Lazily unmounted while the second file is copied, so its descriptors still write to the image; the
    // first, checked meanwhile, is done by then.
    options.afterCopy = [&](const QString& source, int) {
        if (source == b.path) {
            ASSERT_TRUE(test::waitUntilGone(a.path));
            ASSERT_TRUE(disk->unmount(true));
        }
    };
    Outcome outcome = run({a, b, c});
    EXPECT_EQ(outcome.moved.size(), 1u);
    const QString unavailable =
        TransferError{TransferError::Kind::destinationUnavailable, {}, 0, 0, false}.description();
    EXPECT_EQ(outcome.failures.at(b.path), unavailable);
    EXPECT_EQ(outcome.failures.at(c.path), unavailable);
    EXPECT_FALSE(QFile::exists(a.path));
    EXPECT_EQ(readAll(b.path), "second");
    EXPECT_EQ(readAll(c.path), "third");
    EXPECT_EQ(filesBelow(disk->mountPoint()), QStringList{}) << "nothing written to the bare mount point";

    ASSERT_TRUE(disk->mountAgain());
    EXPECT_EQ(filesBelow(destination), (QStringList{u'/' + backupFolderName + QStringLiteral("/.tarnwick-placed.json"),
                                                    u'/' + backupFolderName + QStringLiteral("/2024-05-01/a")}));
    EXPECT_EQ(readAll(copyOf(QStringLiteral("a"))), "first");

    // Between files.
    options.afterCopy = {};
    options.beforeFile = [&](int index) {
        if (index == 1) {
            ASSERT_TRUE(test::waitUntilGone(b.path));
            ASSERT_TRUE(disk->unmount(true));
        }
    };
    outcome = run({b, c});
    EXPECT_EQ(outcome.moved.size(), 1u);
    EXPECT_EQ(outcome.failures.at(c.path), unavailable);
    EXPECT_EQ(readAll(c.path), "third");

    // Before the start: the folder on the disk is gone.
    options.beforeFile = {};
    outcome = run({c});
    EXPECT_EQ(outcome.failures.at(c.path), unavailable);
    EXPECT_EQ(readAll(c.path), "third");
    ASSERT_TRUE(disk->mountAgain());
    EXPECT_EQ(readAll(copyOf(QStringLiteral("b"))), "second");
}

// What a run killed after a copy took its final name and before its source reached the Trash leaves, met by
// the retry: the copy equal to its source (size, then content) is the finished copy, so only the source moves,
// once, and the record the killed run wrote for it in the Trash does not stay without its file. Hidden copies
// of killed runs anywhere below the backup folder go when the destination is next opened; one a running
// transfer holds stays.
TEST_F(TransferDiskTest, ARetryAfterAKillBehindTheFinalNameMovesOnlyTheSource)
{
    const QByteArray content(300 * 1024, 'c');
    QByteArray other = content;
    other[1000] = 'x';
    struct Row {
        const char* name;
        std::map<QString, QByteArray> onDisk;  // final names in the day folder, as the killed run left them
        QString movedTo;
        bool recordWithoutItsFile;  // the killed run had written the Trash record of the source
        bool differingNamed;        // the outcome names "clip.mov" as differing from the file
    } rows[] = {
        {"the finished copy under its own name", {{"clip.mov", content}}, QStringLiteral("clip.mov"), true, false},
        {"the same size but other bytes", {{"clip.mov", other}}, QStringLiteral("clip 2.mov"), false, true},
        {"a numbered finished copy behind another file",
         {{"clip.mov", other}, {"clip 2.mov", content}},
         QStringLiteral("clip 2.mov"),
         false,
         true},
    };
    const QString files = Trash::userTrashFolder(home.home());
    const QString info = Trash::userTrashInfoFolder(home.home());
    const QString elsewhere = destination + u'/' + backupFolderName + QStringLiteral("/2024-04-30/Other");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    const QString locked = elsewhere + QStringLiteral("/.tarnwick-part-00112233445566aa-0A1B2C3D");
    writeFile(locked, "being written");
    const int running = ::open(QFile::encodeName(locked).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(running, LOCK_EX | LOCK_NB), 0);
    int round = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString folder = QStringLiteral("Movies/%1").arg(++round);
        const Item clip = file(folder + QStringLiteral("/clip.mov"), content);
        for (const auto& [name, bytes] : row.onDisk)
            writeFile(copyOf(folder + u'/' + name), bytes);
        const QString staleHere = copyOf(folder + QStringLiteral("/.tarnwick-part-0123456789abcdef-89ABCDEF"));
        const QString staleThere = elsewhere + QStringLiteral("/.tarnwick-part-fedcba9876543210-01234567");
        writeFile(staleHere, "partial");
        writeFile(staleThere, "partial");
        ASSERT_TRUE(Trash::ensureUserTrash(home.home()));
        if (row.recordWithoutItsFile)
            writeFile(info + QStringLiteral("/clip.mov.trashinfo"),
                      Trash::infoRecord(clip.path, QDateTime::currentDateTime()));

        const Outcome outcome = run({clip});
        ASSERT_TRUE(outcome.failures.empty()) << outcome.failures.begin()->second.toStdString();
        EXPECT_EQ(outcome.moved.at(clip.path), copyOf(folder + u'/' + row.movedTo));
        EXPECT_EQ(readAll(copyOf(folder + u'/' + row.movedTo)), content);
        if (row.differingNamed)
            EXPECT_EQ(outcome.notes.at(clip.path),
                      formatLocalized(LanguageStore::shared().bundle().text(QStringLiteral("transfer.differingCopy")),
                                      {QStringLiteral("clip.mov"), row.movedTo}));
        else
            EXPECT_TRUE(outcome.notes.empty());
        QStringList names;
        for (const QString& name : QDir(copyOf(folder)).entryList(QDir::Files | QDir::Hidden))
            names << name;
        QStringList expected;
        for (const auto& [name, bytes] : row.onDisk)
            expected << name;
        if (!expected.contains(row.movedTo))
            expected << row.movedTo;
        expected.sort();
        EXPECT_EQ(names, expected) << "a second copy, or a hidden one left";
        EXPECT_FALSE(QFile::exists(staleThere));
        EXPECT_TRUE(QFile::exists(locked)) << "a hidden copy being written went";

        // The Trash: the source in it once, and every record with its file and every file with its record.
        EXPECT_FALSE(QFile::exists(clip.path));
        QStringList recorded;
        for (const QString& record : QDir(info).entryList({QStringLiteral("*.trashinfo")}, QDir::Files | QDir::Hidden))
            recorded << record.chopped(int(qstrlen(".trashinfo")));
        recorded.sort();
        EXPECT_EQ(recorded, QDir(files).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name));
        EXPECT_EQ(test::trashListedOriginals(home.home()).count(clip.path), 1);
    }
    ::close(running);
}

// A copy whose mode and times the disk refuses to set (EPERM, as a FAT mount made with uid= and without quiet
// answers; here the copy is made immutable until its sync) still moves once its bytes verify, and the outcome
// says once what the disk did not keep.
TEST_F(TransferDiskTest, ModeAndTimesTheDiskRefusesAreNoFailure)
{
    const Item a = file(QStringLiteral("Movies/a.mov"), QByteArray(1024 * 1024 + 3, 'a'));
    ::chmod(QFile::encodeName(a.path).constData(), 0640);
    const struct timespec times[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
    ::utimensat(AT_FDCWD, QFile::encodeName(a.path).constData(), times, 0);
    int held = -1;
    options.afterCopy = [&](const QString&, int fd) {
        held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        ASSERT_TRUE(test::setImmutable(held, true)) << std::strerror(errno);
    };
    options.beforeStep = [&](const char* call) {
        if (held >= 0 && std::strcmp(call, "sync") == 0) {
            ASSERT_TRUE(test::setImmutable(held, false));
            ::close(std::exchange(held, -1));
        }
    };
    const Outcome outcome = run({a});
    ASSERT_TRUE(outcome.failures.empty()) << outcome.failures.begin()->second.toStdString();
    EXPECT_EQ(readAll(copyOf(QStringLiteral("Movies/a.mov"))), QByteArray(1024 * 1024 + 3, 'a'));
    EXPECT_FALSE(QFile::exists(a.path));
    EXPECT_EQ(outcome.diskNote, QStringLiteral("This disk (ext4) does not keep file permissions or exact file times."));
}

class SmallDiskTest : public TransferDiskTest {
protected:
    void SetUp() override
    {
        sizeBytes = 16LL * 1024 * 1024;
        TransferDiskTest::SetUp();
    }
};

TEST_F(SmallDiskTest, AFullDiskFailsTheCopyAndRemovesIt)
{
    const QByteArray content(6 * 1024 * 1024, 'z');
    const Item a = file(QStringLiteral("big.bin"), content);
    // Filled by someone else after the space check passed.
    options.afterSpaceCheck = [&] {
        const int fd = ::open(QFile::encodeName(disk->mountPoint() + QStringLiteral("/filler")).constData(),
                              O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const QByteArray chunk(1024 * 1024, 'f');
        while (::write(fd, chunk.constData(), size_t(chunk.size())) > 0) {
        }
        ::fsync(fd);
        ::close(fd);
    };
    const Outcome outcome = run({a});
    ASSERT_EQ(outcome.failures.size(), 1u);
    EXPECT_TRUE(outcome.failures.at(a.path).contains(QString::fromLocal8Bit(std::strerror(ENOSPC))))
        << outcome.failures.at(a.path).toStdString();
    EXPECT_EQ(readAll(a.path), content);
    EXPECT_EQ(filesBelow(destination), QStringList{});
}

struct Format {
    const char* fileSystem;  // as LoopDisk makes it
    const char* shownAs;     // as the outcome names it
    const char* mountOptions;
    bool refusesOddNames;
};

void PrintTo(const Format& format, std::ostream* out)
{
    *out << format.fileSystem << (*format.mountOptions ? "," : "") << format.mountOptions;
}

// The disks people plug in, each a real file system on a loop device, served by the kernel's driver where it has
// one and by the FUSE driver otherwise.
class TransferFormatsTest : public TransferDiskTest, public ::testing::WithParamInterface<Format> {
protected:
    void SetUp() override
    {
        fileSystem = QString::fromLatin1(GetParam().fileSystem);
        mountOptions = QString::fromLatin1(GetParam().mountOptions);
        sizeBytes = 96LL * 1024 * 1024;
        TransferDiskTest::SetUp();
    }

    Item file(const QString& relative, const QByteArray& content)
    {
        const Item item = TransferDiskTest::file(relative, content);
        // Read-only, and a time in FAT's 2-second steps, so only the permissions are lost.
        ::chmod(QFile::encodeName(item.path).constData(), 0444);
        const struct timespec times[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
        ::utimensat(AT_FDCWD, QFile::encodeName(item.path).constData(), times, 0);
        return item;
    }

    // The backup folder as the disk took its name (fusefat takes no name outside ASCII).
    QString copyOf(const QString& relative) const
    {
        const QString backup = QDir(destination).entryList(QDir::Dirs | QDir::NoDotAndDotDot).value(0);
        return destination + u'/' + backup + QStringLiteral("/2024-05-01/") + relative;
    }
};

// Every file arrives and is verified; the odd name arrives under its "_" name where the disk refuses it, and the
// outcome says so, and where the disk keeps it, it keeps it. Permissions the disk cannot keep are said once, by the
// disk's format, and are no failure. What arrived is read again after the disk was mounted anew.
TEST_P(TransferFormatsTest, EveryFileArrivesVerifiedUnderANameTheDiskTakes)
{
    const Format format = GetParam();
    const Item a = file(QStringLiteral("Movies/Trip/one.mov"), noise(3 * 1024 * 1024 + 7, 1));
    const Item b = file(QStringLiteral("Movies/Trip/two.mov"), noise(2 * 1024 * 1024, 2));
    const Item c = file(QStringLiteral("Documents/three.pdf"), noise(1024 * 1024 + 3, 3));
    const Item odd = file(QStringLiteral("Documents/a:b?.txt"), "odd");
    const Item oddFolder = file(QStringLiteral("Notes|old/x.txt"), "in an odd folder");
    const QString oddName = format.refusesOddNames ? QStringLiteral("a_b_.txt") : QStringLiteral("a:b?.txt");
    const QString oddFolderName = format.refusesOddNames ? QStringLiteral("Notes_old") : QStringLiteral("Notes|old");

    const Outcome outcome = run({a, b, c, odd, oddFolder});
    ASSERT_TRUE(outcome.failures.empty()) << outcome.failures.begin()->second.toStdString();
    ASSERT_EQ(outcome.moved.size(), 5u);
    EXPECT_EQ(outcome.moved.at(odd.path), copyOf(QStringLiteral("Documents/") + oddName));
    EXPECT_EQ(outcome.moved.at(oddFolder.path), copyOf(oddFolderName + QStringLiteral("/x.txt")));
    if (format.refusesOddNames) {
        EXPECT_EQ(outcome.renamed, (std::map<QString, QString>{{odd.path, outcome.moved.at(odd.path)},
                                                               {oddFolder.path, outcome.moved.at(oddFolder.path)}}));
    } else {
        EXPECT_TRUE(outcome.renamed.empty());
    }
    EXPECT_EQ(outcome.diskNote, QStringLiteral("This disk (%1) does not keep file permissions.").arg(format.shownAs));
    for (const Item& item : {a, b, c, odd, oddFolder})
        EXPECT_FALSE(QFile::exists(item.path)) << item.path.toStdString();

    ASSERT_TRUE(disk->unmount());
    ASSERT_TRUE(disk->mountAgain());
    EXPECT_EQ(readAll(copyOf(QStringLiteral("Movies/Trip/one.mov"))), noise(3 * 1024 * 1024 + 7, 1));
    EXPECT_EQ(readAll(copyOf(QStringLiteral("Movies/Trip/two.mov"))), noise(2 * 1024 * 1024, 2));
    EXPECT_EQ(readAll(copyOf(QStringLiteral("Documents/three.pdf"))), noise(1024 * 1024 + 3, 3));
    EXPECT_EQ(readAll(copyOf(QStringLiteral("Documents/") + oddName)), "odd");
    EXPECT_EQ(readAll(copyOf(oddFolderName + QStringLiteral("/x.txt"))), "in an odd folder");
    // Nothing hidden stays beside the copies: no partial copy, no name asked of the disk.
    EXPECT_EQ(QDir(copyOf(QStringLiteral("Documents"))).entryList(QDir::Files | QDir::Hidden),
              (QStringList{oddName, QStringLiteral("three.pdf")}));
}

// Names that differ only in case are one name on FAT and exFAT: the second copy is numbered, and each copy holds
// its own file.
TEST_P(TransferFormatsTest, NamesDifferingInCaseAreNumberedWhereTheDiskFoldsCase)
{
    const Item upper = file(QStringLiteral("Trip/Movie.mov"), "upper");
    const Item lower = file(QStringLiteral("Trip/movie.mov"), "lower, longer");
    const Outcome outcome = run({upper, lower});
    ASSERT_TRUE(outcome.failures.empty()) << outcome.failures.begin()->second.toStdString();
    const bool foldsCase = QString::fromLatin1(GetParam().fileSystem) != QLatin1String("ntfs");
    EXPECT_EQ(outcome.moved.at(upper.path), copyOf(QStringLiteral("Trip/Movie.mov")));
    EXPECT_EQ(outcome.moved.at(lower.path),
              copyOf(foldsCase ? QStringLiteral("Trip/movie 2.mov") : QStringLiteral("Trip/movie.mov")));
    EXPECT_EQ(readAll(outcome.moved.at(upper.path)), "upper");
    EXPECT_EQ(readAll(outcome.moved.at(lower.path)), "lower, longer");
}

// A copy the disk has no room for fails alone: the files before it, still being verified and named while it is
// written (a FUSE driver's syncs wait for the copy), arrive and are read again after a remount, and nothing of it
// stays on the disk.
TEST_P(TransferFormatsTest, ACopyThatDoesNotFitFailsAloneWhileTheFilesBeforeItFinish)
{
    const Item a = file(QStringLiteral("Clips/a.mov"), noise(2 * 1024 * 1024, 4));
    const Item b = file(QStringLiteral("Clips/b.mov"), noise(3 * 1024 * 1024 + 1, 5));
    const Item c = file(QStringLiteral("Clips/c.mov"), noise(24 * 1024 * 1024, 6));
    // Filled by someone else after the space check passed, but for room for the first two.
    options.afterSpaceCheck = [&] {
        struct statvfs fs {};
        ASSERT_EQ(::statvfs(QFile::encodeName(destination).constData(), &fs), 0);
        qint64 left = qint64(fs.f_bavail) * qint64(fs.f_frsize) - 10LL * 1024 * 1024;
        const int fd = ::open(QFile::encodeName(disk->mountPoint() + QStringLiteral("/filler")).constData(),
                              O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const QByteArray chunk(1024 * 1024, 'f');
        for (; left > 0; left -= chunk.size())
            ASSERT_EQ(::write(fd, chunk.constData(), size_t(chunk.size())), chunk.size());
        ::fsync(fd);
        ::close(fd);
    };
    const Outcome outcome = run({a, b, c});
    EXPECT_EQ(outcome.moved.size(), 2u);
    ASSERT_EQ(outcome.failures.size(), 1u);
    // Each driver says it its own way (fusefat: "Operation not permitted").
    const QString copyFailed = TransferError{TransferError::Kind::copyFailed, {}, 0, 0, false}.description();
    EXPECT_TRUE(outcome.failures.at(c.path).startsWith(copyFailed)) << outcome.failures.at(c.path).toStdString();
    EXPECT_EQ(readAll(c.path), noise(24 * 1024 * 1024, 6));

    ASSERT_TRUE(disk->unmount());
    ASSERT_TRUE(disk->mountAgain());
    EXPECT_EQ(readAll(copyOf(QStringLiteral("Clips/a.mov"))), noise(2 * 1024 * 1024, 4));
    EXPECT_EQ(readAll(copyOf(QStringLiteral("Clips/b.mov"))), noise(3 * 1024 * 1024 + 1, 5));
    EXPECT_EQ(QDir(copyOf(QStringLiteral("Clips"))).entryList(QDir::Files | QDir::Hidden),
              (QStringList{QStringLiteral("a.mov"), QStringLiteral("b.mov")}));
}

INSTANTIATE_TEST_SUITE_P(Disks, TransferFormatsTest,
                         ::testing::Values(Format{"exfat", "exFAT", "", true}, Format{"ntfs", "NTFS", "", false},
                                           Format{"ntfs", "NTFS", "windows_names", true},
                                           Format{"vfat", "FAT", "", true}),
                         [](const auto& info) {
                             return std::string(info.param.fileSystem) + (*info.param.mountOptions ? "_strict" : "");
                         });

// As a run killed after its copy took its final name and before the source's Trash step: the source stays.
struct KilledBeforeTheTrash final : Recycler {
    std::expected<void, RecycleError> trashOne(const QString&) override { return {}; }
};

// Flips one byte of `content` where it lies in the unmounted disk's image: damage no write on the mount made,
// so the copy keeps its inode and change time.
void damageOnTheDisk(const QString& image, const QByteArray& content)
{
    QFile file(image);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const QByteArray bytes = file.readAll();
    const QByteArray marker = content.mid(content.size() / 2, 64);
    const qsizetype at = bytes.indexOf(marker);
    ASSERT_GE(at, 0) << "the copy's bytes are not in the image";
    ASSERT_EQ(bytes.indexOf(marker, at + 1), -1) << "the copy's bytes are twice in the image";
    ASSERT_TRUE(file.seek(at + 10));
    const char flipped = char(bytes[at + 10] ^ 0x5a);
    ASSERT_EQ(file.write(&flipped, 1), 1);
}

struct RecordDisk {
    const char* fileSystem;
    const char* mountOptions;
    bool provesItsCopies;  // keeps inode numbers across mounts
    bool trashes;          // its Trash takes files (ntfs-3g keeps no folder modes unless told to)
};

void PrintTo(const RecordDisk& disk, std::ostream* out)
{
    *out << disk.fileSystem << (*disk.mountOptions ? "," : "") << disk.mountOptions;
}

// What a run placed is known on the next mount of the disk: a retry finds its copy there, and a copy it placed that
// is damaged since (and still the very file it wrote) goes to the Trash for the verified one. Anything that copy
// could not be proved to be stays, and the outcome names it.
class TransferRecordTest : public TransferDiskTest, public ::testing::WithParamInterface<RecordDisk> {
protected:
    void SetUp() override
    {
        fileSystem = QString::fromLatin1(GetParam().fileSystem);
        mountOptions = QString::fromLatin1(GetParam().mountOptions);
        TransferDiskTest::SetUp();
    }

    QString recordPath() const
    {
        return destination + u'/' + backupFolderName + QStringLiteral("/.tarnwick-placed.json");
    }

    QString noteText(const char* key, const QString& earlier, const QString& verified) const
    {
        return formatLocalized(LanguageStore::shared().bundle().text(QString::fromLatin1(key)), {earlier, verified});
    }
};

TEST_P(TransferRecordTest, ARetryReplacesOnlyADamagedCopyItProvablyMade)
{
    const bool proves = GetParam().provesItsCopies;
    enum class Change { none, damaged, replacedByTheUser, damagedAndRecordCorrupt };
    struct Row {
        const char* name;
        Change change;
        bool nextDay;  // the retry runs a day later
    } rows[] = {
        {"ours and whole, a day later", Change::none, true},
        {"ours and damaged", Change::damaged, false},
        {"ours and damaged, a day later", Change::damaged, true},
        {"the user's file at that name, same size", Change::replacedByTheUser, false},
        {"ours and damaged, the record corrupt", Change::damagedAndRecordCorrupt, false},
    };
    KilledBeforeTheTrash killed;
    quint32 seed = 10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString folder = QStringLiteral("Movies/%1").arg(++seed);
        const QByteArray content = noise(300 * 1024, seed);
        const Item clip = file(folder + QStringLiteral("/clip.mov"), content);
        const QString earlier = copyOf(folder + QStringLiteral("/clip.mov"));
        options.recycler = &killed;
        ASSERT_EQ(run({clip}).moved.at(clip.path), earlier);
        ASSERT_EQ(QFileInfo::exists(recordPath()), proves);

        ASSERT_TRUE(disk->unmount());
        if (row.change == Change::damaged || row.change == Change::damagedAndRecordCorrupt)
            damageOnTheDisk(disk->imagePath(), content);
        ASSERT_TRUE(disk->mountAgain());
        QByteArray left = readAll(earlier);
        if (row.change == Change::replacedByTheUser) {
            left = noise(content.size(), seed + 100);
            ASSERT_TRUE(QFile::remove(earlier));
            writeFile(earlier, left);
        }
        const QByteArray corrupt = "{\"placed\": [{\"path\": 7}]}";
        if (row.change == Change::damagedAndRecordCorrupt)
            writeFile(recordPath(), corrupt);
        ASSERT_EQ(left != content, row.change != Change::none);

        options.recycler = &recycler;
        const QDate day = row.nextDay ? QDate(2024, 5, 2) : QDate(2024, 5, 1);
        options.clock = [day] { return QDateTime(day, QTime(9, 0)); };
        const Outcome outcome = run({clip});
        options.clock = [] { return QDateTime(QDate(2024, 5, 1), QTime(9, 0)); };
        ASSERT_TRUE(outcome.failures.empty()) << outcome.failures.begin()->second.toStdString();
        EXPECT_FALSE(QFile::exists(clip.path));
        // Where the disk's Trash refuses it, a damaged copy of ours stays too.
        const bool replaced = proves && GetParam().trashes && row.change == Change::damaged;
        // A copy that stays has the verified one beside it; on another day, one not proved ours is not found and the
        // verified copy goes to that day's folder.
        const bool today = !row.nextDay || (proves && row.change == Change::damaged);
        const QString verified =
            row.change == Change::none || replaced ? earlier
            : today                                ? copyOf(folder + QStringLiteral("/clip 2.mov"))
                    : QString(earlier).replace(QStringLiteral("/2024-05-01/"), QStringLiteral("/2024-05-02/"));
        EXPECT_EQ(outcome.moved.at(clip.path), verified);
        EXPECT_EQ(readAll(verified), content);
        const QString trashList = test::trashTool(QStringLiteral("trash-list"), home.home());
        if (row.change == Change::none) {
            EXPECT_TRUE(outcome.notes.empty());
        } else if (replaced) {
            EXPECT_EQ(outcome.notes.at(clip.path),
                      noteText("transfer.damagedCopyTrashed", QStringLiteral("clip.mov"), QStringLiteral("clip.mov")));
            EXPECT_EQ(trashList.count(earlier), 1) << trashList.toStdString();
            bool inTheTrash = false;
            for (const QString& trashed : Trash::topdirTrashFolders(disk->mountPoint(), ::geteuid()))
                for (const QString& name : QDir(trashed).entryList(QDir::Files))
                    inTheTrash = inTheTrash || readAll(trashed + u'/' + name) == left;
            EXPECT_TRUE(inTheTrash) << "the damaged copy is not in the disk's Trash";
        } else {
            EXPECT_EQ(readAll(earlier), left) << "a copy not proved ours changed";
            EXPECT_EQ(trashList.count(earlier), 0) << trashList.toStdString();
            if (today) {
                EXPECT_EQ(outcome.notes.at(clip.path),
                          noteText("transfer.differingCopy", QStringLiteral("clip.mov"), QStringLiteral("clip 2.mov")));
            }
        }
        // Each source in the Trash once.
        EXPECT_EQ(test::trashListedOriginals(home.home()).count(clip.path), 1);
        if (row.change == Change::damagedAndRecordCorrupt && !proves) {
            EXPECT_EQ(readAll(recordPath()), corrupt)
                << "a disk that cannot prove copies has its record read or replaced";
        } else if (row.change == Change::damagedAndRecordCorrupt) {
            const QStringList aside =
                QDir(destination + u'/' + backupFolderName)
                    .entryList({QStringLiteral(".tarnwick-placed.corrupt-*")}, QDir::Files | QDir::Hidden);
            ASSERT_EQ(aside.size(), 1);
            EXPECT_EQ(readAll(destination + u'/' + backupFolderName + u'/' + aside[0]), corrupt);
            EXPECT_NE(readAll(recordPath()), corrupt) << "the corrupt record was trusted or kept in place";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Disks, TransferRecordTest,
                         ::testing::Values(RecordDisk{"ext4", "", true, true},
                                           RecordDisk{"ntfs", "permissions", true, true},
                                           RecordDisk{"ntfs", "", true, false}, RecordDisk{"exfat", "", false, false}),
                         [](const auto& info) {
                             return std::string(info.param.fileSystem) + (*info.param.mountOptions ? "_modes" : "");
                         });

// A disk that refuses the record costs the record, never the transfer: full by then, or the backup folder taking no
// new entry (immutable), while its day folder still takes the next file's copy.
TEST_F(SmallDiskTest, ADiskThatRefusesTheRecordStillTakesTheCopies)
{
    const QString backup = destination + u'/' + backupFolderName;
    struct Row {
        const char* name;
        std::function<void()> refuse, allow;
        int files;
    } rows[] = {
        {"full", [&] { disk->fillUp(); },
         [&] {
             for (const QString& name : QDir(disk->mountPoint()).entryList({"filler", "small*"}, QDir::Files))
                 QFile::remove(disk->mountPoint() + u'/' + name);
         },
         1},
        {"immutable",
         [&] {
             QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), backup});
         },
         [&] {
             QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), backup});
         },
         2},
    };
    quint32 seed = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QList<Item> items;
        for (int i = 0; i < row.files; ++i)
            items << file(QStringLiteral("%1/%2.bin").arg(QString::fromLatin1(row.name)).arg(i),
                          noise(64 * 1024, ++seed));
        bool refused = false;
        options.beforeStep = [&](const char* call) {
            if (std::strcmp(call, "record") == 0 && !std::exchange(refused, true))
                row.refuse();
        };
        const Outcome outcome = run(items);
        row.allow();
        EXPECT_TRUE(refused);
        ASSERT_TRUE(outcome.failures.empty()) << outcome.failures.begin()->second.toStdString();
        for (int i = 0; i < row.files; ++i) {
            EXPECT_EQ(readAll(outcome.moved.at(items[i].path)), noise(64 * 1024, seed - row.files + 1 + i));
            EXPECT_FALSE(QFile::exists(items[i].path));
        }
        EXPECT_EQ(QDir(backup).entryList(QDir::Files | QDir::Hidden), QStringList{}) << "the record, or a part of it";
    }
}

// A file FAT cannot hold is refused before any byte of it is written, by its name and the cause; the files beside
// it go on.
TEST(TransferToFat, AFileOfFourGigabytesIsRefusedBeforeCopying)
{
    QString whyNot;
    test::LoopDisk::Options diskOptions;
    diskOptions.fileSystem = QStringLiteral("vfat");
    auto disk = test::LoopDisk::create(diskOptions, &whyNot);
    if (!disk)
        GTEST_SKIP() << whyNot.toStdString();
    test::TempHome home;
    const QString big = home.writeFile(QStringLiteral("Videos/film.mkv"), "");
    ASSERT_TRUE(QFile::resize(big, qint64(4) << 30));  // sparse: takes no room here
    const QString small = home.writeFile(QStringLiteral("Videos/small.txt"), "small");
    TrashRecycler recycler{home.home()};
    Options options;
    options.recycler = &recycler;
    // Whatever the disk's free figure, the refusal comes first.
    options.availableBytes = [](const QString&) { return std::optional<qint64>(qint64(1) << 40); };
    std::vector<std::string> steps;
    options.beforeStep = [&](const char* call) { steps.push_back(call); };
    CancellationFlag flag;

    const Outcome outcome = transfer(
        {Item{big, 4096, qint64(4) << 30, {}}, Item{small, 4096, 5, {}}}, disk->mountPoint(), home.home(), flag,
        [](const QString&, double) {}, options);
    ASSERT_EQ(outcome.failures.size(), 1u);
    EXPECT_EQ(outcome.failures.at(big),
              QStringLiteral("FAT disks hold files up to 4 GB: “%1” is larger and was not copied.").arg(big));
    EXPECT_TRUE(outcome.moved.contains(small));
    EXPECT_EQ(QFileInfo(big).size(), qint64(4) << 30);
    // Only the small file's steps ran: one folder chain, one hidden copy.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), std::string("create")), 1);
    const QString backup = QDir(disk->mountPoint()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).value(0);
    EXPECT_EQ(QDir(disk->mountPoint() + u'/' + backup).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd"))});
}

}  // namespace

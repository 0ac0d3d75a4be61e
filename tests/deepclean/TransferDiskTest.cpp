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

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::TransferService;
using Item = LargeFileScanner::Item;

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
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
    EXPECT_EQ(filesBelow(destination), QStringList{u'/' + backupFolderName + QStringLiteral("/2024-05-01/a")});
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

}  // namespace

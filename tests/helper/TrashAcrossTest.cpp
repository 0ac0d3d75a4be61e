#include "DeepFolder.h"
#include "LoopFixtures.h"

#include "helper/FdOps.h"
#include "helper/TrashRequest.h"
#include "helper/VolumeTrash.h"
#include "helper/allowlist/HelperProtocol.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QStandardPaths>

#include <atomic>
#include <limits>
#include <optional>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <utility>

extern char** environ;

using namespace tarnwick;
using namespace tarnwick::helper;
using namespace tarnwick::helper::test;

namespace {

#define SKIP_WITHOUT_OTHER_DISK(home, f)                                                                               \
    do {                                                                                                               \
        SKIP_UNLESS_ROOT();                                                                                            \
        if (!(home).ok())                                                                                              \
            GTEST_SKIP() << (home).whyNot().toStdString();                                                             \
        if ((home).device() == lstatPath((f).root())->st_dev)                                                          \
            GTEST_SKIP() << "the loop disk is on the fixture's own file system";                                       \
    } while (0)

TEST(TrashAcross, aFolderOnAnotherFileSystemIsCopiedCheckedAndThenRemoved)
{
    HelperFixture f;
    HomeOnOtherDisk home;
    SKIP_WITHOUT_OTHER_DISK(home, f);
    const QString app = f.path("/Library/Caches/app");
    QByteArray data(200000, 'd');
    data.append("end");
    ASSERT_TRUE(writeFile(app + "/data.bin", data));
    ASSERT_TRUE(writeFile(app + "/setid", "#!/bin/sh\n"));
    ASSERT_TRUE(writeFile(app + "/sub/deeper/note.txt", "note"));
    ASSERT_TRUE(writeFile(app + "/shared", "another name elsewhere"));
    ASSERT_EQ(::link(native(app + "/shared").constData(), native(f.path("/Library/Caches/shared-too")).constData()), 0);
    ASSERT_EQ(::symlink("/etc/shadow", native(app + "/link").constData()), 0);
    ASSERT_EQ(::mkfifo(native(app + "/pipe").constData(), 0640), 0);
    ::chmod(native(app + "/setid").constData(), 06755);
    ::chmod(native(app + "/shared").constData(), 0600);
    ::chmod(native(app + "/sub").constData(), 0750);
    ::chmod(native(app).constData(), 0751);
    const auto dataBefore = lstatPath(app + "/data.bin");

    const auto failures = trashItems({payloadFor(app)}, home.trashFiles(), f.context(home.user()));

    ASSERT_TRUE(failures.isEmpty()) << failures.first().toStdString();
    EXPECT_FALSE(lstatPath(app));
    const QString copy = home.trashFiles() + "/app";
    EXPECT_EQ(readAll(copy + "/data.bin"), data);
    EXPECT_EQ(readAll(copy + "/sub/deeper/note.txt"), "note");
    EXPECT_EQ(lstatPath(copy + "/data.bin")->st_mtim.tv_sec, dataBefore->st_mtim.tv_sec);
    EXPECT_EQ(lstatPath(copy)->st_mode & 07777, 0751u);
    EXPECT_EQ(lstatPath(copy + "/sub")->st_mode & 07777, 0750u);
    EXPECT_EQ(lstatPath(copy + "/setid")->st_mode & 07777, 0755u) << "no set-id bit survives root's copy";
    EXPECT_TRUE(S_ISFIFO(lstatPath(copy + "/pipe")->st_mode));
    // The link is carried over as a link, never followed.
    EXPECT_TRUE(S_ISLNK(lstatPath(copy + "/link")->st_mode));
    EXPECT_EQ(QFileInfo(copy + "/link").symLinkTarget(), "/etc/shadow");
    for (const char* entry :
         {"", "/data.bin", "/setid", "/sub", "/sub/deeper", "/sub/deeper/note.txt", "/link", "/pipe"}) {
        const auto st = lstatPath(copy + entry);
        ASSERT_TRUE(st) << entry;
        EXPECT_EQ(st->st_uid, kUserId) << entry;
        EXPECT_EQ(st->st_gid, kUserGroup) << entry;
    }
    // A file with another name outside the folder keeps its owner, as a moved one does.
    EXPECT_EQ(lstatPath(copy + "/shared")->st_uid, 0u);
    EXPECT_EQ(lstatPath(f.path("/Library/Caches/shared-too"))->st_nlink, 1u);
    EXPECT_TRUE(lstatPath(home.trashInfo() + "/app.trashinfo"));
}

TEST(TrashAcross, aFolderThatCannotBeCopiedWholeStaysAndSaysWhy)
{
    const struct {
        const char* name;
        const char* reply;
        std::function<void(const QString& folder)> build;
    } cases[] = {
        // Device nodes and sockets cannot be carried to another file system faithfully (nor should root
        // make them for a user): the reply names them.
        {"device node", HelperProtocol::kDeviceInFolder,
         [](const QString& folder) {
             ASSERT_EQ(::mknod(native(folder + "/sub/null").constData(), S_IFCHR | 0666, makedev(1, 3)), 0);
         }},
        {"socket", HelperProtocol::kSocketInFolder,
         [](const QString& folder) {
             ASSERT_EQ(::mknod(native(folder + "/sub/socket").constData(), S_IFSOCK | 0600, 0), 0);
         }},
    };
    for (const auto& c : cases) {
        HelperFixture f;
        HomeOnOtherDisk home;
        SKIP_WITHOUT_OTHER_DISK(home, f);
        const QString folder = f.path("/Library/Caches/app");
        ASSERT_TRUE(writeFile(folder + "/first.txt", "kept"));
        ASSERT_TRUE(writeFile(folder + "/sub/second.txt", "kept"));
        c.build(folder);

        const auto failures = trashItems({payloadFor(folder)}, home.trashFiles(), f.context(home.user()));

        EXPECT_EQ(failures.value(folder).toStdString(), c.reply) << c.name;
        EXPECT_EQ(readAll(folder + "/first.txt"), "kept") << c.name;
        EXPECT_EQ(readAll(folder + "/sub/second.txt"), "kept") << c.name;
        EXPECT_TRUE(trashIsEmpty(home.trashFiles())) << c.name;
        EXPECT_TRUE(trashIsEmpty(home.trashInfo())) << c.name;
    }
}

// Everything below `folder` (itself included) that belongs to root.
QStringList rootsEntriesBelow(const QString& folder)
{
    QStringList found;
    if (lstatPath(folder) && lstatPath(folder)->st_uid == 0)
        found << folder;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString entry = it.next();
        if (const auto st = lstatPath(entry); st && st->st_uid == 0)
            found << entry;
    }
    return found;
}

TEST(TrashAcross, aCopyWhoseTopFolderTheUserSwapsLeavesNothingOfRootsAndTheUsersFolderAlone)
{
    HelperFixture f;
    HomeOnOtherDisk home;
    SKIP_WITHOUT_OTHER_DISK(home, f);
    // The user renames the new folder away and puts an empty one of their own under its name: as soon as it
    // is there, and once the copy has begun filling it.
    for (const char* moment : {"top made", "entry copied"}) {
        for (int round = 0; round < 30; ++round) {
            const QString name = QStringLiteral("app-%1-%2").arg(QString::fromLatin1(moment).left(3)).arg(round);
            const QString app = f.path("/Library/Caches/" + name);
            for (int i = 0; i < 30; ++i)
                ASSERT_TRUE(writeFile(app + QStringLiteral("/part-%1").arg(i), "data"));
            const QString copy = home.trashFiles() + u'/' + name;
            std::optional<struct stat> usersFolder;
            HelperContext context = f.context(home.user());
            context.hooks.copyStep = [&](const char* step) {
                if (usersFolder || std::strcmp(step, moment) != 0)
                    return;
                ASSERT_EQ(::rename(native(copy).constData(), native(copy + ".away").constData()), 0);
                ASSERT_EQ(::mkdir(native(copy).constData(), 0755), 0);
                ASSERT_EQ(::chown(native(copy).constData(), kUserId, kUserGroup), 0);
                usersFolder = lstatPath(copy);
            };

            const auto failures = trashItems({payloadFor(app)}, home.trashFiles(), context);

            ASSERT_TRUE(usersFolder) << moment;
            EXPECT_EQ(failures.value(app).toStdString(), HelperProtocol::kFolderChangedWhileChecked)
                << moment << ", round " << round;
            EXPECT_EQ(QDir(app).entryList(QDir::Files).size(), 30) << moment << ": the source stays whole";
            EXPECT_EQ(rootsEntriesBelow(home.home() + "/.local/share/Trash"), QStringList())
                << moment << ", round " << round;
            const auto now = lstatPath(copy);
            ASSERT_TRUE(now) << moment << ": the user's folder is gone";
            EXPECT_EQ(now->st_ino, usersFolder->st_ino) << moment;
            EXPECT_EQ(now->st_uid, kUserId) << moment;
            EXPECT_TRUE(trashIsEmpty(copy)) << moment;
            // What the helper made is gone, or, had it no hold on it yet, the user's own and empty.
            if (const auto away = lstatPath(copy + ".away")) {
                EXPECT_EQ(away->st_uid, kUserId) << moment;
                EXPECT_TRUE(trashIsEmpty(copy + ".away")) << moment;
                EXPECT_STREQ(moment, "top made") << "the helper's folder stayed, round " << round;
            }
            EXPECT_FALSE(lstatPath(home.trashInfo() + u'/' + name + ".trashinfo")) << moment;
        }
    }
}

TEST(TrashAcross, aFolderKeepsItsHolesAndItsHardLinksOnTheWay)
{
    SKIP_UNLESS_ROOT();
    HelperFixture f;
    ItemsOnOtherDisk items;
    HomeOnOtherDisk home;  // 64 MiB: far less than the sparse file's length
    if (!items.ok() || !home.ok())
        GTEST_SKIP() << (items.whyNot() + home.whyNot()).toStdString();
    const QString app = items.path("/Library/Caches/app");
    ASSERT_TRUE(writeFile(app + "/pair-a", "one file, two names"));
    ASSERT_TRUE(QDir().mkpath(app + "/sub"));
    ASSERT_EQ(::link(native(app + "/pair-a").constData(), native(app + "/sub/pair-b").constData()), 0);
    // 200 MiB long, a few blocks of data.
    constexpr off_t kLength = 200LL * 1024 * 1024;
    const struct {
        off_t offset;
        QByteArray text;
    } pieces[] = {{0, "head"}, {kLength / 2, "middle"}, {kLength - 4, "tail"}};
    {
        const int fd = ::open(native(app + "/sparse.img").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        for (const auto& piece : pieces)
            ASSERT_EQ(::pwrite(fd, piece.text.constData(), size_t(piece.text.size()), piece.offset), piece.text.size());
        ::close(fd);
    }
    qint64 sourceBytes = 0;
    for (const char* entry : {"", "/sub", "/pair-a", "/sparse.img"})
        sourceBytes += qint64(lstatPath(app + entry)->st_blocks) * 512;  // pair-b is pair-a
    const qint64 spaceBefore = home.userSpace();

    const auto failures = trashItems({payloadFor(app)}, home.trashFiles(), items.context(f, home.user()));

    ASSERT_TRUE(failures.isEmpty()) << failures.first().toStdString();
    EXPECT_FALSE(lstatPath(app));
    const QString copy = home.trashFiles() + "/app";
    const auto sparse = lstatPath(copy + "/sparse.img");
    ASSERT_TRUE(sparse);
    EXPECT_EQ(sparse->st_size, kLength);
    EXPECT_LT(qint64(sparse->st_blocks) * 512, 1024 * 1024) << "the holes were filled in";
    {
        const int fd = ::open(native(copy + "/sparse.img").constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (const auto& piece : pieces) {
            QByteArray read(piece.text.size(), '\0');
            EXPECT_EQ(::pread(fd, read.data(), size_t(read.size()), piece.offset), read.size());
            EXPECT_EQ(read, piece.text);
        }
        ::close(fd);
    }
    // Still one file with two names, not two copies.
    const auto a = lstatPath(copy + "/pair-a");
    const auto b = lstatPath(copy + "/sub/pair-b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->st_ino, b->st_ino);
    EXPECT_EQ(a->st_nlink, 2u);
    EXPECT_EQ(readAll(copy + "/sub/pair-b"), "one file, two names");
    EXPECT_GT(home.userSpace(), spaceBefore - 4 * 1024 * 1024);
    // The log gives the space the folder took, its linked file once.
    EXPECT_TRUE(
        f.sink()->contains(LogLevel::Default, QStringLiteral("已入废纸篓: %1（%2 字节）").arg(app).arg(sourceBytes)));
}

// Fills `folder` with `bytes` of data that take real blocks, in files of 4 MiB.
void writeData(const QString& folder, qint64 bytes)
{
    const QByteArray block(1 << 20, 'x');
    for (int file = 0; bytes > 0; ++file) {
        QFile out(folder + QStringLiteral("/data-%1.bin").arg(file));
        ASSERT_TRUE(QDir().mkpath(folder) && out.open(QIODevice::WriteOnly));
        for (int i = 0; i < 4 && bytes > 0; ++i, bytes -= block.size())
            ASSERT_EQ(out.write(block), block.size());
    }
}

// The bytes of the files below `folder`: what is left of a source, or how much of a copy under way has been
// written so far.
qint64 bytesBelow(const QString& folder)
{
    qint64 total = 0;
    QDirIterator files(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (files.hasNext())
        total += QFileInfo(files.next()).size();
    return total;
}

TEST(TrashAcross, aCopyNeverTakesTheSpaceKeptForRoot)
{
    SKIP_UNLESS_ROOT();
    constexpr qint64 MiB = 1024 * 1024;
    const struct {
        const char* name;
        bool takenWhileCopying;  // else the folder is larger than the user's share from the start
    } cases[] = {{"larger than the user's share", false}, {"share taken by another writer while copying", true}};
    for (const auto& c : cases) {
        HelperFixture f;
        ItemsOnOtherDisk items;
        // 30% kept for root: enough that root could finish either copy in the reserve.
        HomeOnOtherDisk home(160 * MiB, 30);
        if (!items.ok() || !home.ok())
            GTEST_SKIP() << (items.whyNot() + home.whyNot()).toStdString();
        const qint64 share = home.userSpace();
        const qint64 bytes = c.takenWhileCopying ? share / 2 : share + 8 * MiB;
        ASSERT_LT(bytes + 16 * MiB, home.rootSpace()) << c.name << ": root could not have written it all either";
        const QString app = items.path("/Library/Caches/app");
        writeData(app, bytes);
        const QString payload = payloadFor(app);

        // Another writer takes the user's share but a quarter of the copy once its first file is written.
        // Opened here: the copy's thread, where the hook runs, writes with the user's file system identity.
        const int other =
            ::open(native(home.mountPoint() + "/other-writer").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(other, 0) << c.name;
        HelperContext context = items.context(f, home.user());
        bool taken = false;
        if (c.takenWhileCopying)
            context.hooks.entryCopied = [&](int, const QByteArray&) {
                if (std::exchange(taken, true))
                    return;
                EXPECT_EQ(::fallocate(other, 0, 0, std::max<qint64>(home.userSpace() - bytes / 4, 0)), 0);
            };
        const auto failures = trashItems({payload}, home.trashFiles(), context);
        ::close(other);
        EXPECT_EQ(taken, c.takenWhileCopying) << c.name;

        EXPECT_EQ(failures.value(app).toStdString(), errnoDescription(ENOSPC).toStdString()) << c.name;
        EXPECT_TRUE(lstatPath(app + "/data-0.bin")) << c.name;
        EXPECT_GE(bytesBelow(app), bytes) << c.name << ": the source stays whole";
        EXPECT_TRUE(trashIsEmpty(home.trashFiles())) << c.name << ": the partial copy goes";
        EXPECT_TRUE(trashIsEmpty(home.trashInfo())) << c.name;
    }
}

// Another of the user's programs, taking whatever is free on `file`'s disk in pieces of up to 4 MiB from
// the byte written to `go` until it is stopped, as the user: it can never take the space kept for root
// itself. It is started beforehand so that it takes the space the moment it is told, and is handed the
// file open, since the disk's mount lies in root's temporary folder.
struct UserFiller {
    pid_t pid = -1;
    int go = -1;
};
UserFiller startUserFiller(const QString& file)
{
    const QString setpriv = QStandardPaths::findExecutable("setpriv");
    const QString python = QStandardPaths::findExecutable("python3", {"/usr/bin", "/bin"});
    if (setpriv.isEmpty() || python.isEmpty())
        return {};
    const int out = ::open(native(file).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    int go[2];
    if (out < 0 || ::pipe2(go, O_CLOEXEC) != 0) {
        if (out >= 0)
            ::close(out);
        return {};
    }
    ::fchown(out, kUserId, kUserGroup);
    const QByteArray ids[] = {"--reuid=" + QByteArray::number(kUserId), "--regid=" + QByteArray::number(kUserGroup)};
    std::vector<QByteArray> args{native(setpriv),
                                 ids[0],
                                 ids[1],
                                 "--clear-groups",
                                 "--",
                                 native(python),
                                 "-c",
                                 "import os\n"
                                 "os.read(0, 1)\n"
                                 "at = 0\n"
                                 "while True:\n"
                                 "    try:\n"
                                 "        os.posix_fallocate(1, at, 1 << 20)\n"
                                 "    except OSError:\n"
                                 "        pass\n"
                                 "    at += 1 << 20\n"};
    std::vector<char*> argv;
    for (QByteArray& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, go[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    ::close(go[0]);
    if (spawned != 0) {
        ::close(go[1]);
        return {};
    }
    return {pid, go[1]};
}

TEST(TrashAcross, aUserFillingTheDiskWhileAFolderIsCopiedNeverPushesTheCopyIntoRootsReserve)
{
    SKIP_UNLESS_ROOT();
    constexpr qint64 MiB = 1024 * 1024;
    for (int round = 0; round < 10; ++round) {
        HelperFixture f;
        ItemsOnOtherDisk items;
        HomeOnOtherDisk home(300 * MiB, 5);
        if (!items.ok() || !home.ok())
            GTEST_SKIP() << (items.whyNot() + home.whyNot()).toStdString();
        const QString app = items.path("/Library/Caches/app");
        for (int i = 0; i < 180; ++i)
            ASSERT_TRUE(writeFile(app + QStringLiteral("/part-%1.bin").arg(i), QByteArray(MiB, char('a' + i % 26))));
        const QString fillerFolder = home.mountPoint() + "/filler";
        ASSERT_TRUE(QDir().mkpath(fillerFolder));
        // The user's share is left just large enough for the copy, which therefore starts; once it has, the
        // user's other program takes what is left.
        {
            const int fd = ::open(native(fillerFolder + "/before").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::fallocate(fd, 0, 0, home.userSpace() - 200 * MiB), 0);
            ::fchown(fd, kUserId, kUserGroup);
            ::close(fd);
        }
        const qint64 reserve = home.rootReserve();
        ASSERT_GT(reserve, 10 * MiB);
        // What an ordinary user's allocation is refused below: root's blocks and the clusters ext4 keeps
        // for itself beyond them, which its writeback takes for extent blocks of data already written.
        qint64 floor = 0;
        {
            struct statvfs v {};
            ASSERT_EQ(::statvfs(native(home.mountPoint()).constData(), &v), 0);
            floor = qint64(v.f_bfree - v.f_bavail) * qint64(v.f_frsize);
            ASSERT_GE(floor, reserve);
        }
        const UserFiller filler = startUserFiller(fillerFolder + "/fill");
        ASSERT_GT(filler.pid, 0) << "setpriv and python3 are needed to play the user's other program";

        std::atomic<bool> done{false};
        std::atomic<qint64> lowest{std::numeric_limits<qint64>::max()};
        const QByteArray mount = native(home.mountPoint());
        const auto sample = [&] {
            struct statvfs v {};
            if (::statvfs(mount.constData(), &v) == 0)
                lowest = std::min<qint64>(lowest, qint64(v.f_bfree) * qint64(v.f_frsize));
        };
        std::thread watcher([&] {
            while (!done)
                sample();
        });
        // Once the copy has written its first file, the other program takes all of the user's share; the copy
        // goes on only when it is gone.
        HelperContext context = items.context(f, home.user());
        bool told = false, filled = false;
        context.hooks.entryCopied = [&](int, const QByteArray&) {
            if (std::exchange(told, true))
                return;
            ASSERT_EQ(::write(filler.go, "x", 1), 1);
            QDeadlineTimer deadline(20000);
            while (!(filled = home.userSpace() < 4 * MiB) && !deadline.hasExpired())
                std::this_thread::yield();
            // A watcher starved by a loaded machine may miss the full disk altogether.
            sample();
        };
        const auto failures = trashItems({payloadFor(app)}, home.trashFiles(), context);
        done = true;
        watcher.join();
        ::kill(filler.pid, SIGKILL);
        ::waitpid(filler.pid, nullptr, 0);
        ::close(filler.go);

        ASSERT_TRUE(filled) << "round " << round << ": the user's other program did not take the free space in 20 s";
        // statfs reads ext4's free and dirty counts one after the other, so a sample taken while a block run
        // is allocated (free lowered, its claim not yet dropped from dirty) counts that run twice. Runs here
        // are at most 1 MiB (the filler's requests, the copied files); a deeper dip is a write below the floor.
        EXPECT_GE(lowest.load(), floor - MiB)
            << "round " << round << ": the free count went " << (floor - lowest) / 1024 << " KiB below the floor";
        EXPECT_GE(lowest.load(), reserve)
            << "round " << round << ": the copy took " << (reserve - lowest) / 1024 << " KiB of root's reserve";
        std::printf("round %d: lowest free count %lld KiB above root's reserve, %lld KiB above the ordinary "
                    "users' floor\n",
                    round, (lowest.load() - reserve) / 1024, (lowest.load() - floor) / 1024);
        EXPECT_EQ(failures.value(app).toStdString(), errnoDescription(ENOSPC).toStdString()) << "round " << round;
        EXPECT_EQ(bytesBelow(app), 180 * MiB) << "round " << round << ": the source stays whole";
        EXPECT_TRUE(trashIsEmpty(home.trashFiles())) << "round " << round << ": the partial copy goes";
        EXPECT_TRUE(trashIsEmpty(home.trashInfo())) << "round " << round;
    }
}

constexpr int kDepth = 20000;

// Temporary folders made while it lives go to memory (tmpfs) when there is one: tens of thousands of
// folders on a disk cost seconds of I/O that say nothing about the walk.
class TempInMemory {
public:
    TempInMemory() : old_(qgetenv("TMPDIR"))
    {
        if (QFileInfo(QStringLiteral("/dev/shm")).isDir())
            qputenv("TMPDIR", "/dev/shm");
    }
    ~TempInMemory()
    {
        if (old_.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", old_);
    }

private:
    QByteArray old_;
};

TEST(DeepFolder, isHandedOverMovedAcrossAndEmptiedWithoutRecursion)
{
    SKIP_UNLESS_ROOT();
    TempInMemory memory;
    HelperFixture f;
    // Moved within the file system: every level is handed over to the user.
    const QString deep = f.path("/Library/Caches/deep");
    makeDeepFolder(deep, kDepth);
    ASSERT_TRUE(deepBottom(deep, kDepth));

    auto failures = trashItems({payloadFor(deep)}, f.trashFiles(), f.context());

    EXPECT_TRUE(failures.isEmpty()) << failures.first().toStdString();
    const auto handed = deepBottom(f.trashFiles() + "/deep", kDepth);
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->st_uid, kUserId);
    EXPECT_EQ(lstatPath(f.trashFiles() + "/deep")->st_uid, kUserId);
    removeDeep(f.trashFiles() + "/deep");

    // Copied to a Trash on another file system, compared and removed, level by level (a block per folder).
    HomeOnOtherDisk home(512LL * 1024 * 1024);
    if (home.whyNot().isEmpty() && home.device() != lstatPath(f.root())->st_dev) {
        makeDeepFolder(deep, kDepth);
        failures = trashItems({payloadFor(deep)}, home.trashFiles(), f.context(home.user()));
        EXPECT_TRUE(failures.isEmpty()) << failures.first().toStdString();
        EXPECT_FALSE(lstatPath(deep));
        removeDeep(deep);
        const auto copied = deepBottom(home.trashFiles() + "/deep", kDepth);
        ASSERT_TRUE(copied);
        EXPECT_EQ(copied->st_uid, kUserId);
        removeDeep(home.trashFiles() + "/deep");
    }
}

TEST(DeepFolder, aVolumeTrashEntryThatDeepIsRemoved)
{
    HelperFixture users;
    DeclaredVolume volume;
    const QString files = volume.files();
    const HelperContext context = volume.context(users);
    makeDeepFolder(files + "/deep", kDepth);

    const BatchResult result = emptyVolumeTrash(files, context);

    EXPECT_EQ(result.deleted, QStringList({files + "/deep"}));
    EXPECT_TRUE(result.failures.isEmpty());
    EXPECT_FALSE(lstatPath(files + "/deep"));
    removeDeep(files + "/deep");
}

TEST(TrashRequest, concurrentRequestsShareTheTrashTheFirstOneMakes)
{
    SKIP_UNLESS_ROOT();
    // Eight requests at once find the Trash missing; each must open the chain another one made.
    for (int round = 0; round < 5; ++round) {
        HelperFixture f;
        constexpr int kRequests = 8;
        std::vector<QStringList> payloads(kRequests);
        for (int r = 0; r < kRequests; ++r) {
            for (int i = 0; i < 10; ++i) {
                const QString item = f.path(QStringLiteral("/Library/Caches/r%1-%2").arg(r).arg(i));
                ASSERT_TRUE(writeFile(item));
                payloads[r] << payloadFor(item);
            }
        }
        const HelperContext context = f.context();
        std::vector<QMap<QString, QString>> failures(kRequests);
        std::vector<std::thread> threads;
        for (int r = 0; r < kRequests; ++r)
            threads.emplace_back([&, r] { failures[r] = trashItems(payloads[r], f.trashFiles(), context); });
        for (auto& t : threads)
            t.join();
        for (int r = 0; r < kRequests; ++r)
            EXPECT_TRUE(failures[r].isEmpty()) << "round " << round << ": " << failures[r].first().toStdString();
        EXPECT_EQ(QDir(f.trashFiles()).entryList(QDir::Files).size(), kRequests * 10);
    }
}

}  // namespace

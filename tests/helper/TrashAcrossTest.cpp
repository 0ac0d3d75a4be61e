#include "HelperFixture.h"
#include "DeepFolder.h"

#include "helper/FdOps.h"
#include "helper/TrashRequest.h"
#include "helper/VolumeTrash.h"
#include "helper/allowlist/HelperProtocol.h"
#include "support/LoopDisk.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <thread>

using namespace tarnwick;
using namespace tarnwick::helper;
using namespace tarnwick::helper::test;

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray native(const QString& path) { return QFile::encodeName(path); }

// The user's home on a file system of its own (as a separate /home partition is), so every item of the
// fixture lies on another device than the Trash.
class HomeOnOtherDisk {
public:
    explicit HomeOnOtherDisk(qint64 sizeBytes = 64LL * 1024 * 1024)
    {
        QString whyNot;
        tarnwick::test::LoopDisk::Options options;
        options.sizeBytes = sizeBytes;
        disk_ = tarnwick::test::LoopDisk::create(options, &whyNot);
        if (!disk_) {
            whyNot_ = whyNot;
            return;
        }
        home_ = disk_->mountPoint() + "/user";
        QDir().mkpath(home_ + "/.local/share");
        for (const QString& p : {home_, home_ + "/.local", home_ + "/.local/share"})
            ::chown(native(p).constData(), kUserId, kUserGroup);
    }
    QString whyNot() const { return whyNot_; }
    ConsoleUser user() const { return ConsoleUser{QStringLiteral("nobody"), kUserId, kUserGroup, home_}; }
    QString trashFiles() const { return home_ + "/.local/share/Trash/files"; }
    QString trashInfo() const { return home_ + "/.local/share/Trash/info"; }
    dev_t device() const { return lstatPath(home_)->st_dev; }

private:
    std::unique_ptr<tarnwick::test::LoopDisk> disk_;
    QString home_;
    QString whyNot_;
};

#define SKIP_WITHOUT_OTHER_DISK(home, f)                                              \
    do {                                                                              \
        SKIP_UNLESS_ROOT();                                                           \
        if (!(home).whyNot().isEmpty())                                               \
            GTEST_SKIP() << (home).whyNot().toStdString();                            \
        if ((home).device() == lstatPath((f).root())->st_dev)                         \
            GTEST_SKIP() << "the loop disk is on the fixture's own file system";      \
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
    for (const char* entry : {"", "/data.bin", "/setid", "/sub", "/sub/deeper", "/sub/deeper/note.txt", "/link", "/pipe"}) {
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

TEST(TrashAcross, aFolderThatCannotBeCopiedWholeStaysAndLeavesNoCopy)
{
    const struct {
        const char* name;
        int error;
        std::function<void(const QString& folder)> build;
    } cases[] = {
        // Device nodes cannot be carried to another file system faithfully (nor should root make them).
        {"device node", EXDEV,
         [](const QString& folder) {
             ASSERT_EQ(::mknod(native(folder + "/sub/null").constData(), S_IFCHR | 0666, makedev(1, 3)), 0);
         }},
        // Larger than the Trash's file system holds.
        {"no room", ENOSPC,
         [](const QString& folder) {
             const int fd = ::open(native(folder + "/sub/huge").constData(), O_WRONLY | O_CREAT, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::ftruncate(fd, 200LL * 1024 * 1024), 0);
             ::close(fd);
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

        EXPECT_EQ(failures.value(folder), errnoDescription(c.error)) << c.name;
        EXPECT_EQ(readAll(folder + "/first.txt"), "kept") << c.name;
        EXPECT_EQ(readAll(folder + "/sub/second.txt"), "kept") << c.name;
        EXPECT_TRUE(QDir(home.trashFiles()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) << c.name;
        EXPECT_TRUE(QDir(home.trashInfo()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) << c.name;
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
    QTemporaryDir dir;
    const QString mountPoint = QFileInfo(dir.path()).canonicalFilePath() + "/USB";
    const QString files = mountPoint + "/.Trash-65534/files";
    QDir().mkpath(files);
    auto mounts = std::make_shared<FakeMountInfo>();
    const auto st = lstatPath(mountPoint);
    mounts->addMount(mountPoint, "ext4", major(st->st_dev), minor(st->st_dev));
    HelperContext context = users.context();
    context.mounts = mounts;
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

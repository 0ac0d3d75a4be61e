/*
 * Tests the emptying of a mounted volume's Trash, from recognising the path to deleting the
 * entries. The shape tests are pure text checks that derive the volume from a path and a user ID.
 * The others use a temporary folder that a fake mount table declares to be a local volume, then
 * either empty it or break one condition and expect a refusal. A refusal is a single failure under
 * the requested root, while an accepted request reports each top-level entry as deleted or failed.
 */
#include "HelperFixture.h"

#include "helper/VolumeTrash.h"
#include "helper/allowlist/HelperProtocol.h"

#include <QProcess>

#include <sys/sysmacros.h>

using namespace tarnwick;
using namespace tarnwick::helper;
using namespace tarnwick::helper::test;

namespace {

// The path must be /Volumes, one volume name, .Trashes and the user's ID, with nothing after it. A
// match returns the volume's path; anything else returns no value.
TEST(VolumeTrashShape, macFormIsTheVolumesTrashesUidFolder)
{
    // The ID is compared as a number, so 0501 matches 501, but a sign, letters or a value too
    // large for the type are refused. User 0 and a missing user are refused even when the path
    // fits.
    const struct {
        const char* path;
        std::optional<uid_t> uid;
        std::optional<QString> volume;
    } cases[] = {
        {"/Volumes/Backup/.Trashes/501", 501, "/Volumes/Backup"},
        {"/Volumes/My Disk/.Trashes/0501", 501, "/Volumes/My Disk"},
        {"/Volumes/Backup/.Trashes/501/", 501, std::nullopt},
        {"/Volumes/Backup/.Trashes", 501, std::nullopt},
        {"/Volumes/Backup/.Trashes/abc", 501, std::nullopt},
        {"/Volumes/Backup/.Trashes/+501", 501, std::nullopt},
        {"/Volumes/Backup/x/.Trashes/501", 501, std::nullopt},
        {"/Volumes/Backup/.Trashes/502", 501, std::nullopt},
        {"/Volumes/Backup/.Trashes/501", std::nullopt, std::nullopt},
        {"/Volumes/Backup/.Trashes/0", 0, std::nullopt},
        {"/Volumes/../.Trashes/501", 501, std::nullopt},
        {"/Volumes//.Trashes/501", 501, std::nullopt},
        {"/volumes/Backup/.Trashes/501", 501, std::nullopt},
        {"/Volumes/Backup/.Trashes/99999999999999999999", 501, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(macVolumeTrashShape(QString::fromUtf8(c.path), c.uid), c.volume) << c.path;
}

// Here the volume may lie at any depth, and the path must end in .Trash-, the user's ID and
// /files. The root directory does not count as a volume, so /.Trash-1000/files is refused although
// its form fits.
TEST(VolumeTrashShape, linuxFormIsTheMountsTrashUidFilesFolder)
{
    const struct {
        const char* path;
        std::optional<uid_t> uid;
        std::optional<QString> mountPoint;
    } cases[] = {
        {"/media/alice/USB/.Trash-1000/files", 1000, "/media/alice/USB"},
        {"/mnt/.Trash-1000/files", 1000, "/mnt"},
        {"/.Trash-1000/files", 1000, std::nullopt},
        {"/media/alice/USB/.Trash-1000/files/", 1000, std::nullopt},
        {"/media/alice/USB/.Trash-1000", 1000, std::nullopt},
        {"/media/alice/USB/.Trash-1000/info", 1000, std::nullopt},
        {"/media/alice/USB/.Trash-1001/files", 1000, std::nullopt},
        {"/media/alice/USB/.Trash-/files", 1000, std::nullopt},
        {"/media/alice/USB/.Trash-1000x/files", 1000, std::nullopt},
        {"/media/alice/USB/.Trash-+1000/files", 1000, std::nullopt},
        {"/media/alice/USB/.Trash/files", 1000, std::nullopt},
        {"/media/alice/USB/.Trash-0/files", 0, std::nullopt},
        {"/media/alice/USB/.Trash-1000/files", std::nullopt, std::nullopt},
        {"/media/alice/../USB/.Trash-1000/files", 1000, std::nullopt},
        {"/media/alice//USB/.Trash-1000/files", 1000, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(volumeTrashShape(QString::fromUtf8(c.path), c.uid), c.mountPoint) << c.path;
}

// A temporary folder declared a mounted local volume whose Trash belongs to the fixture's user.
class VolumeFixture {
public:
    VolumeFixture()
    {
        // The space in the name makes sure that paths are not split or escaped on the way.
        mountPoint_ = QFileInfo(dir_.path()).canonicalFilePath() + "/USB Disk";
        QDir().mkpath(files());
        QDir().mkpath(info());
        // The table gets the device numbers the folder really has, because a mount whose numbers
        // differ from the folder's is refused.
        const auto st = lstatPath(mountPoint_);
        mounts_->addMount(mountPoint_, "vfat", major(st->st_dev), minor(st->st_dev));
    }
    QString mountPoint() const { return mountPoint_; }
    // The number must be the ID of the helper fixture's user, or every request through context()
    // would be refused.
    QString files() const { return mountPoint_ + "/.Trash-65534/files"; }
    QString info() const { return mountPoint_ + "/.Trash-65534/info"; }
    FakeMountInfo& mounts() { return *mounts_; }
    HelperContext context() const
    {
        // The context is a copy but shares the mount table, so a test may still change mounts()
        // after taking it.
        HelperContext context = users_.context();
        context.mounts = mounts_;
        return context;
    }
    const HelperFixture& helper() const { return users_; }

private:
    QTemporaryDir dir_;
    QString mountPoint_;
    std::shared_ptr<FakeMountInfo> mounts_ = std::make_shared<FakeMountInfo>();
    HelperFixture users_;
};

// Combines plain, hidden and nested entries with links at the top and deep inside. The links must
// go while their targets stay.
TEST(VolumeTrash, removesEveryEntryAndItsRecordWithoutFollowingLinks)
{
    VolumeFixture v;
    QTemporaryDir elsewhere;
    const QString outside = QFileInfo(elsewhere.path()).canonicalFilePath();
    ASSERT_TRUE(writeFile(outside + "/keep/inner.txt"));
    ASSERT_TRUE(writeFile(v.files() + "/photo.jpg"));
    ASSERT_TRUE(writeFile(v.files() + "/.hidden"));
    ASSERT_TRUE(writeFile(v.files() + "/album/2024/a.jpg"));
    ASSERT_TRUE(writeFile(v.files() + "/album/2024/b.jpg"));
    ASSERT_EQ(::symlink(QFile::encodeName(outside + "/keep").constData(),
                        QFile::encodeName(v.files() + "/album/escape").constData()),
              0);
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(v.files() + "/link").constData()), 0);
    // The last name has a record but no entry in files/. Only records of removed entries may go,
    // so this one must remain.
    for (const char* name : {"photo.jpg", ".hidden", "album", "link", "unrelated"})
        ASSERT_TRUE(writeFile(v.info() + "/" + name + ".trashinfo"));

    const BatchResult result = emptyVolumeTrash(v.files(), v.context());

    QStringList expected;
    // Only top-level entries are reported: album appears once, and the files inside it do not.
    for (const char* name : {"photo.jpg", ".hidden", "album", "link"})
        expected << v.files() + "/" + name;
    // The order in which a directory is read is not defined, so both lists are sorted before
    // comparing.
    QStringList deleted = result.deleted;
    deleted.sort();
    expected.sort();
    EXPECT_EQ(deleted, expected);
    EXPECT_TRUE(result.failures.isEmpty());
    // Without the Hidden flag a leftover .hidden would go unnoticed.
    EXPECT_TRUE(QDir(v.files()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
    EXPECT_EQ(QDir(v.info()).entryList(QDir::Files | QDir::Hidden), QStringList({"unrelated.trashinfo"}));
    EXPECT_TRUE(lstatPath(outside + "/keep/inner.txt"));
}

// An empty Trash is a success with nothing to do, unlike a refusal, which would put one entry in
// failures.
TEST(VolumeTrash, anEmptyFolderGivesBothKeysEmpty)
{
    VolumeFixture v;
    const BatchResult result = emptyVolumeTrash(v.files(), v.context());
    EXPECT_TRUE(result.deleted.isEmpty());
    EXPECT_TRUE(result.failures.isEmpty());
}

// Each value breaks one condition of an otherwise acceptable volume.
enum class Bad {
    NotAMount,
    NetworkType,
    NoBlockDevice,
    OtherDevice,
    FilesIsLink,
    TrashIsLink,
    OtherUser,
    NoUser,
    RootFileSystem,
    RealMountTable
};

class RefusedVolumeTrash : public ::testing::TestWithParam<Bad> {};

// Whatever the reason, a refusal looks the same to the caller: nothing deleted, and one failure
// under the requested root with the general "not allowed" error.
TEST_P(RefusedVolumeTrash, refusesUnderTheRootAndRemovesNothing)
{
    VolumeFixture v;
    QTemporaryDir elsewhere;
    const QString decoy = QFileInfo(elsewhere.path()).canonicalFilePath();
    ASSERT_TRUE(writeFile(decoy + "/precious"));
    ASSERT_TRUE(writeFile(v.files() + "/entry"));
    QString root = v.files();
    HelperContext context = v.context();
    // A reference into the shared table, so the changes below take effect in the context copied
    // above.
    MountEntry& mount = v.mounts().table.front().entry;
    switch (GetParam()) {
    // Declares the parent folder as the mount point, so the folder holding the Trash is merely a
    // directory on that volume.
    case Bad::NotAMount: mount.mountPoint = QFileInfo(v.mountPoint()).path(); break;
    case Bad::NetworkType: mount.fsType = "nfs4"; break;
    // Linux uses major number 0 for file systems without a block device behind them, such as
    // network and in-memory ones.
    case Bad::NoBlockDevice: mount.major = 0; break;
    // The table now names a different device from the one the folder is really on.
    case Bad::OtherDevice: mount.minor += 1; break;
    case Bad::FilesIsLink:
        QDir(v.files()).removeRecursively();
        ASSERT_EQ(::symlink(QFile::encodeName(decoy).constData(), QFile::encodeName(v.files()).constData()), 0);
        break;
    // The link replaces the whole .Trash folder, one level above files/. The decoy gets a files/
    // folder of its own so that the path still resolves and following it would destroy something.
    case Bad::TrashIsLink: {
        const QString trash = v.mountPoint() + "/.Trash-65534";
        QDir(trash).removeRecursively();
        QDir().mkpath(decoy + "/files");
        ASSERT_TRUE(writeFile(decoy + "/files/precious"));
        ASSERT_EQ(::symlink(QFile::encodeName(decoy).constData(), QFile::encodeName(trash).constData()), 0);
        break;
    }
    // The path still names 65534 while the console user is now 1234, so it is another user's
    // Trash.
    case Bad::OtherUser: {
        ConsoleUser other = v.helper().user();
        other.uid = 1234;
        context.consoleUser = [other] { return std::optional(other); };
        break;
    }
    case Bad::NoUser: context.consoleUser = [] { return std::optional<ConsoleUser>(); }; break;
    // The root directory is declared as mounted, so the refusal cannot come from a missing table
    // entry.
    case Bad::RootFileSystem:
        root = "/.Trash-65534/files";
        v.mounts().addMount("/", "ext4");
        break;
    // The system's own table does not know the temporary folder as a mount; only the fake one did.
    case Bad::RealMountTable: context.mounts = MountInfo::system(); break;
    }

    const BatchResult result = emptyVolumeTrash(root, context);

    EXPECT_TRUE(result.deleted.isEmpty());
    EXPECT_EQ(result.failures.size(), 1);
    EXPECT_EQ(result.failures.value(root), QLatin1String(HelperProtocol::kPathNotAllowed));
    EXPECT_TRUE(lstatPath(decoy + "/precious"));
    // In the two link cases the original entry was removed while preparing the test, so the decoys
    // are checked instead.
    if (GetParam() == Bad::TrashIsLink) {
        EXPECT_TRUE(lstatPath(decoy + "/files/precious"));
    } else if (GetParam() != Bad::FilesIsLink) {
        EXPECT_TRUE(lstatPath(v.files() + "/entry"));
    }
    EXPECT_TRUE(v.helper().sink()->contains(LogLevel::Error, "拒绝卷回收站路径: " + root));
}

INSTANTIATE_TEST_SUITE_P(Shapes, RefusedVolumeTrash,
                         ::testing::Values(Bad::NotAMount, Bad::NetworkType, Bad::NoBlockDevice, Bad::OtherDevice,
                                           Bad::FilesIsLink, Bad::TrashIsLink, Bad::OtherUser, Bad::NoUser,
                                           Bad::RootFileSystem, Bad::RealMountTable));

TEST(VolumeTrash, refusesEveryNetworkType)
{
    for (const char* type :
         {"smbfs", "afpfs", "nfs", "webdav", "cddafs", "autofs", "nfs4", "cifs", "smb3", "fuse.sshfs"}) {
        VolumeFixture v;
        v.mounts().table.front().entry.fsType = type;
        // The same volume is tried twice with only the type changed. Acceptance as exfat shows
        // that the type alone caused the refusal before it.
        EXPECT_FALSE(isAllowedVolumeTrashRoot(v.files(), 65534, v.mounts())) << type;
        v.mounts().table.front().entry.fsType = "exfat";
        EXPECT_TRUE(isAllowedVolumeTrashRoot(v.files(), 65534, v.mounts())) << type;
    }
}

// One stubborn entry must not stop the batch: the others are still removed and reported.
TEST(VolumeTrash, anEntryThatCannotBeRemovedIsReportedAndTheRestGoes)
{
    SKIP_UNLESS_ROOT();
    VolumeFixture v;
    ASSERT_TRUE(writeFile(v.files() + "/stuck/file"));
    ASSERT_TRUE(writeFile(v.files() + "/free"));
    // An immutable file cannot be removed even by root; not every file system supports the flag.
    if (QProcess::execute("chattr", {"+i", v.files() + "/stuck/file"}) != 0)
        GTEST_SKIP() << "no immutable flag here";

    const BatchResult result = emptyVolumeTrash(v.files(), v.context());
    // The flag must be cleared again before the fixture goes, or its temporary folder could not be
    // deleted.
    QProcess::execute("chattr", {"-i", v.files() + "/stuck/file"});

    EXPECT_EQ(result.deleted, QStringList({v.files() + "/free"}));
    EXPECT_EQ(result.failures.size(), 1);
    // The file inside is what resists, but the failure is filed under the top-level entry stuck,
    // the same level at which deletions are reported.
    EXPECT_FALSE(result.failures.value(v.files() + "/stuck").isEmpty());
    EXPECT_TRUE(v.helper().sink()->contains(LogLevel::Error, "清空卷回收站条目失败: " + v.files() + "/stuck"));
}

}  // namespace

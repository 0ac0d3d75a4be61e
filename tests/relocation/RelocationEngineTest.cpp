/*
 * Runs the relocation engine against real mounted disk images and compares folder trees before and
 * after. The usual path is: newCase() makes a scene, buildDataTree() fills the data folder,
 * manifest() records it, the engine migrates or restores, and a second manifest shows either a
 * faithful copy or an untouched source. The fixture's mounts_, apps_, ops_ and disk_ are shared
 * with the engine through env_, so a test that alters them must put them right before its next
 * case. One test runs the engine in child roles under another user, and another exercises tree
 * removal without the engine.
 */
#include "relocation/RelocationEngineFixtures.h"

#include "core/LanguageStore.h"
#include "platform/data/Format.h"
#include "platform/system/Workers.h"
#include "relocation/VolumeInfo.h"
#include "scan/SizeAccountant.h"
#include "support/RunAsUnprivileged.h"

#include <QFileInfo>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/xattr.h>

namespace tarnwick::test {
namespace {

using Kind = RelocationError::Kind;
using RelocationEngine::ItemKind;
using RelocationEngine::pathKind;

// Looks the text up by key in the same shared store, so the expectations hold whatever language
// the bundle is in.
QString direct(const QString& key)
{
    return LanguageStore::shared().bundle().text(key);
}

// One progress callback. Reports are kept in order of arrival, so an index into the list serves as
// a point in time.
struct Report {
    RelocationPhase phase;
    double fraction;
};

// ---------------------------------------------------------------- the copy itself

TEST_F(EngineScene, CopyKeepsHolesModesTimesLinkTextsAndUserAttributes)
{
    const Case c = newCase();
    buildDataTree(c.data);
    const QString attributed = c.data + QStringLiteral("/Msg/chat.db");
    // Some file systems refuse user attributes. The outcome is remembered so that the check on the
    // copy is skipped there instead of failing. The length 4 leaves out the terminating zero.
    const bool attributes = ::setxattr(QFile::encodeName(attributed).constData(), "user.tag", "blue", 4, 0) == 0;
    // The first entry is the access time, the second the modification time. The 500 nanoseconds
    // reveal a copy that keeps whole seconds only.
    struct timespec old[2] = {{1000000000, 0}, {1200000000, 500}};
    ::utimensat(AT_FDCWD, QFile::encodeName(attributed).constData(), old, 0);
    // Taken after the attribute and times are set, so it describes the tree exactly as the engine
    // finds it.
    const Manifest before = manifest(c.data);

    const auto record = migrate(c);
    ASSERT_TRUE(record) << record.error().errorDescription().toStdString();
    const QString target = c.target();
    EXPECT_EQ(manifest(target), before);
    EXPECT_EQ(linkText(c.data), target);
    EXPECT_EQ(pathKind(c.data), ItemKind::symlink);
    expectNoLeftovers(c);

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(target + QStringLiteral("/media/sparse.img")).constData(), &st), 0);
    // st_blocks counts units of 512 bytes whatever the block size of the file system. Holes take
    // no blocks, so a copy that wrote out the zeros would exceed the 1 MiB limit.
    EXPECT_LT(st.st_blocks * 512, 1LL << 20) << "the sparse file was filled in";
    ASSERT_EQ(::stat(QFile::encodeName(target + QStringLiteral("/private")).constData(), &st), 0);
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat(QFile::encodeName(target + QStringLiteral("/private/key")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(target + QStringLiteral("/Msg/chat.db")).constData(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500);
    if (attributes) {
        // getxattr adds no terminating zero. The zeroed buffer is longer than the value, which
        // lets it be compared as a C string.
        char value[16] = {};
        EXPECT_EQ(::getxattr(QFile::encodeName(target + QStringLiteral("/Msg/chat.db")).constData(), "user.tag", value,
                             sizeof value),
                  4);
        EXPECT_STREQ(value, "blue");
    }

    EXPECT_EQ(record->appID, QStringLiteral("qq"));
    EXPECT_EQ(record->bundleIDs, catalogueRule("qq").bundleIDs);
    EXPECT_EQ(record->sourcePath, c.data);
    EXPECT_EQ(record->targetPath, target);
    // The extra 1 skips the slash after the mount point: "/mnt/dest-1/x" on a disk at "/mnt" gives
    // "dest-1/x". The relative path stays valid when the disk is mounted elsewhere.
    EXPECT_EQ(record->targetRelativePath, target.mid(disk_->mountPoint().size() + 1));
    EXPECT_EQ(record->volumeUUID, kDiskUuid);
    EXPECT_EQ(record->volumeName, QStringLiteral("Backup"));
    EXPECT_EQ(record->state, RelocationRecord::State::pendingVerification);
    // Allows five seconds either way between the record's creation and this check.
    EXPECT_LE(std::abs(record->createdAt.secsTo(QDateTime::currentDateTimeUtc())), 5);
    EXPECT_EQ(RelocationEngine::health(*record, env_), RelocationHealth::of(RelocationHealth::Kind::ok));

    // A destination chosen through a link records the folder's place on the volume, so it can come back.
    const Case viaLink = newCase();
    buildDataTree(viaLink.data);
    const Manifest linkedBefore = manifest(viaLink.data);
    // The link lies in the home folder, so its own path does not begin with the mount point.
    // Cutting the relative path from the unresolved destination would give a wrong place.
    const QString alias = homes_.back()->path() + QStringLiteral("/to-disk");
    makeSymlink(viaLink.destination, alias);
    const auto linked =
        RelocationEngine::migrate(catalogueRule("qq"), viaLink.data, alias, viaLink.home, flag_, {}, env_);
    ASSERT_TRUE(linked) << linked.error().errorDescription().toStdString();
    EXPECT_EQ(linked->targetPath, viaLink.target());
    EXPECT_EQ(linked->targetRelativePath, viaLink.target().mid(disk_->mountPoint().size() + 1));
    // Restoring from this record shows that the resolved paths are enough to find the copy again.
    ASSERT_TRUE(RelocationEngine::restore(*linked, viaLink.home, flag_, {}, env_));
    EXPECT_EQ(manifest(viaLink.data), linkedBefore);
}

// Gives a tree to one user and the group of the same number. lchown changes a link itself and not
// what it points to, and the iterator does not descend through links, so nothing outside the tree
// changes hands. The root is handled separately because the iterator yields only what lies below
// it.
void chownTree(const QString& root, unsigned id)
{
    namespace fs = std::filesystem;
    const fs::path base(QFile::encodeName(root).toStdString());
    ::lchown(base.c_str(), id, id);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
        ::lchown(it->path().c_str(), id, id);
}

// Flattens a result to a string, the form in which a child role hands its outcome back. Success is
// exactly "ok"; a failure gives the description key and the detail text, so a failed comparison
// shows the cause.
std::string outcomeText(const std::expected<void, RelocationError>& r)
{
    return r ? std::string("ok") : r.error().descriptionKey().toStdString() + ' ' + r.error().text.toStdString();
}

// The app's data folder to the scene's disk.
TEST_CHILD(migrateToScene)
{
    // The arguments come in the order the caller lists them: data folder, destination, home, mount
    // point. The fixture's members are out of reach here, so the environment is built afresh from
    // the mount point.
    const QString data = args.at(0), destination = args.at(1), home = args.at(2);
    CancellationFlag flag;
    const auto r =
        RelocationEngine::migrate(catalogueRule("qq"), data, destination, home, flag, {}, sceneEnvironment(args.at(3)));
    // The record is dropped, which lets both roles share outcomeText().
    return outcomeText(r ? std::expected<void, RelocationError>() : std::unexpected(r.error()));
}

// Back from the scene's disk, by the record the migration made.
TEST_CHILD(restoreFromScene)
{
    const QString mountPoint = args.at(3);
    // Rebuilt from the arguments instead of being passed over from the migration. The volume name,
    // state and creation time keep their defaults, so the restore has to work without them.
    RelocationRecord made;
    made.appID = QStringLiteral("qq");
    made.bundleIDs = catalogueRule("qq").bundleIDs;
    made.sourcePath = args.at(0);
    made.targetPath = args.at(1);
    made.targetRelativePath = made.targetPath.mid(mountPoint.size() + 1);
    made.volumeUUID = kDiskUuid;
    CancellationFlag flag;
    const auto r = RelocationEngine::restore(made, args.at(2), flag, {}, sceneEnvironment(mountPoint));
    return outcomeText(r ? std::expected<void, RelocationError>() : std::unexpected(r.error()));
}

// The app runs as the user, not as root: read-only folders and files must still be copied, and the
// original and the external copy still removed.
TEST_F(EngineScene, AUserMovesReadOnlyFoldersThereAndBack)
{
    if (!isRoot())
        GTEST_SKIP() << "needs root to hand the fixture to another user";
    homes_.push_back(std::make_unique<QTemporaryDir>());
    // QTemporaryDir creates its folder with mode 0700, which another user cannot pass through. It
    // is opened up and the disk remounted below it, so that the unprivileged child can reach the
    // disk.
    const QString open = homes_.back()->path();
    ::chmod(QFile::encodeName(open).constData(), 0755);
    ASSERT_TRUE(disk_->unmount());
    ASSERT_TRUE(disk_->mountAgain(open + QStringLiteral("/mnt")));
    // The declared mount point is a separate value and must follow the disk, or lookups would
    // still refer to the old place. newCase() comes after this so that its destination lies on the
    // remounted disk.
    mounts_->mountPoint = disk_->mountPoint();
    const Case c = newCase();
    ::chmod(QFile::encodeName(homes_.back()->path()).constData(), 0755);
    buildDataTree(c.data);
    // The contents are written first and the modes tightened afterwards, from the file up to the
    // outer folder.
    writeFile(c.data + QStringLiteral("/readonly/inner/note.txt"), "keep me");
    ::chmod(QFile::encodeName(c.data + QStringLiteral("/readonly/inner/note.txt")).constData(), 0444);
    // Enough files that some are still being copied when the folder's listing is done.
    for (int i = 0; i < 40; ++i)
        writeFile(c.data + QStringLiteral("/readonly/inner/n%1").arg(i), QByteArray(2000 + i, 'r'));
    ::chmod(QFile::encodeName(c.data + QStringLiteral("/readonly/inner")).constData(), 0555);
    ::chmod(QFile::encodeName(c.data + QStringLiteral("/readonly")).constData(), 0555);
    // Ownership changes last, once everything exists. The destination is handed over too, because
    // the user has to create the migration folder inside it.
    chownTree(homes_.back()->path(), kNobodyId);
    chownTree(c.destination, kNobodyId);
    const Manifest before = manifest(c.data);

    // Uses EXPECT and not ASSERT because the lambda returns a value, and a fatal assertion needs a
    // void function.
    const auto asUser = [&](const char* role, const QStringList& args) {
        const UnprivilegedResult run = runAsUnprivileged(role, args);
        EXPECT_TRUE(run.ran);
        return run.output;
    };
    EXPECT_EQ(asUser("migrateToScene", {c.data, c.destination, c.home, disk_->mountPoint()}), "ok");
    EXPECT_EQ(linkText(c.data), c.target());
    EXPECT_EQ(manifest(c.target()), before);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(c.target() + QStringLiteral("/readonly/inner")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u);
    // Deleting an entry needs write permission on its folder, which 0555 denies to an ordinary
    // user. Root would pass this check regardless, hence the child process.
    EXPECT_TRUE(hiddenSiblings(c, ".hollisk-").isEmpty()) << "the read-only original was not removed";

    EXPECT_EQ(asUser("restoreFromScene", {c.data, c.target(), c.home, disk_->mountPoint()}), "ok");
    EXPECT_EQ(pathKind(c.data), ItemKind::directory);
    EXPECT_EQ(manifest(c.data), before);
    // The whole migration folder has to go, not just the app's folder within it.
    EXPECT_EQ(pathKind(c.destination + QStringLiteral("/Hollisk 数据迁移")), ItemKind::missing)
        << "the read-only external copy was not removed";
    // The mount point lies inside a temporary folder, which cannot be deleted while the disk is
    // mounted there.
    disk_->unmount();
}

// A folder's times are set once its last file is in, whichever thread copies that file.
TEST_F(EngineScene, EveryFolderKeepsItsTimes)
{
    const Case c = newCase();
    buildDataTree(c.data, 400);
    std::map<std::string, std::int64_t> times;
    std::vector<std::string> folders;
    namespace fs = std::filesystem;
    const fs::path base(QFile::encodeName(c.data).toStdString());
    // The root is added by hand, since the iterator yields only entries below it.
    folders.push_back(base.string());
    for (const auto& entry : fs::recursive_directory_iterator(base))
        if (entry.is_directory() && !entry.is_symlink())
            folders.push_back(entry.path().string());
    // Each folder gets its own second, counting up from this value, so times swapped between two
    // folders would show as well as lost ones. Setting a folder's times does not touch those of
    // its parent, so the order of the loop is free.
    std::int64_t stamp = 1100000000;
    for (const std::string& folder : folders) {
        const struct timespec old[2] = {{stamp, 0}, {stamp, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), old, 0), 0);
        // The root's relative path is ".", and joining that to the target names the target folder
        // itself, so it needs no special case below.
        times[fs::path(folder).lexically_relative(base).string()] = stamp++;
    }
    ASSERT_TRUE(migrate(c));
    const fs::path target(QFile::encodeName(c.target()).toStdString());
    for (const auto& [relative, expected] : times) {
        struct stat st {};
        ASSERT_EQ(::stat((target / relative).c_str(), &st), 0) << relative;
        EXPECT_EQ(st.st_mtim.tv_sec, expected) << relative;
    }
}

// The removal empties folders on several threads: everything goes but what is mounted inside (and the
// folders that hold it), no link is followed, and no descriptor is left open.
TEST(RelocationFileOps, RemovingATreeLeavesOnlyWhatIsMountedInside)
{
    if (!isRoot())
        GTEST_SKIP() << "needs root for a bind mount";
    QTemporaryDir temp;
    const QString tree = temp.filePath(QStringLiteral("tree"));
    const QString outside = temp.filePath(QStringLiteral("outside"));
    writeFile(outside + QStringLiteral("/keep.txt"), "not in the tree");
    // The remainders by 7, 5 and 3 spread the 600 files over 105 folders, five or six in each.
    // File 4, for example, lands in a4/b4/c1, the folder that later holds the mount.
    for (int i = 0; i < 600; ++i)
        writeFile(tree + QStringLiteral("/a%1/b%2/c%3/f%4").arg(i % 7).arg(i % 5).arg(i % 3).arg(i),
                  QByteArray(100 + i, 'x'));
    // One link to a folder and one to a file. The links must go while what they point to stays,
    // which the manifest of the outside folder checks.
    makeSymlink(outside, tree + QStringLiteral("/a1/to-outside"));
    makeSymlink(outside + QStringLiteral("/keep.txt"), tree + QStringLiteral("/a2/b2/keep-link"));
    writeFile(tree + QStringLiteral("/a3/locked/inner/file"), "ro");
    ::chmod(QFile::encodeName(tree + QStringLiteral("/a3/locked/inner")).constData(), 0500);
    ::chmod(QFile::encodeName(tree + QStringLiteral("/a3/locked")).constData(), 0500);
    // Placed three folders deep so that a whole chain of parents has to survive along with the
    // mount.
    const QString mountPoint = tree + QStringLiteral("/a4/b4/c1/mounted");
    QDir().mkpath(mountPoint);
    // Source and mount point share a file system, so the bind mount has the same device number as
    // the tree around it. Comparing st_dev alone would not reveal the boundary, and keep.txt would
    // be lost.
    ASSERT_EQ(::mount(QFile::encodeName(outside).constData(), QFile::encodeName(mountPoint).constData(), nullptr,
                      MS_BIND, nullptr),
              0);
    // Counted with no worker thread alive: each holds a descriptor of its own (its event dispatcher's).
    const auto openDescriptors = [] {
        // Listing the folder opens a descriptor too, but it does so in each count, so comparing
        // two counts remains exact.
        EXPECT_TRUE(Workers::waitForDone(std::chrono::seconds(10)));
        return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System).size();
    };
    const qsizetype before = openDescriptors();
    const Manifest kept = manifest(outside);

    PosixRelocationFileOps ops;
    // The return value is an errno number, with 0 for complete removal. EXDEV reports that
    // something mounted inside was left in place.
    EXPECT_EQ(ops.removeTree(tree), EXDEV);
    EXPECT_EQ(openDescriptors(), before);
    std::vector<std::string> left;
    namespace fs = std::filesystem;
    const fs::path base(QFile::encodeName(tree).toStdString());
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
        // The mount itself is listed, but the walk does not enter it, or the outside folder's
        // files would be counted as left over.
        left.push_back(it->path().lexically_relative(base).string());
        if (it->path().filename() == "mounted")
            it.disable_recursion_pending();
    }
    // Directory order is not fixed, so the names are sorted before the comparison. The exact list
    // also proves that the links and the locked folders are gone.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a4", "a4/b4", "a4/b4/c1", "a4/b4/c1/mounted"}));
    EXPECT_EQ(manifest(outside), kept);

    // With the mount detached, the same path is an ordinary empty folder, and a second removal can
    // finish the job.
    ASSERT_EQ(::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH), 0);
    EXPECT_EQ(ops.removeTree(tree), 0);
    EXPECT_EQ(pathKind(tree), ItemKind::missing);
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(manifest(outside), kept);
}

// ---------------------------------------------------------------- the checks before anything is written

TEST_F(EngineScene, ChecksRefuseBeforeAnythingIsWritten)
{
    // The case is passed by reference because some rows point its data folder or destination
    // somewhere else.
    struct Row {
        const char* name;
        std::function<void(Case&)> arrange;
        Kind expected;
    };
    // Each row starts from a scene that would migrate and breaks one condition, so the error kind
    // can be traced to that condition.
    const std::vector<Row> rows = {
        {"data folder is already a link",
         [](Case& c) {
             QDir().mkpath(c.home + QStringLiteral("/elsewhere"));
             buildDataTree(c.home + QStringLiteral("/elsewhere/QQ"));
             makeSymlink(c.home + QStringLiteral("/elsewhere/QQ"), c.data);
         },
         Kind::alreadyMigrated},
        {"folder not among the candidates",
         [](Case& c) {
             // Both folders exist and hold data. The second is refused because its path is not one
             // the rule lists, not because it is absent.
             buildDataTree(c.data);
             c.data = c.home + QStringLiteral("/Library/Application Support/QQ");
             buildDataTree(c.data);
         },
         Kind::sourceMissing},
        {"data folder missing", [](Case&) {}, Kind::sourceMissing},
        {"data path is a file", [](Case& c) { writeFile(c.data, "x"); }, Kind::sourceMissing},
        {"app running",
         [this](Case& c) {
             buildDataTree(c.data);
             apps_->apps = {RunningApp{42, QStringLiteral("com.tencent.qq"), QStringLiteral("QQ"), {}, {}}};
         },
         Kind::appRunning},
        {"internal disk",
         [this](Case& c) {
             buildDataTree(c.data);
             mounts_->declaredExternal = false;
         },
         Kind::badDestination},
        {"FAT file system",
         [this](Case& c) {
             buildDataTree(c.data);
             // Declaring the type stands in for a real image of that format, so the rule is tested
             // even where the kernel cannot mount one.
             mounts_->declaredFileSystem = QStringLiteral("vfat");
         },
         Kind::badDestination},
        {"exFAT file system",
         [this](Case& c) {
             buildDataTree(c.data);
             mounts_->declaredFileSystem = QStringLiteral("exfat");
         },
         Kind::badDestination},
        {"disk without UUID",
         [this](Case& c) {
             buildDataTree(c.data);
             mounts_->declaredUuid.reset();
         },
         Kind::badDestination},
        {"destination not on a disk at all",
         [](Case& c) {
             buildDataTree(c.data);
             c.destination = c.home + QStringLiteral("/missing-folder");
         },
         Kind::badDestination},
        {"not enough room",
         [this](Case& c) {
             buildDataTree(c.data);
             // Fill the image up to a little less than the tree needs.
             const std::int64_t free = VolumeInfo::info(disk_->mountPoint(), *mounts_)->availableBytes;
             QFile filler(disk_->mountPoint() + QStringLiteral("/filler"));
             ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
             // posix_fallocate reserves real blocks, unlike merely extending the file, and leaves
             // about 64 KiB free. The filler sits at the root of the disk, outside the
             // destination, so it does not disturb the manifest comparison.
             ASSERT_EQ(::posix_fallocate(filler.handle(), 0, free - (64 << 10)), 0);
         },
         Kind::insufficientSpace},
        {"target folder exists",
         [](Case& c) {
             buildDataTree(c.data);
             QDir().mkpath(c.target());
         },
         Kind::targetExists},
        {"target is a dangling link",
         [](Case& c) {
             buildDataTree(c.data);
             // An existence test that follows links would report nothing here, so the engine has
             // to look at the link itself.
             makeSymlink(QStringLiteral("/nonexistent"), c.target());
         },
         Kind::targetExists},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Case c = newCase();
        // The scene outlives the row, so whatever an earlier row declared is undone before this
        // one is arranged.
        mounts_->declaredExternal = true;
        mounts_->declaredUuid = kDiskUuid;
        mounts_->declaredFileSystem.reset();
        apps_->apps.clear();
        row.arrange(c);
        const Manifest before = manifest(c.data);
        const Manifest destinationBefore = manifest(c.destination);
        // Cleared right before the run, so the recorded calls belong to this migration alone.
        ops_->reset();
        const auto result = migrate(c);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, row.expected);
        EXPECT_EQ(manifest(c.data), before);
        EXPECT_EQ(manifest(c.destination), destinationBefore);
        EXPECT_TRUE(ops_->calls.empty()) << "a refused migration wrote something";
        // Frees the disk again. Otherwise the rows after the full-disk one would fail for lack of
        // room and not for their own reason.
        QFile::remove(disk_->mountPoint() + QStringLiteral("/filler"));
        if (row.expected == Kind::appRunning) {
            EXPECT_EQ(result.error().text, direct(QStringLiteral("relocation.app.qq")));
        }
        if (row.expected == Kind::insufficientSpace) {
            EXPECT_GT(result.error().needed, result.error().available);
            // The engine asks for five percent above the allocated size, rounded down, plus one
            // byte: 1,000,000 allocated bytes need 1,050,001.
            EXPECT_EQ(result.error().needed,
                      std::int64_t(double(SizeAccountant::measure(c.data).allocatedBytes) * 1.05) + 1);
        }
    }
}

TEST_F(EngineScene, FolderInsideTheOtherOverlapsButASiblingWithTheSamePrefixDoesNot)
{
    // The image mounted inside the data folder: the destination lies in the source.
    Case inside = newCase();
    buildDataTree(inside.data);
    ASSERT_TRUE(disk_->unmount());
    const QString within = inside.data + QStringLiteral("/ext");
    ASSERT_TRUE(disk_->mountAgain(within));
    mounts_->mountPoint = within;
    const Manifest before = manifest(inside.data);
    // The destination is passed explicitly, because the one in the case belongs to the disk's
    // former mount point.
    auto result = RelocationEngine::migrate(catalogueRule("qq"), inside.data, within, inside.home, flag_, {}, env_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::pathOverlap);
    EXPECT_EQ(manifest(inside.data), before);

    // "QQ2" beside "QQ" only shares a prefix.
    ASSERT_TRUE(disk_->unmount());
    // Yields ".../QQ2" beside ".../QQ". A plain string prefix test would take the first to lie
    // inside the second; the comparison has to respect the path separator.
    const QString sibling = inside.data + u'2';
    ASSERT_TRUE(disk_->mountAgain(sibling));
    mounts_->mountPoint = sibling;
    // Removes the leftover mount point folder. This has to wait until the disk is unmounted from
    // it, or the disk's own contents would be deleted. A new manifest follows, as the tree has
    // changed.
    QDir(within).removeRecursively();
    const Manifest again = manifest(inside.data);
    result = RelocationEngine::migrate(catalogueRule("qq"), inside.data, sibling, inside.home, flag_, {}, env_);
    ASSERT_TRUE(result) << result.error().errorDescription().toStdString();
    EXPECT_EQ(manifest(sibling + QStringLiteral("/Hollisk 数据迁移/qq/QQ")), again);
}

// Complements the declared types of the checks table with a real FAT image, whose type is read
// from the mounted disk.
TEST(RelocationEngineVfat, AFatDiskIsRefused)
{
    QString why;
    auto disk = LoopDisk::create({.sizeBytes = 32LL << 20,
                                  .uuid = QStringLiteral("1A2B-3C4D"),
                                  .label = {},
                                  .mountOptions = {},
                                  .fileSystem = QStringLiteral("vfat")},
                                 &why);
    // Some kernels are built without vfat; the declared-type rows of the checks table cover the rule there.
    if (!disk)
        GTEST_SKIP() << "no vfat image: " << why.toStdString();
    auto mounts = std::make_shared<DeclaredMountInfo>();
    mounts->mountPoint = disk->mountPoint();
    // A disk without a UUID is refused with the same error kind, so one is declared to rule that
    // cause out.
    mounts->declaredUuid = QStringLiteral("1A2B-3C4D");
    RelocationEnvironment env;
    env.mounts = mounts;
    env.runningApps = std::make_shared<FakeRunningApps>();
    // Makes sure the type was recognised, so the refusal below can be put down to it.
    ASSERT_EQ(VolumeInfo::info(disk->mountPoint(), *mounts)->fileSystem, QStringLiteral("VFAT"));
    QTemporaryDir home;
    const RelocationRule& rule = catalogueRule("qq");
    const QString data = home.path() + u'/' + rule.dataPathCandidates.first();
    buildDataTree(data);
    const Manifest before = manifest(data);
    CancellationFlag flag;
    const auto result = RelocationEngine::migrate(rule, data, disk->mountPoint(), home.path(), flag, {}, env);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::badDestination);
    EXPECT_EQ(manifest(data), before);
    // FAT has no lost+found folder, so an untouched volume is really empty.
    EXPECT_TRUE(QDir(disk->mountPoint()).isEmpty());
}

TEST_F(EngineScene, AnEmptyFolderMigratesAndPipesOrSocketsAreNamedBeforeAnythingIsCopied)
{
    const Case empty = newCase();
    QDir().mkpath(empty.data);
    const auto record = migrate(empty);
    ASSERT_TRUE(record) << record.error().errorDescription().toStdString();
    // The place on the volume is built from the destination folder, the migration folder, the
    // app's id and the name of the data folder.
    EXPECT_EQ(record->targetRelativePath, QStringLiteral("dest-1/Hollisk 数据迁移/qq/QQ"));
    EXPECT_EQ(manifest(empty.target()), Manifest{});

    // mkfifo does not create missing parents, so they are made first.
    const auto fifo = [](const QString& path) {
        QDir().mkpath(QFileInfo(path).path());
        ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    };
    // An empty name marks the row with more offenders than the message lists; there the count is
    // checked instead.
    struct Row {
        const char* name;
        std::function<void(const QString& data)> add;
        QString named;
    } rows[] = {
        {"a socket", [](const QString& data) { bindSocket(data + QStringLiteral("/ipc.sock")); },
         QStringLiteral("ipc.sock")},
        {"a named pipe deep inside", [&](const QString& data) { fifo(data + QStringLiteral("/Msg/deep/er/fifo")); },
         QStringLiteral("Msg/deep/er/fifo")},
        {"more than are named",
         [&](const QString& data) {
             for (int i = 0; i < 7; ++i)
                 fifo(data + QStringLiteral("/pipes/p%1").arg(i));
         },
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Case c = newCase();
        buildDataTree(c.data);
        row.add(c.data);
        const Manifest before = manifest(c.data);
        ops_->reset();
        const auto result = migrate(c);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, Kind::specialFiles);
        if (!row.named.isEmpty()) {
            EXPECT_EQ(result.error().text, row.named);
        } else {
            // Of the seven pipes five are named and an ellipsis stands for the rest. Counting them
            // keeps the test independent of which five are chosen.
            EXPECT_EQ(result.error().text.count(QStringLiteral("pipes/p")), 5);
            EXPECT_TRUE(result.error().text.endsWith(QStringLiteral("…")));
        }
        EXPECT_TRUE(result.error().errorDescription().contains(result.error().text));
        EXPECT_EQ(ops_->calls[FaultyOps::CopyFileAt], 0) << "something was copied in vain";
        EXPECT_FALSE(QFileInfo::exists(c.destination + u'/' + RelocationEngine::migrationFolderName));
        EXPECT_EQ(manifest(c.data), before);
        expectNoLeftovers(c);
    }

    // Nor is a copy brought back whose disk side gained one.
    fifo(empty.target() + QStringLiteral("/fifo"));
    const auto back = RelocationEngine::restore(*record, empty.home, flag_, {}, env_);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().kind, Kind::specialFiles);
    EXPECT_EQ(back.error().text, QStringLiteral("fifo"));
    EXPECT_EQ(pathKind(empty.data), ItemKind::symlink);
}

// ---------------------------------------------------------------- progress

TEST_F(EngineScene, ProgressOfAMigrationAndARollback)
{
    const Case c = newCase();
    buildDataTree(c.data, 450, false);  // enough entries for the verifier's per-200 reports
    std::vector<Report> seen;
    // The copy is made durable before it is read back: the sync comes before the first verifying report.
    std::vector<size_t> syncs;
    // Stores how many reports had arrived when the sync ran, which is the index of the next one.
    // With 455 copying reports at 0 to 454, the sync notes 455, where the first verifying report
    // must then stand.
    ops_->before = [&](FaultyOps::Op op, int) {
        if (op == FaultyOps::SyncFileSystem)
            syncs.push_back(seen.size());
    };
    const auto record = migrate(c, [&](RelocationPhase p, double f) { seen.push_back({p, f}); });
    ASSERT_TRUE(record);
    // Returns the size of the list when the phase was not reported.
    const auto firstOf = [&](RelocationPhase phase) {
        return size_t(std::find_if(seen.begin(), seen.end(), [&](const Report& r) { return r.phase == phase; }) -
                      seen.begin());
    };
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0], firstOf(RelocationPhase::verifying));

    const auto only = [](const std::vector<Report>& all, RelocationPhase phase) {
        std::vector<double> values;
        for (const Report& r : all)
            if (r.phase == phase)
                values.push_back(r.fraction);
        return values;
    };
    // Runs of the same phase collapse into one entry. A phase entered again later would appear
    // twice, so the comparison also shows that none is revisited.
    std::vector<RelocationPhase> order;
    for (const Report& r : seen)
        if (order.empty() || order.back() != r.phase)
            order.push_back(r.phase);
    EXPECT_EQ(order, (std::vector{RelocationPhase::copying, RelocationPhase::verifying, RelocationPhase::linking,
                                  RelocationPhase::cleaningUp}));
    const auto copying = only(seen, RelocationPhase::copying);
    EXPECT_EQ(copying.size(), size_t(4 + 450 + 1)) << "one report per regular file, then 1.0";
    EXPECT_TRUE(std::is_sorted(copying.begin(), copying.end()));
    EXPECT_EQ(copying.back(), 1.0);
    const auto verifying = only(seen, RelocationPhase::verifying);
    // Counts the places where the fraction falls. A sequence such as 0, 0.5, 1, 0, 0.5 has one
    // drop, the point where the second tree begins.
    int restarts = 0;
    for (size_t i = 1; i < verifying.size(); ++i)
        restarts += verifying[i] < verifying[i - 1];
    EXPECT_EQ(restarts, 1) << "the source tree, then the copy, each from zero";
    EXPECT_GE(verifying.size(), 6u);
    EXPECT_EQ(only(seen, RelocationPhase::linking), std::vector<double>{0.0});
    EXPECT_EQ(only(seen, RelocationPhase::cleaningUp), (std::vector<double>{0.5, 1.0}));

    // Indices start from zero again for the rollback. The sync list is kept, and so the rollback's
    // sync is its second entry.
    seen.clear();
    const auto restored = RelocationEngine::restore(
        *record, c.home, flag_,
        [&](RelocationPhase p, double f) {
            seen.push_back({p, f});
        },
        env_);
    ASSERT_TRUE(restored) << restored.error().errorDescription().toStdString();
    ASSERT_EQ(syncs.size(), 2u);
    EXPECT_EQ(syncs[1], firstOf(RelocationPhase::verifying)) << "the copy back is durable before the external one goes";
    ops_->reset();
    order.clear();
    for (const Report& r : seen)
        if (order.empty() || order.back() != r.phase)
            order.push_back(r.phase);
    EXPECT_EQ(order, (std::vector{RelocationPhase::copying, RelocationPhase::verifying, RelocationPhase::cleaningUp}));
    const auto back = only(seen, RelocationPhase::copying);
    EXPECT_TRUE(std::is_sorted(back.begin(), back.end()));
    // A rollback spreads one scale over two phases: copying fills it up to 0.9 and verifying takes
    // the rest. The comparison allows for rounding in the scaled value.
    EXPECT_DOUBLE_EQ(back.back(), 0.9);
    for (double v : only(seen, RelocationPhase::verifying)) {
        EXPECT_GE(v, 0.9);
        EXPECT_LE(v, 1.0);
    }
    EXPECT_EQ(only(seen, RelocationPhase::cleaningUp), (std::vector<double>{0.5, 1.0}));
}

// ---------------------------------------------------------------- cancelling

TEST_F(EngineScene, CancelInEveryPhase)
{
    struct Row {
        RelocationPhase phase;
        double atOrAfter;              // cancel at the first report of the phase reaching this fraction
        std::optional<Kind> expected;  // none: the migration completes
    };
    // Cancelling works until the link is made. During verification it surfaces as a failed
    // verification with its own text; from linking onwards the request comes too late and the
    // migration runs to its end.
    const std::vector<Row> rows = {
        {RelocationPhase::copying, 0.0, Kind::cancelled},
        {RelocationPhase::copying, 1.0, Kind::cancelled},  // after the last file, before the verification
        {RelocationPhase::verifying, 0.0, Kind::verificationFailed},
        {RelocationPhase::linking, 0.0, std::nullopt},
        {RelocationPhase::cleaningUp, 0.5, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(relocationPhaseName(row.phase).toStdString() + " " + std::to_string(row.atOrAfter));
        const Case c = newCase();
        buildDataTree(c.data, 300);
        const Manifest before = manifest(c.data);
        // A flag of its own for each row, so that one cancellation cannot reach the next run.
        CancellationFlag flag;
        const auto result = RelocationEngine::migrate(
            catalogueRule("qq"), c.data, c.destination, c.home, flag,
            [&](RelocationPhase p, double f) {
                if (p == row.phase && f >= row.atOrAfter)
                    flag.cancel();
            },
            env_);
        // Holds for both outcomes: a cancelled run clears its partial copy away, and a completed
        // one its moved original.
        expectNoLeftovers(c);
        if (row.expected) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, *row.expected);
            if (*row.expected == Kind::verificationFailed) {
                EXPECT_EQ(result.error().text, direct(QStringLiteral("relocation.verify.cancelled")));
            }
            EXPECT_EQ(manifest(c.data), before);
            EXPECT_EQ(pathKind(c.target()), ItemKind::missing);
        } else {
            ASSERT_TRUE(result);
            EXPECT_EQ(manifest(c.target()), before);
        }
    }

    // A rollback cancelled while copying back or verifying leaves the relocation as it was.
    for (const RelocationPhase phase :
         {RelocationPhase::copying, RelocationPhase::verifying, RelocationPhase::cleaningUp}) {
        SCOPED_TRACE("rollback " + relocationPhaseName(phase).toStdString());
        const Case c = newCase();
        buildDataTree(c.data, 300);
        const Manifest before = manifest(c.data);
        const auto record = migrate(c);
        ASSERT_TRUE(record);
        CancellationFlag flag;
        const auto result = RelocationEngine::restore(
            *record, c.home, flag,
            [&](RelocationPhase p, double) {
                if (p == phase)
                    flag.cancel();
            },
            env_);
        // The copy being brought back is built under this hidden prefix beside the data folder,
        // and none may remain whichever phase was cancelled.
        EXPECT_TRUE(hiddenSiblings(c, ".hollisk-restore-").isEmpty());
        // By the time of cleaning up the data is back in place, so the cancellation no longer
        // changes the result.
        if (phase == RelocationPhase::cleaningUp) {
            ASSERT_TRUE(result);
            EXPECT_EQ(pathKind(c.data), ItemKind::directory);
            EXPECT_EQ(manifest(c.data), before);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind,
                      phase == RelocationPhase::copying ? Kind::cancelled : Kind::verificationFailed);
            // The link and the copy on the disk are both intact, so the app keeps working from the
            // disk and the rollback can be tried again.
            EXPECT_EQ(linkText(c.data), c.target());
            EXPECT_EQ(manifest(c.target()), before);
        }
    }
}

}  // namespace
}  // namespace tarnwick::test

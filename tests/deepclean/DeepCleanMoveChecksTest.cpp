// What stands between a deep-clean scan and its moves to the Trash, on real files: the file found must
// still be that file on that mount, an extra copy goes only while its kept copy is still there as found,
// and a document folder kept behind a link is walked where it leads (or named when it is not).
#include "QtPrinters.h"
#include "core/LanguageStore.h"
#include "deepclean/DeepCleanStore.h"
#include "platform/home/Defaults.h"
#include "platform/data/Format.h"
#include "platform/fs/Recycler.h"
#include "platform/home/UserDirs.h"
#include "platform/system/Workers.h"
#include "support/LoopDisk.h"
#include "support/RunAsUnprivileged.h"
#include "support/TempHome.h"
#include "support/TrashCli.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnwick;

namespace {

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

// A file of `length` bytes whose first byte is `first` and the rest a hole, modified at `mtime` seconds.
QString sparse(const QString& path, qint64 length, char first, std::optional<qint64> mtime = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(QByteArray(1, first));
    file.resize(length);
    file.close();
    if (mtime) {
        const timespec times[2] = {{*mtime, 0}, {*mtime, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, native(path).constData(), times, 0), 0);
    }
    return path;
}

ino_t inodeOf(const QString& path)
{
    struct stat st {};
    return ::lstat(native(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Deletes the file and writes one with the same content under its name, with its old modification time:
// only its birth tells the two apart. The file system must have given it the old inode number again.
void writeAnewWith(const QString& path, char first)
{
    struct stat st {};
    ASSERT_EQ(::lstat(native(path).constData(), &st), 0);
    ASSERT_EQ(::unlink(native(path).constData()), 0);
    sparse(path, st.st_size, first);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, native(path).constData(), times, 0), 0);
    ASSERT_EQ(inodeOf(path), st.st_ino) << "the file system did not reuse the inode number";
}

// A store with the real scanners and the real Trash of `home`.
struct RealStore {
    explicit RealStore(const QString& home) : recycler(home)
    {
        LanguageStore::shared().setSelectedLanguage(QStringLiteral("en"));
        DeepCleanStore::Dependencies deps;
        deps.recycler = &recycler;
        deps.defaults = &defaults;
        deps.home = home;
        store = std::make_unique<DeepCleanStore>(std::move(deps));
    }
    ~RealStore()
    {
        store->cancelAll();
        Workers::waitForDone();
        QCoreApplication::processEvents();
    }

    void scanLargeFiles()
    {
        if (store->state().largeFiles.minSizeBytes != 10'000'000)
            store->largeFilesFlow().setMinSizeBytes(10'000'000);
        else
            store->largeFilesFlow().scan();
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return store->state().largeFiles.hasScanned && !store->state().largeFiles.isScanning; }, 30000));
    }
    void scanDuplicates()
    {
        store->duplicatesFlow().scan();
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return store->state().duplicates.hasScanned && !store->state().duplicates.isScanning; }, 30000));
    }
    QStringList largePaths() const
    {
        QStringList paths;
        for (const auto& item : store->state().largeFiles.items)
            paths << item.path;
        paths.sort();
        return paths;
    }
    void selectLarge(const QStringList& paths)
    {
        for (const auto& item : store->state().largeFiles.items)
            if (paths.contains(item.path))
                store->largeFilesFlow().toggle(item);
    }

    MemoryDefaults defaults;
    TrashRecycler recycler;
    std::unique_ptr<DeepCleanStore> store;
};

QString text(const char* key, const QVariantList& args = {})
{
    return formatLocalized(LanguageStore::shared().bundle().textFor(QLatin1String(key), args), args);
}

// The original paths trash-list shows under `prefix`, sorted.
QStringList trashed(const QString& home, const QString& prefix)
{
    QStringList paths;
    for (const QString& line : test::trashTool(QStringLiteral("trash-list"), home).split(u'\n', Qt::SkipEmptyParts)) {
        const QString original = line.section(u' ', 2);
        if (original.startsWith(prefix + u'/'))
            paths << original;
    }
    paths.sort();
    return paths;
}

// A bind mount for the object's life; detached when it goes, whatever the test did.
class BindMount {
public:
    BindMount(const QString& source, const QString& target) : target_(target)
    {
        mounted_ = ::mount(native(source).constData(), native(target).constData(), nullptr, MS_BIND, nullptr) == 0;
        if (!mounted_)
            why_ = std::strerror(errno);
    }
    ~BindMount()
    {
        if (mounted_)
            ::umount2(native(target_).constData(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    std::string why() const { return why_; }

private:
    QString target_;
    bool mounted_ = false;
    std::string why_;
};

class DeepCleanOnExt4 : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString why;
        disk = test::LoopDisk::create(&why);
        if (!disk)
            GTEST_SKIP() << why.toStdString();
    }
    QString homeNamed(const QString& name) const
    {
        const QString home = disk->mountPoint() + u'/' + name;
        QDir().mkpath(home);
        return home;
    }
    std::unique_ptr<test::LoopDisk> disk;
};

// ext4 gives a deleted file's inode number to the next file at once: a large file or an extra copy
// written anew after the scan (same name, length and modification time) is not the one the user chose.
TEST_F(DeepCleanOnExt4, AFileWrittenAnewUnderItsOldInodeNumberStays)
{
    const QString home = homeNamed(QStringLiteral("home"));
    const QString big = sparse(home + "/Documents/big.iso", 12'000'000, 'b');
    const QString other = sparse(home + "/Downloads/other.iso", 13'000'000, 'o');
    const QString kept = sparse(home + "/Documents/k.bin", 11'000'000, 'k', 1'000'000'000);
    const QString copy = sparse(home + "/Pictures/k.bin", 11'000'000, 'k', 1'500'000'000);
    RealStore real(home);
    real.scanLargeFiles();
    ASSERT_EQ(real.largePaths(), QStringList({big, kept, other, copy}));
    real.selectLarge({big, other});
    writeAnewWith(big, 'b');
    if (HasFatalFailure())
        return;
    real.store->largeFilesFlow().trashSelected();
    EXPECT_EQ(real.store->state().messages.error,
              text("transfer.trashFailed", {1}) + u'\n' +
                  text("deepclean.trash.failedItem", {QStringLiteral("big.iso"), text("clean.error.fileChanged")}));
    EXPECT_TRUE(QFile::exists(big));
    EXPECT_EQ(real.store->state().largeFiles.selectedPaths, QSet<QString>{big});
    EXPECT_EQ(trashed(home, home), QStringList{other}) << "the unchanged file still goes";

    real.scanDuplicates();
    ASSERT_EQ(real.store->state().duplicates.extraCopyPaths(), QStringList{copy});
    real.store->duplicatesFlow().setSelectedPaths({copy});
    writeAnewWith(copy, 'k');
    if (HasFatalFailure())
        return;
    real.store->duplicatesFlow().trashSelected();
    EXPECT_EQ(real.store->state().messages.error,
              text("transfer.trashFailed", {1}) + u'\n' +
                  text("deepclean.trash.failedItem", {QStringLiteral("k.bin"), text("clean.error.fileChanged")}));
    EXPECT_TRUE(QFile::exists(copy));
    EXPECT_EQ(trashed(home, home), QStringList{other});
}

// Extra copies go only while the copy that stays is still there as the scan found it; a group whose kept
// copy is gone, changed or replaced keeps all its copies, and the other groups still go.
TEST_F(DeepCleanOnExt4, ExtraCopiesStayWhenTheirKeptCopyIsNotAsFound)
{
    const struct Case {
        const char* name;
        std::function<void(const QString&)> apply;
    } cases[] = {
        {"deleted", [](const QString& kept) { ASSERT_TRUE(QFile::remove(kept)); }},
        {"changed",
         [](const QString& kept) {
             QFile file(kept);
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             file.seek(5'000'000);
             file.write("edited");
         }},
        {"replaced", [](const QString& kept) { writeAnewWith(kept, 'k'); }},
        {"rewritten in place, its modification time put back",
         [](const QString& kept) {
             struct stat before {};
             ASSERT_EQ(::lstat(native(kept).constData(), &before), 0);
             QFile file(kept);
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             file.seek(4096);
             file.write("edited");
             file.close();
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, native(kept).constData(), times, 0), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString home = homeNamed(QLatin1String(c.name));
        const QString kept = sparse(home + "/Documents/k.bin", 11'000'000, 'k', 1'000'000'000);
        const QString copy1 = sparse(home + "/Downloads/k.bin", 11'000'000, 'k', 1'100'000'000);
        const QString copy2 = sparse(home + "/Pictures/k 2.bin", 11'000'000, 'k', 1'200'000'000);
        sparse(home + "/Documents/o.bin", 12'000'000, 'o', 1'000'000'000);
        const QString otherCopy = sparse(home + "/Music/o.bin", 12'000'000, 'o', 1'300'000'000);
        RealStore real(home);
        real.scanDuplicates();
        ASSERT_EQ(real.store->state().duplicates.groups.size(), 2);
        const QStringList extra = real.store->state().duplicates.extraCopyPaths();
        real.store->duplicatesFlow().setSelectedPaths(QSet<QString>(extra.begin(), extra.end()));
        c.apply(kept);
        if (HasFatalFailure())
            return;
        real.store->duplicatesFlow().trashSelected();
        EXPECT_TRUE(QFile::exists(copy1));
        EXPECT_TRUE(QFile::exists(copy2));
        EXPECT_FALSE(QFile::exists(otherCopy));
        EXPECT_EQ(trashed(home, home), QStringList{otherCopy});
        EXPECT_EQ(real.store->state().messages.error, text("transfer.trashFailed", {2}) + u'\n' +
                                                          text("deepclean.dup.keptChanged", {QStringLiteral("k.bin")}));
        EXPECT_EQ(real.store->state().duplicates.selectedPaths, QSet<QString>({copy1, copy2}));
    }
}

// Another mount below a document folder is not walked into, and a file reached through a mount other
// than the one it was found on is not moved, even though device, inode and birth are the same.
TEST(DeepCleanMounts, AnotherMountIsNeitherWalkedIntoNorActedThrough)
{
    if (!test::isRoot())
        GTEST_SKIP() << "bind mounts need root";
    test::TempHome home;
    const QString outside = sparse(home.root() + "/elsewhere/far.iso", 14'000'000, 'f');
    const QString near = sparse(home.path("Documents/near.iso"), 12'000'000, 'n');
    QDir().mkpath(home.path("Documents/bound"));
    {
        BindMount bound(QFileInfo(outside).absolutePath(), home.path("Documents/bound"));
        if (!bound.mounted())
            GTEST_SKIP() << "bind mount refused: " << bound.why();
        RealStore real(home.home());
        real.scanLargeFiles();
        EXPECT_EQ(real.largePaths(), QStringList{near}) << "nothing below the bind mount";
        sparse(home.path("Pictures/far copy.iso"), 14'000'000, 'f');
        real.scanDuplicates();
        EXPECT_TRUE(real.store->state().duplicates.groups.isEmpty())
            << "its file has no copy on the folders' own mount";
    }

    RealStore real(home.home());
    real.scanLargeFiles();
    real.selectLarge({near});
    {
        // The same home mounted over itself: every path now leads through another mount.
        BindMount again(home.home(), home.home());
        ASSERT_TRUE(again.mounted()) << again.why();
        real.store->largeFilesFlow().trashSelected();
        EXPECT_EQ(
            real.store->state().messages.error,
            text("transfer.trashFailed", {1}) + u'\n' +
                text("deepclean.trash.failedItem", {QStringLiteral("near.iso"), text("clean.error.fileChanged")}));
        EXPECT_TRUE(QFile::exists(near));
    }
    EXPECT_TRUE(test::trashListedOriginals(home.home()).isEmpty());
    real.store->largeFilesFlow().trashSelected();
    EXPECT_EQ(test::trashListedOriginals(home.home()), QStringList{near}) << "where it was found, it goes";
}

// A document folder that is a link is walked where it leads when that is a folder of the user's own; a
// link that leads elsewhere, or one on the way to a folder, is not followed and the folder is named.
TEST(DeepCleanRoots, LinkedFoldersAreResolvedOnceOrNamed)
{
    if (!test::isRoot())
        GTEST_SKIP() << "the cases of other owners need root";
    test::TempHome home;
    const QString h = home.home();
    const auto link = [](const QString& target, const QString& at) {
        QDir().mkpath(QFileInfo(at).absolutePath());
        EXPECT_EQ(::symlink(native(target).constData(), native(at).constData()), 0) << at.toStdString();
    };
    const auto giveAway = [](const QString& path) {
        EXPECT_EQ(::lchown(native(path).constData(), test::kNobodyId, test::kNobodyId), 0) << path.toStdString();
    };
    const QString disk = home.root() + QStringLiteral("/disk");
    for (const char* folder : {"/Documents", "/theirs", "/mine", "/hop", "/deep/Docs"})
        QDir().mkpath(disk + QLatin1String(folder));
    QDir().mkpath(h + "/Sync/Downloads");
    link(disk + "/Documents", h + "/Documents");               // on another disk, the user's own
    link(QStringLiteral("Sync/Downloads"), h + "/Downloads");  // relative, inside the home
    link(disk + "/theirs", h + "/Desktop");                    // someone else's folder
    giveAway(disk + "/theirs");
    link(disk + "/nowhere", h + "/Movies");   // leads nowhere
    link(QStringLiteral("/"), h + "/Music");  // holds the home
    // The user's folder, but through a link another user owns and could point anywhere.
    link(disk + "/mine", disk + "/hop/mine");
    giveAway(disk + "/hop/mine");
    link(disk + "/hop/mine", h + "/Pictures");

    const QStringList skipped{h + "/Desktop", h + "/Movies", h + "/Music", h + "/Pictures"};
    const auto resolved = LargeFileScanner::resolveRoots(LargeFileScanner::defaultRoots(h), h);
    EXPECT_EQ(resolved.skipped, skipped);
    EXPECT_EQ(resolved.walk, QStringList({disk + "/Documents", h + "/Sync/Downloads"}));

    // A link on the way from the home is not followed, nor a folder link someone else made in the home.
    link(disk + "/deep", h + "/via");
    EXPECT_EQ(UserDirs::walkRoot(h, h + "/via/Docs").kind, UserDirs::WalkRoot::Kind::refused);
    link(disk + "/mine", h + "/planted");
    giveAway(h + "/planted");
    EXPECT_EQ(UserDirs::walkRoot(h, h + "/planted").kind, UserDirs::WalkRoot::Kind::refused);
    EXPECT_EQ(UserDirs::walkRoot(h, h + "/absent").kind, UserDirs::WalkRoot::Kind::absent);

    // End to end: what lies behind the Documents link is found where it is and moves from there; a
    // further link below it is not followed.
    const QString found = sparse(disk + "/Documents/film.mkv", 12'000'000, 'f');
    sparse(disk + "/mine/photo.raw", 13'000'000, 'p');
    link(disk + "/mine", disk + "/Documents/inner");
    RealStore real(h);
    real.scanLargeFiles();
    EXPECT_EQ(real.largePaths(), QStringList{found});
    EXPECT_EQ(real.store->state().largeFiles.skippedRoots, skipped);
    real.selectLarge({found});
    real.store->largeFilesFlow().trashSelected();
    EXPECT_EQ(real.store->state().messages.transfer, text("transfer.trashDone", {1}));
    EXPECT_EQ(trashed(h, disk), QStringList{found});
    real.scanDuplicates();
    EXPECT_EQ(real.store->state().duplicates.skippedRoots, skipped);
}

}  // namespace

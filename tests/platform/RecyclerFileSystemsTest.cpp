#include "platform/fs/NoReplaceMove.h"
#include "platform/fs/Recycler.h"
#include "platform/fs/Trash.h"
#include "RecyclerFixtures.h"
#include "support/FileFixtures.h"
#include "support/LoopDisk.h"
#include "support/ScratchMounts.h"
#include "support/TempHome.h"
#include "support/TrashCli.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <future>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {
namespace {

using test::listed;
using test::LoopDisk;
using test::recycleAll;
using test::TempHome;
using test::trashTool;

QString uidText()
{
    return QString::number(::geteuid());
}

// renameat2 on a FUSE file system (bindfs here) refuses RENAME_NOREPLACE with EINVAL. A file, a folder and a
// link still go into that mount's Trash; names already taken in files/ (a file and an empty folder without
// records) are passed over, never replaced; trash-cli lists the items and restores one.
TEST(TrashRecycler, AFuseTrashTakesEveryItemWithoutReplacingAny)
{
    QString why;
    auto fuse = test::BindfsMount::create(&why);
    if (!fuse)
        GTEST_SKIP() << why.toStdString();
    TempHome home;
    const QString top = fuse->mountPoint();
    const QString files = top + "/.Trash-" + uidText() + "/files";
    test::writeFileAt(files + "/a.txt", "already in the Trash");
    ASSERT_TRUE(QDir().mkpath(files + "/dir"));
    const QString a = test::writeFileAt(top + "/a.txt", "a");
    const QString dir = QFileInfo(test::writeFileAt(top + "/dir/inner", "inner")).absolutePath();
    const QString link = top + "/link";
    ASSERT_EQ(::symlink("a.txt", QFile::encodeName(link).constData()), 0);
    ASSERT_EQ(::renameat2(AT_FDCWD, QFile::encodeName(top + "/dir/inner").constData(), AT_FDCWD,
                          QFile::encodeName(top + "/dir/probe").constData(), RENAME_NOREPLACE),
              -1)
        << "this FUSE mount has the no-replace rename; the case proves nothing";
    ASSERT_EQ(errno, EINVAL);

    TrashRecycler recycler(home.home());
    const auto outcomes = recycleAll(recycler, {listed(a), listed(dir), listed(link)});
    ASSERT_EQ(outcomes.size(), 3);
    const QStringList expected = {files + "/a.txt.2", files + "/dir.2", files + "/link"};
    for (int i = 0; i < outcomes.size(); ++i) {
        ASSERT_TRUE(outcomes[i].has_value()) << outcomes[i].error().text.toStdString();
        EXPECT_EQ(*outcomes[i], expected[i]);
    }
    EXPECT_EQ(test::contentOf(files + "/a.txt"), "already in the Trash");
    EXPECT_TRUE(test::entriesOf(files + "/dir").isEmpty());
    EXPECT_EQ(test::contentOf(files + "/dir.2/inner"), "inner");
    EXPECT_EQ(QFileInfo(files + "/link").symLinkTarget(), files + "/a.txt");
    EXPECT_EQ(test::entriesOf(top), QStringList{".Trash-" + uidText()});

    const QString listing = trashTool(QStringLiteral("trash-list"), home.home());
    for (const QString& original : {a, dir, link})
        EXPECT_TRUE(listing.contains(u' ' + original + u'\n')) << original.toStdString() << "\n"
                                                               << listing.toStdString();
    trashTool(QStringLiteral("trash-restore"), home.home(), {dir}, "0\n", top);
    EXPECT_EQ(test::contentOf(dir + "/inner"), "inner");
}

// Both ways around a missing no-replace rename on bindfs: a file is linked under its new name, a folder takes
// the place of one reserved first. A taken name, an empty folder's included, is never replaced, and an item
// swapped since it was looked at stays where it is.
TEST(NoReplaceMove, TheFallbacksNeverReplaceATakenName)
{
    QString why;
    auto fuse = test::BindfsMount::create(&why);
    if (!fuse)
        GTEST_SKIP() << why.toStdString();
    const QString from = fuse->mountPoint() + "/from", to = fuse->mountPoint() + "/to";
    ASSERT_TRUE(QDir().mkpath(from) && QDir().mkpath(to));
    UniqueFd fromFd(::open(QFile::encodeName(from).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd toFd(::open(QFile::encodeName(to).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto statOf = [](const QString& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        return st;
    };
    NoReplaceRename rename = NoReplaceRename::unknown;
    const auto move = [&](const char* name, const char* target, const struct stat& item) {
        return moveWithoutReplacing(fromFd.get(), name, toFd.get(), target, item, rename);
    };

    test::writeFileAt(from + "/f", "mine");
    test::writeFileAt(to + "/taken", "theirs");
    EXPECT_EQ(move("f", "taken", statOf(from + "/f")), EEXIST);
    EXPECT_EQ(test::contentOf(to + "/taken"), "theirs");
    EXPECT_EQ(move("f", "free", statOf(from + "/f")), 0);
    EXPECT_EQ(rename, NoReplaceRename::unsupported);
    EXPECT_EQ(test::contentOf(to + "/free"), "mine");
    EXPECT_EQ(statOf(to + "/free").st_nlink, 1u);
    EXPECT_FALSE(test::entryExists(from + "/f"));

    test::writeFileAt(from + "/d/inner", "inner");
    ASSERT_TRUE(QDir().mkpath(to + "/emptyFolder"));
    EXPECT_EQ(move("d", "emptyFolder", statOf(from + "/d")), EEXIST);
    EXPECT_TRUE(test::entriesOf(to + "/emptyFolder").isEmpty());
    EXPECT_EQ(move("d", "d", statOf(from + "/d")), 0);
    EXPECT_EQ(test::contentOf(to + "/d/inner"), "inner");
    EXPECT_FALSE(test::entryExists(from + "/d"));

    // Looked at, then replaced by another of the same name: the other stays, and no reserved name is left.
    for (const char* kind : {"file", "folder"}) {
        SCOPED_TRACE(kind);
        const bool folder = kind[1] == 'o';
        const QString item = from + "/g";
        const auto make = [&](const QString& path, const QByteArray& content) {
            if (folder)
                test::writeFileAt(path + "/inner", content);
            else
                test::writeFileAt(path, content);
        };
        make(item, "looked at");
        const struct stat seen = statOf(item);
        make(item + ".new", "put in its place");
        QDir(item).removeRecursively();
        QFile::remove(item);
        ASSERT_EQ(::rename(QFile::encodeName(item + ".new").constData(), QFile::encodeName(item).constData()), 0);
        EXPECT_EQ(move("g", "g", seen), ESTALE);
        EXPECT_EQ(test::contentOf(folder ? item + "/inner" : item), "put in its place");
        EXPECT_FALSE(test::entryExists(to + "/g"));
        QDir(item).removeRecursively();
        QFile::remove(item);
    }
}

// Sets or clears the immutable flag of `path`, which keeps even root from renaming what lies in it.
bool setImmutable(const QString& path, bool on)
{
    UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && test::setImmutable(fd.get(), on);
}

// Items that cannot leave their folder (it is immutable) leave no Trash made for them: the .Trash-$uid a batch
// or a single move made on that mount goes again, while one that held items before stays.
TEST(TrashRecycler, NoTrashFolderIsLeftMadeInVain)
{
    QString why;
    auto disk = LoopDisk::create(&why);
    if (!disk)
        GTEST_SKIP() << why.toStdString();
    TempHome home;
    const QString top = disk->mountPoint();
    const QString trash = top + "/.Trash-" + uidText();
    const QString locked = top + "/locked";
    const auto a = listed(test::writeFileAt(locked + "/a", "a"));
    const auto b = listed(test::writeFileAt(locked + "/b", "b"));
    ASSERT_TRUE(setImmutable(locked, true)) << std::strerror(errno);
    TrashRecycler recycler(home.home());
    const auto outcomes = recycleAll(recycler, {a, b});
    for (const auto& outcome : outcomes)
        EXPECT_FALSE(outcome.has_value());
    EXPECT_FALSE(test::entryExists(trash));
    EXPECT_FALSE(recycler.recycle(a).has_value());
    EXPECT_FALSE(test::entryExists(trash));

    // A Trash that was there before is not the batch's to take away, empty or not.
    ASSERT_TRUE(recycler.recycle(listed(test::writeFileAt(top + "/moved", "m"))).has_value());
    ASSERT_TRUE(QFile::remove(trash + "/files/moved"));
    ASSERT_TRUE(QFile::remove(trash + "/info/moved.trashinfo"));
    EXPECT_FALSE(recycleAll(recycler, {b}).first().has_value());
    EXPECT_EQ(test::entriesOf(trash), QStringList({"files", "info"}));
    EXPECT_TRUE(test::entriesOf(trash + "/info").isEmpty());
    setImmutable(locked, false);
}

// A top-directory Trash that other users can write to is not used: a folder of it on a disk that keeps modes
// is made the user's alone, and on a disk whose mount gives every folder group and other writes (exFAT's FUSE
// driver without umask=) the items stay, each with the cause, and the Trash it made goes again.
TEST(TrashRecycler, ATopDirectoryTrashOthersCanWriteToIsMadePrivateOrRefused)
{
    QString why;
    auto ext4 = LoopDisk::create(&why);
    if (!ext4)
        GTEST_SKIP() << why.toStdString();
    TempHome home;
    TrashRecycler recycler(home.home());
    const QString open = ext4->mountPoint() + "/.Trash-" + uidText();
    ASSERT_TRUE(QDir().mkpath(open + "/files"));
    ::chmod(QFile::encodeName(open).constData(), 0777);
    ASSERT_TRUE(recycler.recycle(listed(test::writeFileAt(ext4->mountPoint() + "/a", "a"))).has_value());
    EXPECT_EQ(QFileInfo(open).permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther), 0);
    // A chmod refused (EPERM, as a FAT mount made with uid= and without quiet refuses it) leaves it open to
    // others: not used, and the item stays.
    ::chmod(QFile::encodeName(open).constData(), 0777);
    ASSERT_TRUE(setImmutable(open, true)) << std::strerror(errno);
    const QString kept = test::writeFileAt(ext4->mountPoint() + "/kept", "k");
    const auto refused = recycler.recycle(listed(kept));
    setImmutable(open, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().text.contains("other users can write")) << refused.error().text.toStdString();
    EXPECT_EQ(test::contentOf(kept), "k");

    LoopDisk::Options options;
    options.fileSystem = QStringLiteral("exfat");
    auto exfat = LoopDisk::create(options, &why);
    if (!exfat)
        GTEST_SKIP() << why.toStdString();
    const QString top = exfat->mountPoint();
    ASSERT_TRUE(QDir().mkpath(top + "/probe"));
    if ((QFileInfo(top + "/probe").permissions() & QFileDevice::WriteOther) == 0)
        GTEST_SKIP() << "this exFAT driver keeps modes";
    const QString b = test::writeFileAt(top + "/b", "b"), c = test::writeFileAt(top + "/c", "c");
    for (const auto& outcome : recycleAll(recycler, {listed(b), listed(c)})) {
        ASSERT_FALSE(outcome.has_value());
        EXPECT_TRUE(outcome.error().isTrashProblem());
        EXPECT_TRUE(outcome.error().text.contains("other users can write")) << outcome.error().text.toStdString();
    }
    EXPECT_TRUE(QFile::exists(b) && QFile::exists(c));
    EXPECT_FALSE(test::entryExists(top + "/.Trash-" + uidText()));
}

// A stick whose mount gives every file to another user (uid=, as a desktop mounts it for whoever plugged it in):
// its top-directory Trash would not be this user's, so nothing goes there and nothing of one is left made.
TEST(TrashRecycler, ATopDirectoryTrashTheMountGivesAnotherUserIsNotUsed)
{
    QString why;
    LoopDisk::Options options;
    options.fileSystem = QStringLiteral("exfat");
    options.mountOptions = QStringLiteral("uid=4242,gid=4242,umask=077");
    auto disk = LoopDisk::create(options, &why);
    if (!disk)
        GTEST_SKIP() << why.toStdString();
    const QString top = disk->mountPoint();
    ASSERT_EQ(QFileInfo(top).ownerId(), 4242u) << "the mount did not take uid=";
    TempHome home;
    TrashRecycler recycler(home.home());
    const QString item = test::writeFileAt(top + "/junk/a.log", "a");
    const auto outcome = recycler.recycle(listed(item));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().isTrashProblem()) << outcome.error().text.toStdString();
    EXPECT_EQ(test::contentOf(item), "a");
    EXPECT_FALSE(test::entryExists(top + "/.Trash-" + uidText()));
}

// The state letter of one of this process's threads ('D' while it waits on a suspended file system).
char threadState(pid_t tid)
{
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
    if (!stat.open(QIODevice::ReadOnly))
        return '?';
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || close + 2 >= line.size() ? '?' : line.at(close + 2);
}

// A disk whose writes are suspended while its Trash is being made holds up only its own lane: the home's
// items in the other lanes are moved meanwhile, and once the disk thaws its item joins that disk's Trash.
TEST(TrashRecycler, ASlowMountHoldsUpOnlyItsOwnLane)
{
    QString why;
    LoopDisk::Options options;
    options.sizeBytes = 16LL << 20;
    auto disk = LoopDisk::create(options, &why);
    if (!disk)
        GTEST_SKIP() << why.toStdString();
    TempHome home;
    ASSERT_TRUE(Trash::ensureUserTrash(home.home()));
    const QString onDisk = test::writeFileAt(disk->mountPoint() + "/slow", "s");
    QList<TrashRecycler::Item> items{listed(onDisk)};
    QStringList homeFiles;
    for (int i = 0; i < 24; ++i) {
        homeFiles << test::writeFileAt(home.path(QStringLiteral("cache/h%1").arg(i)), "h");
        items << listed(homeFiles.last());
    }
    // Files only: a batch of files moves in lanes.
    for (TrashRecycler::Item& item : items)
        item.folder = false;
    if (!disk->freeze(&why))
        GTEST_SKIP() << why.toStdString();

    // The disk's item goes first; the others start once its thread waits on the disk.
    std::atomic<pid_t> slowThread = 0;
    std::atomic<bool> thawing = false;
    TrashRecycler recycler(home.home());
    recycler.setBeforeEachItem([&](const QString& path) {
        if (path == onDisk) {
            slowThread = ::gettid();
            return;
        }
        for (int i = 0; i < 2000 && !thawing && (slowThread == 0 || threadState(slowThread) != 'D'); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    std::promise<QList<TrashRecycler::Outcome>> done;
    recycler.recycleBatch(items, [&](QList<TrashRecycler::Outcome> outcomes) { done.set_value(std::move(outcomes)); });
    const auto movedMeanwhile = [&] {
        return std::count_if(homeFiles.begin(), homeFiles.end(), [](const QString& f) { return !QFile::exists(f); });
    };
    bool othersMoved = false;
    for (int i = 0; i < 4000 && !othersMoved; ++i) {
        othersMoved = slowThread != 0 && threadState(slowThread) == 'D' && movedMeanwhile() > 0;
        if (!othersMoved)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(othersMoved) << "no item of the home moved while the disk's Trash was being made";
    thawing = true;
    ASSERT_TRUE(disk->thaw());
    const auto outcomes = done.get_future().get();
    for (const auto& outcome : outcomes)
        EXPECT_TRUE(outcome.has_value()) << outcome.error().text.toStdString();
    EXPECT_EQ(*outcomes[0], disk->mountPoint() + "/.Trash-" + uidText() + "/files/slow");
    EXPECT_EQ(test::trashListedOriginals(disk->mountPoint()), QStringList{onDisk});
}

}  // namespace
}  // namespace tarnwick

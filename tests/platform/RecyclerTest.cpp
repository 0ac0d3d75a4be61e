#include "platform/fs/Recycler.h"

#include "platform/fs/Trash.h"
#include "RecyclerFixtures.h"
#include "platform/fs/TrashPlacement.h"
#include "support/FileFixtures.h"
#include "support/LoopDisk.h"
#include "support/RunAsUnprivileged.h"
#include "support/TempHome.h"
#include "support/TestChild.h"
#include "support/TestMounts.h"
#include "support/TrashCli.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {
namespace {

using test::listed;
using test::LoopDisk;
using test::recycleAll;
using test::TempHome;
using test::trashTool;

LoopDisk::Options sized(qint64 bytes)
{
    LoopDisk::Options options;
    options.sizeBytes = bytes;
    return options;
}

bool exists(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// The batch moves every item with its record; trash-cli sees each with its original path and can restore one.
TEST(TrashRecycler, BatchLandsInTheHomeTrashAsTrashCliSeesIt)
{
    TempHome home;
    const QString a = home.writeFile(QStringLiteral("docs/a.txt"), "alpha");
    const QString sameName = home.writeFile(QStringLiteral("other/a.txt"), "beta");
    home.writeFile(QStringLiteral("tree/inner/b"), "b");
    const QString tree = home.path(QStringLiteral("tree"));
    const QString spaced = home.writeFile(QStringLiteral("docs/with space%.log"), "s");
    ASSERT_EQ(::symlink("/etc", QFile::encodeName(home.path(QStringLiteral("docs/link"))).constData()), 0);
    const QString link = home.path(QStringLiteral("docs/link"));

    TrashRecycler recycler(home.home());
    const auto outcomes =
        recycleAll(recycler, {listed(a), listed(sameName), listed(tree), listed(spaced), listed(link)});
    ASSERT_EQ(outcomes.size(), 5);
    const QString files = Trash::userTrashFolder(home.home());
    const QStringList expected = {files + "/a.txt", files + "/a.txt.2", files + "/tree", files + "/with space%.log",
                                  files + "/link"};
    for (int i = 0; i < outcomes.size(); ++i) {
        ASSERT_TRUE(outcomes[i].has_value()) << outcomes[i].error().text.toStdString();
        EXPECT_EQ(*outcomes[i], expected[i]);
    }
    EXPECT_FALSE(exists(a));
    EXPECT_FALSE(exists(tree));
    EXPECT_TRUE(exists(files + "/tree/inner/b"));
    EXPECT_TRUE(exists("/etc/passwd"));  // the link went, not what it named
    EXPECT_EQ(entries(Trash::userTrashInfoFolder(home.home())),
              QStringList({"a.txt.2.trashinfo", "a.txt.trashinfo", "link.trashinfo", "tree.trashinfo",
                           "with space%.log.trashinfo"}));

    const QString listing = trashTool(QStringLiteral("trash-list"), home.home());
    for (const QString& original : {a, sameName, tree, spaced, link})
        EXPECT_TRUE(listing.contains(u' ' + original + u'\n')) << original.toStdString() << "\n"
                                                               << listing.toStdString();

    trashTool(QStringLiteral("trash-restore"), home.home(), {home.path(QStringLiteral("tree"))}, "0\n", home.home());
    EXPECT_TRUE(exists(home.path(QStringLiteral("tree/inner/b"))));
    EXPECT_FALSE(exists(files + "/tree"));
    EXPECT_FALSE(trashTool(QStringLiteral("trash-list"), home.home()).contains(tree + u'\n'));
}

// Many items of one name take the next free names batch after batch; a name freed between batches (an
// item restored) is found again, and a name taken in files/ or info/ alone, a dangling link included, is skipped.
TEST(TrashRecycler, RepeatedNamesTakeTheFirstFreeNameAcrossBatches)
{
    TempHome home;
    ASSERT_TRUE(Trash::ensureUserTrash(home.home()));
    const QString files = Trash::userTrashFolder(home.home());
    const QString info = Trash::userTrashInfoFolder(home.home());
    home.writeFile(QStringLiteral(".local/share/Trash/files/r.log"), "old");
    home.writeFile(QStringLiteral(".local/share/Trash/files/r.log.2"), "old");
    home.writeFile(QStringLiteral(".local/share/Trash/info/r.log.2.trashinfo"), "[Trash Info]\n");
    home.writeFile(QStringLiteral(".local/share/Trash/info/r.log.3.trashinfo"), "[Trash Info]\n");
    ASSERT_EQ(::symlink("nowhere", QFile::encodeName(files + "/r.log.9").constData()), 0);

    TrashRecycler recycler(home.home());
    int made = 0;
    const auto batch = [&](int count) {
        QList<TrashRecycler::Item> items;
        for (int i = 0; i < count; ++i)
            items.append(listed(home.writeFile(QStringLiteral("d%1/r.log").arg(made++), "new")));
        QStringList names;
        for (const auto& outcome : recycleAll(recycler, items)) {
            EXPECT_TRUE(outcome.has_value()) << outcome.error().text.toStdString();
            names.append(outcome ? outcome->mid(files.size() + 1) : QString());
        }
        return names;
    };
    EXPECT_EQ(batch(3), QStringList({"r.log.4", "r.log.5", "r.log.6"}));
    EXPECT_EQ(batch(2), QStringList({"r.log.7", "r.log.8"}));
    // Folder times come from a coarse clock: the restore must fall in a later tick than the last move.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(QFile::remove(files + "/r.log.2"));
    ASSERT_TRUE(QFile::remove(info + "/r.log.2.trashinfo"));
    EXPECT_EQ(batch(2), QStringList({"r.log.2", "r.log.10"}));
    for (const char* name : {"r.log.2", "r.log.4", "r.log.8", "r.log.10"})
        EXPECT_TRUE(exists(info + u'/' + name + ".trashinfo")) << name;
    EXPECT_FALSE(exists(info + "/r.log.9.trashinfo"));
}

// A record in info/ whose item never came (the mover was killed between writing it and the move) goes once the
// same item is moved in, so trash tools do not show it twice; a record a mover is still writing, or one of
// another item, stays.
TEST(TrashRecycler, TheItemsOwnRecordFromAStoppedMoveGoesWithItsMove)
{
    struct Case {
        const char* what;
        bool ofThisItem;  // else of another item
        bool empty;       // the mover was killed before it wrote it
        bool held;        // a mover is at work on it
        bool goes;
    } cases[] = {
        {"its own record", true, false, false, true},
        {"an empty record", true, true, false, true},
        {"an empty record a mover holds", true, true, true, false},
        {"another item's record", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        ASSERT_TRUE(Trash::ensureUserTrash(home.home()));
        const QString info = Trash::userTrashInfoFolder(home.home());
        const QString item = home.writeFile(QStringLiteral("clips/clip.mov"), "c");
        const QString record = home.writeFile(
            QStringLiteral(".local/share/Trash/info/clip.mov.trashinfo"),
            c.empty ? QByteArray()
                    : Trash::infoRecord(c.ofThisItem ? item : home.path(QStringLiteral("other/clip.mov")),
                                        QDateTime::currentDateTime().addSecs(-60)));
        const int mover = ::open(QFile::encodeName(record).constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(mover, 0);
        if (c.held) {
            ASSERT_EQ(::flock(mover, LOCK_EX | LOCK_NB), 0);
        }

        TrashRecycler recycler(home.home());
        const auto outcome = recycler.recycle(listed(item));
        ::close(mover);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().text.toStdString();
        EXPECT_EQ(*outcome, Trash::userTrashFolder(home.home()) + QStringLiteral("/clip.mov.2"));
        EXPECT_EQ(exists(record), !c.goes);
        EXPECT_TRUE(exists(info + QStringLiteral("/clip.mov.2.trashinfo")));
        if (!c.empty) {
            EXPECT_EQ(test::trashListedOriginals(home.home()).count(item), c.ofThisItem && !c.goes ? 2 : 1);
        }
    }
}

// What must stay where it is, with no record left behind.
TEST(TrashRecycler, RefusesWithoutMovingOrRecording)
{
    TempHome home;
    ASSERT_TRUE(Trash::ensureUserTrash(home.home()));
    const QString files = Trash::userTrashFolder(home.home());
    const QString info = Trash::userTrashInfoFolder(home.home());
    home.writeFile(QStringLiteral(".local/share/Trash/files/old"), "o");

    const QString replaced = home.writeFile(QStringLiteral("replaced"), "1");
    const auto replacedItem = listed(replaced);
    // The new file exists before the old one goes, so it cannot reuse its inode.
    const QString newer = home.writeFile(QStringLiteral("newer"), "2");
    ASSERT_EQ(::rename(QFile::encodeName(newer).constData(), QFile::encodeName(replaced).constData()), 0);

    const QString gone = home.writeFile(QStringLiteral("gone"), "1");
    const auto goneItem = listed(gone);
    QFile::remove(gone);

    // A folder on the way swapped for a link: the parent is opened without following it.
    const QString inSwapped = home.writeFile(QStringLiteral("swapped/f"), "f");
    const auto swappedItem = listed(inSwapped);
    QDir(home.path(QStringLiteral("swapped"))).removeRecursively();
    home.writeFile(QStringLiteral("elsewhere/f"), "f");
    ASSERT_EQ(::symlink(QFile::encodeName(home.path(QStringLiteral("elsewhere"))).constData(),
                        QFile::encodeName(home.path(QStringLiteral("swapped"))).constData()),
              0);

    struct Case {
        const char* what;
        TrashRecycler::Item item;
        RecycleError error;  // none to check when its text is empty
    };
    const QString trashItself = QStringLiteral("The Trash folder itself cannot be moved to the Trash");
    const std::vector<Case> cases = {
        {"replaced after listing", replacedItem, RecycleError::changed()},
        {"deleted after listing", goneItem, RecycleError::changed()},
        {"parent swapped for a link", swappedItem, RecycleError::changed()},
        {"the files folder", listed(files), trashItself},
        {"the info folder", listed(info), trashItself},
        {"the Trash", listed(home.path(QStringLiteral(".local/share/Trash"))), trashItself},
        {"a folder holding it", listed(home.path(QStringLiteral(".local"))), trashItself},
        {"already in the Trash", listed(files + "/old"), QStringLiteral("The item is in the Trash already")},
        {"relative path", {QStringLiteral("rel/x"), {}}, QString()},
    };
    TrashRecycler recycler(home.home());
    for (const Case& c : cases) {
        const auto outcome = recycler.recycle(c.item);
        ASSERT_FALSE(outcome.has_value()) << c.what;
        if (!c.error.text.isEmpty()) {
            EXPECT_EQ(outcome.error(), c.error) << c.what;
        }
    }
    EXPECT_EQ(entries(files), QStringList({"old"}));
    EXPECT_TRUE(entries(info).isEmpty());
    EXPECT_TRUE(exists(replaced));
    EXPECT_TRUE(exists(home.path(QStringLiteral("elsewhere/f"))));
    EXPECT_TRUE(exists(home.path(QStringLiteral(".local/share/Trash/info"))));
}

// A file something is mounted over stays, with what is mounted on it, and the files beside it still go.
TEST(TrashRecycler, AFileWithAMountOverItStays)
{
    if (!test::isRoot())
        GTEST_SKIP() << "bind mounts need root";
    TempHome home;
    ASSERT_TRUE(Trash::ensureUserTrash(home.home()));
    const QString covered = home.writeFile(QStringLiteral("logs/covered.log"), "under");
    const QString over = home.writeFile(QStringLiteral("elsewhere/over.log"), "over");
    const QString beside = home.writeFile(QStringLiteral("logs/beside.log"), "beside");
    test::TestMounts mounts;
    if (!mounts.bind(over, covered))
        GTEST_SKIP() << "bind mount: " << std::strerror(errno);

    TrashRecycler recycler(home.home());
    const auto refused = recycler.recycle(listed(covered));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), RecycleError::mountPoint());
    EXPECT_TRUE(recycler.recycle(listed(beside)).has_value());
    EXPECT_EQ(entries(Trash::userTrashFolder(home.home())), QStringList{"beside.log"});
    EXPECT_EQ(test::contentOf(covered), "over");
    EXPECT_EQ(test::contentOf(over), "over");
}

// A folder is mounted below a folder the safety walk has passed, just before the move: the folder goes back to
// its place with what is mounted in it, no mount is left below the Trash, and the mounted files are untouched.
TEST(TrashRecycler, AMountMadeAfterTheWalkSendsTheFolderBack)
{
    if (!test::isRoot())
        GTEST_SKIP() << "bind mounts need root";
    TempHome home;
    ASSERT_TRUE(Trash::ensureUserTrash(home.home()));
    const QString documents = home.writeFile(QStringLiteral("Documents/letter.txt"), "dear");
    const QString files = Trash::userTrashFolder(home.home());
    const QString info = Trash::userTrashInfoFolder(home.home());
    for (int round = 0; round < 20; ++round) {
        const QString cache = QStringLiteral("cache%1/v6").arg(round);
        for (int d = 0; d < 5; ++d) {
            home.writeFile(cache + QStringLiteral("/d%1/f").arg(d), "cached");
            ASSERT_TRUE(QDir().mkpath(home.path(cache + QStringLiteral("/d%1/m").arg(d))));
        }
        const QString folder = home.path(cache);
        // The last folder the walk meets as well as the first.
        const QString target = folder + QStringLiteral("/d%1/m").arg(round % 5);
        test::TestMounts mounts;
        bool mounted = false;
        TrashRecycler recycler(home.home());
        recycler.setBeforeMove([&](const QString&) { mounted = mounts.bind(home.path("Documents"), target); });
        const auto outcome = recycler.recycle(listed(folder));
        ASSERT_TRUE(mounted) << std::strerror(errno);
        for (const QString& entry : entries(files))
            mounts.undoAt(files + u'/' + entry + target.mid(folder.size()));

        ASSERT_FALSE(outcome.has_value()) << "round " << round;
        EXPECT_EQ(outcome.error().code, RecycleError::Code::holdsMount);
        EXPECT_EQ(outcome.error().where, target);
        EXPECT_EQ(outcome.error().text, QStringLiteral("Another disk or folder is mounted at %1").arg(target));
        EXPECT_EQ(test::contentOf(target + QStringLiteral("/letter.txt")), "dear");
        EXPECT_TRUE(entries(files).isEmpty()) << "round " << round;
        EXPECT_TRUE(entries(info).isEmpty()) << "round " << round;
        QFile table(QStringLiteral("/proc/self/mountinfo"));
        ASSERT_TRUE(table.open(QIODevice::ReadOnly));
        EXPECT_FALSE(table.readAll().contains(QFile::encodeName(files))) << "round " << round;
    }
    EXPECT_EQ(test::contentOf(documents), "dear");
}

// Items on another file system go to that mount's own Trash, chosen as the freedesktop rules say.
TEST(TrashRecycler, OtherMountsUseTheirTopDirectoryTrash)
{
    QString why;
    auto disk = LoopDisk::create(sized(16LL << 20), &why);
    if (!disk)
        GTEST_SKIP() << why.toStdString();
    TempHome home;
    const QString top = disk->mountPoint();
    const QString uid = QString::number(::geteuid());
    const auto write = [](const QString& path) {
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
        f.write("v");
    };
    TrashRecycler recycler(home.home());

    // No .Trash: the per-user folder at the top.
    write(top + "/one");
    auto moved = recycler.recycle(listed(top + "/one"));
    ASSERT_TRUE(moved.has_value()) << moved.error().text.toStdString();
    EXPECT_EQ(*moved, top + "/.Trash-" + uid + "/files/one");
    QFile record(top + "/.Trash-" + uid + "/info/one.trashinfo");
    ASSERT_TRUE(record.open(QIODevice::ReadOnly));
    EXPECT_TRUE(record.readAll().startsWith("[Trash Info]\nPath=one\nDeletionDate=")) << "relative to the top";
    EXPECT_TRUE(entries(Trash::userTrashFolder(home.home())).isEmpty());

    // A .Trash without the sticky bit is not trusted; a link named .Trash neither.
    ASSERT_TRUE(QDir().mkdir(top + "/.Trash"));
    ::chmod(QFile::encodeName(top + "/.Trash").constData(), 0777);
    write(top + "/two");
    moved = recycler.recycle(listed(top + "/two"));
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(*moved, top + "/.Trash-" + uid + "/files/two");

    // A sticky .Trash takes the user's folder below it.
    ::chmod(QFile::encodeName(top + "/.Trash").constData(), 01777);
    write(top + "/three");
    moved = recycler.recycle(listed(top + "/three"));
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(*moved, top + "/.Trash/" + uid + "/files/three");
    EXPECT_TRUE(exists(top + "/.Trash/" + uid + "/info/three.trashinfo"));

    const QString listing = trashTool(QStringLiteral("trash-list"), home.home());
    for (const char* name : {"/one", "/two", "/three"})
        EXPECT_TRUE(listing.contains(top + QLatin1String(name))) << name << "\n" << listing.toStdString();
}

// A full file system takes no record, so nothing is moved.
TEST(TrashRecycler, FullDiskMovesNothingWithoutARecord)
{
    QString why;
    auto disk = LoopDisk::create(sized(8LL << 20), &why);
    if (!disk)
        GTEST_SKIP() << why.toStdString();
    TempHome home;
    const QString top = disk->mountPoint();
    TrashRecycler recycler(home.home());
    // Make the Trash folders while there is room, then fill the disk.
    {
        QFile f(top + "/first");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(recycler.recycle(listed(top + "/first")).has_value());
    QList<TrashRecycler::Item> items;
    for (int i = 0; i < 5; ++i) {
        QFile f(top + "/keep" + QString::number(i));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        items.append(listed(f.fileName()));
    }
    disk->fillUp();
    const QString info = top + "/.Trash-" + QString::number(::geteuid()) + "/info";
    const auto outcomes = recycleAll(recycler, items);
    for (int i = 0; i < items.size(); ++i) {
        EXPECT_FALSE(outcomes[i].has_value()) << i;
        EXPECT_TRUE(exists(items[i].path));
    }
    EXPECT_EQ(entries(info).join(u' '), QStringLiteral("first.trashinfo"));
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// A folder of selected files is swapped back and forth for a link to a folder outside the fixture while they
// are recycled: nothing outside moves, and every selected file ends at its path or in the Trash with its record.
TEST(TrashRecycler, AFolderSwappedForALinkDuringTheMoveTakesNothingFromOutside)
{
    TempHome home;
    QTemporaryDir outside;
    // Alone, and in one batch, where the folder held for the item before serves the next while it is still there.
    for (int round = 0; round < 40; ++round) {
        const bool batched = round % 2 == 1;
        const QString selected = home.path(QStringLiteral("sel%1").arg(round));
        const QString aside = selected + QStringLiteral(".real");
        QList<TrashRecycler::Item> items;
        for (int i = 0; i < 20; ++i) {
            const QString name = QStringLiteral("f%1").arg(i);
            items << listed(home.writeFile(QStringLiteral("sel%1/").arg(round) + name, "mine"));
            QFile theirs(outside.filePath(name));
            ASSERT_TRUE(theirs.open(QIODevice::WriteOnly));
            theirs.write("theirs");
        }
        std::atomic<bool> stop = false;
        std::thread racer([&] {
            const QByteArray sel = QFile::encodeName(selected), real = QFile::encodeName(aside);
            const QByteArray target = QFile::encodeName(outside.path());
            while (!stop) {
                if (::rename(sel.constData(), real.constData()) == 0) {
                    (void)::symlink(target.constData(), sel.constData());
                    std::this_thread::yield();
                    ::unlink(sel.constData());
                    ::rename(real.constData(), sel.constData());
                }
                std::this_thread::yield();
            }
        });
        TrashRecycler recycler(home.home());
        if (batched)
            (void)recycleAll(recycler, items);
        else
            for (const auto& item : items)
                (void)recycler.recycle(item);
        stop = true;
        racer.join();

        for (int i = 0; i < 20; ++i) {
            const QString name = QStringLiteral("f%1").arg(i);
            QFile theirs(outside.filePath(name));
            ASSERT_TRUE(theirs.open(QIODevice::ReadOnly)) << name.toStdString();
            EXPECT_EQ(theirs.readAll(), "theirs");
        }
        const QString files = Trash::userTrashFolder(home.home());
        const QString info = Trash::userTrashInfoFolder(home.home());
        for (const auto& item : items) {
            const QString name = QFileInfo(item.path).fileName();
            const bool atPath = exists(item.path);
            bool inTrash = false;
            for (const QString& entry : entries(files)) {
                struct stat st {};
                if (::lstat(QFile::encodeName(files + u'/' + entry).constData(), &st) == 0 &&
                    std::uint64_t(st.st_ino) == item.identity.inode) {
                    inTrash = true;
                    EXPECT_TRUE(exists(info + u'/' + entry + ".trashinfo")) << entry.toStdString();
                }
            }
            EXPECT_TRUE(atPath != inTrash) << name.toStdString() << " round " << round;
        }
    }
    // Nothing but the selected files went into the Trash.
    for (const QString& entry : entries(Trash::userTrashFolder(home.home()))) {
        QFile f(Trash::userTrashFolder(home.home()) + u'/' + entry);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), "mine") << entry.toStdString();
    }
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

QString describe(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// ext4 hands a freed inode number to the next file at once: a file deleted and written anew, or a folder
// swapped for a link, under the number the listing saw, is not the listed item, and stays.
TEST(TrashRecycler, AReusedInodeNumberIsNotTheListedItem)
{
    QString why;
    auto disk = LoopDisk::create(sized(16LL << 20), &why);
    if (!disk)
        GTEST_SKIP() << why.toStdString();
    TempHome home;
    const QString top = disk->mountPoint() + "/data";
    const QString documents = QFileInfo(test::writeFileAt(top + "/Documents/letter.txt", "mine")).absolutePath();
    const QString file = test::writeFileAt(top + "/cache/blob", "scanned");
    const QString folder = QFileInfo(test::writeFileAt(top + "/cache/folder/inner", "scanned")).absolutePath();
    const auto fileItem = listed(file);
    const auto folderItem = listed(folder);
    // The file system's clock moves on between a listing and the move the user asks for.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(QFile::remove(file));
    test::writeFileAt(file, "written anew");
    ASSERT_TRUE(QDir(folder).removeRecursively());
    ASSERT_EQ(::symlink(QFile::encodeName(documents).constData(), QFile::encodeName(folder).constData()), 0);
    ASSERT_EQ(test::inodeOf(file), fileItem.identity.inode) << "the new file did not take the freed inode number";
    ASSERT_EQ(test::inodeOf(folder), folderItem.identity.inode) << "the link did not take the freed inode number";

    TrashRecycler recycler(home.home());
    const auto outcomes = recycleAll(recycler, {fileItem, folderItem});
    ASSERT_EQ(outcomes.size(), 2);
    for (const auto& outcome : outcomes) {
        ASSERT_FALSE(outcome.has_value()) << outcome->toStdString();
        EXPECT_EQ(outcome.error(), RecycleError::changed());
    }
    EXPECT_EQ(test::contentOf(file), "written anew");
    EXPECT_EQ(QFileInfo(folder).symLinkTarget(), documents);
    EXPECT_TRUE(exists(documents + "/letter.txt"));
    EXPECT_TRUE(entries(disk->mountPoint() + "/.Trash-" + QString::number(::geteuid()) + "/files").isEmpty());
}

// Where the user's own Trash is, as trash-cli reads it: XDG_DATA_HOME when set, else ~/.local/share, links
// that stay inside the home followed. What goes wrong on the way is said as it is, and nothing is moved.
TEST(TrashRecycler, TheUsersTrashIsWhereTheDesktopLooks)
{
    struct Case {
        const char* what;
        std::function<void(TempHome&, const QString& outside)> arrange;
        QString dataHome;  // relative to the home, or absolute below `outside`; empty: not set
        QString error;     // empty: moved, and trash-cli lists and restores it
    };
    const std::vector<Case> cases = {
        {"XDG_DATA_HOME inside the home", {}, QStringLiteral("data"), {}},
        {"XDG_DATA_HOME elsewhere", {}, QStringLiteral("/elsewhere/share"), {}},
        {"~/.local a link inside the home",
         [](TempHome& home, const QString&) {
             QDir().mkpath(home.path(QStringLiteral("dotfiles/local")));
             ASSERT_EQ(::symlink("dotfiles/local", QFile::encodeName(home.path(QStringLiteral(".local"))).constData()),
                       0);
         },
         {},
         {}},
        {"~/.local a link out of the home",
         [](TempHome& home, const QString& outside) {
             ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(),
                                 QFile::encodeName(home.path(QStringLiteral(".local"))).constData()),
                       0);
         },
         {},
         describe(ELOOP)},
        {"a file where ~/.local/share belongs",
         [](TempHome& home, const QString&) { home.writeFile(QStringLiteral(".local/share"), "not a folder"); },
         {},
         describe(ENOTDIR)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        QTemporaryDir outside;
        if (c.arrange)
            c.arrange(home, outside.path());
        QString dataHome;
        if (c.dataHome.startsWith(u'/'))
            dataHome = outside.path() + c.dataHome;
        else if (!c.dataHome.isEmpty())
            dataHome = home.path(c.dataHome);
        if (dataHome.isEmpty())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome));
        const QString doc = home.writeFile(QStringLiteral("docs/report.txt"), "report");

        TrashRecycler recycler(home.home());
        const auto moved = recycler.recycle(listed(doc));
        if (!c.error.isEmpty()) {
            const QString base = Trash::userTrashBase(home.home());
            // A link out of the home is named as what is wrong with the Trash, not as a raw errno text.
            EXPECT_EQ(moved ? RecycleError() : moved.error(), c.error == describe(ELOOP)
                                                                  ? RecycleError::trashOutsideHome(base)
                                                                  : RecycleError::trashUnusable(base, c.error));
            EXPECT_TRUE(exists(doc));
            EXPECT_TRUE(entries(outside.path()).isEmpty());
            continue;
        }
        EXPECT_TRUE(moved.has_value()) << moved.error().text.toStdString();
        if (!moved)
            continue;
        const QString files = Trash::userTrashFolder(home.home());
        if (!dataHome.isEmpty()) {
            EXPECT_EQ(files, dataHome + "/Trash/files");
        }
        EXPECT_EQ(*moved, files + "/report.txt");
        EXPECT_TRUE(QFileInfo(files + "/report.txt").isFile());
        EXPECT_EQ(test::trashListedOriginals(home.home(), dataHome), QStringList{doc});
        trashTool(QStringLiteral("trash-restore"), home.home(), {home.path(QStringLiteral("docs"))}, "0\n", home.home(),
                  dataHome);
        EXPECT_EQ(test::contentOf(doc), "report");
        EXPECT_TRUE(test::trashListedOriginals(home.home(), dataHome).isEmpty());
    }
}

// With the user's Trash on a mount of its own, an item goes to its own mount's top-directory Trash rather
// than failing; a mount point is refused before any Trash is opened, so none is made inside it.
TEST(TrashRecycler, MountsDecideTheTrashAndAMountPointStays)
{
    QString why;
    auto homeDisk = LoopDisk::create(sized(16LL << 20), &why);
    auto trashDisk = homeDisk ? LoopDisk::create(sized(16LL << 20), &why) : nullptr;
    auto stick = trashDisk ? LoopDisk::create(sized(16LL << 20), &why) : nullptr;
    if (!stick)
        GTEST_SKIP() << why.toStdString();
    TempHome env;
    const QString home = homeDisk->mountPoint() + "/home";
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home + "/.local/share"));
    ASSERT_TRUE(trashDisk->unmount());
    ASSERT_TRUE(trashDisk->mountAgain(home + "/.local/share/Trash"));
    ASSERT_TRUE(stick->unmount());
    ASSERT_TRUE(stick->mountAgain(home + "/media/stick"));
    test::writeFileAt(home + "/media/stick/photo.jpg", "photo");
    const QString doc = test::writeFileAt(home + "/docs/report.txt", "report");
    const QString uid = QString::number(::geteuid());

    TrashRecycler recycler(home);
    const auto mountPoint = recycler.recycle(listed(home + "/media/stick"));
    ASSERT_FALSE(mountPoint.has_value());
    EXPECT_EQ(mountPoint.error(), RecycleError::mountPoint());
    EXPECT_EQ(entries(home + "/media/stick"), QStringList({"lost+found", "photo.jpg"}));

    const auto moved = recycler.recycle(listed(doc));
    ASSERT_TRUE(moved.has_value()) << moved.error().text.toStdString();
    EXPECT_EQ(*moved, homeDisk->mountPoint() + "/.Trash-" + uid + "/files/report.txt");
    EXPECT_EQ(entries(home + "/.local/share/Trash"), QStringList{"lost+found"});
    EXPECT_EQ(test::trashListedOriginals(home), QStringList{doc});
    trashTool(QStringLiteral("trash-restore"), home, {home + "/docs"}, "0\n", home);
    EXPECT_EQ(test::contentOf(doc), "report");
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// A record this program's mover wrote before it was killed, its item never moved in, goes the next time the
// Trash is opened, by a move or by Empty Trash, whatever its age; one a mover still holds stays, and so does
// another program's until it is a minute old.
TEST(TrashRecycler, RecordsOfKilledMoversGoWhenTheTrashIsNextOpened)
{
    struct Case {
        const char* what;
        bool ours;  // written by this program's mover
        bool held;  // the mover is still at work on it
        bool goes;
    } cases[] = {
        {"a killed mover's record", true, false, true},
        {"a record a mover is at work on", true, true, false},
        {"another program's fresh record", false, false, false},
    };
    for (const bool byEmptyTrash : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (byEmptyTrash ? ", Empty Trash" : ", a move"));
            TempHome home;
            ASSERT_TRUE(Trash::ensureUserTrash(home.home()));
            const QString gone = home.path(QStringLiteral("clips/gone.mov"));
            const QString record =
                home.writeFile(QStringLiteral(".local/share/Trash/info/gone.mov.trashinfo"),
                               Trash::infoRecord(gone, QDateTime::currentDateTime()) +
                                   (c.ours ? QByteArray(Trash::moverRecordLine) + '\n' : QByteArray()));
            const int mover = ::open(QFile::encodeName(record).constData(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(mover, 0);
            if (c.held) {
                ASSERT_EQ(::flock(mover, LOCK_EX | LOCK_NB), 0);
            }
            EXPECT_EQ(test::trashListedOriginals(home.home()).count(gone), 1);

            if (byEmptyTrash) {
                Trash::removeOrphanRecords(Trash::userTrashFolder(home.home()));
            } else {
                TrashRecycler recycler(home.home());
                const auto outcome = recycler.recycle(listed(home.writeFile(QStringLiteral("other.txt"), "o")));
                ASSERT_TRUE(outcome.has_value()) << outcome.error().text.toStdString();
            }
            ::close(mover);
            EXPECT_EQ(QFile::exists(record), !c.goes);
            EXPECT_EQ(test::trashListedOriginals(home.home()).count(gone), c.goes ? 0 : 1);
        }
}

// Moves the files given after its home in one batch and is killed at its fifth move, its record already
// written.
TEST_CHILD(recycleUntilKilled)
{
    TrashRecycler recycler(args.at(0));
    std::atomic<int> moves = 0;
    recycler.setBeforeMove([&](const QString&) {
        if (++moves == 5)
            ::raise(SIGKILL);
    });
    QList<TrashRecycler::Item> items;
    for (const QString& path : args.mid(1))
        items << test::listed(path);
    (void)test::recycleAll(recycler, items);
    return "not killed";
}

// A batch killed between a record and its move leaves that record without its item. The next recycler removes
// it at its first move, also when that move goes nowhere near the Trash (the item changed since it was
// listed), and only it: another trasher's record whose item is still to come stays, and trash-list lists
// exactly what files/ holds.
TEST(TrashRecycler, RecordsAKilledBatchLeftGoAtTheNextStart)
{
    for (const bool nextMoves : {true, false}) {
        SCOPED_TRACE(nextMoves ? "the next start moves an item in" : "the next start's item stays");
        TempHome home;
        ASSERT_TRUE(Trash::ensureUserTrash(home.home()));
        QStringList args{home.home()};
        for (int i = 0; i < 40; ++i)
            args << home.writeFile(QStringLiteral("logs/f%1.log").arg(i), "x");
        const QString files = Trash::userTrashFolder(home.home());
        const QString info = Trash::userTrashInfoFolder(home.home());
        const auto withoutItem = [&] {
            QStringList orphans;
            for (const QString& record : entries(info))
                if (!exists(files + u'/' + record.chopped(int(qstrlen(".trashinfo")))))
                    orphans << record;
            return orphans;
        };

        auto child = test::TestChild::start("recycleUntilKilled", args);
        ASSERT_TRUE(child);
        const auto result = child->finish();
        ASSERT_EQ(result.signal, SIGKILL) << result.output;
        ASSERT_FALSE(withoutItem().isEmpty()) << "the kill came before any record";
        test::writeFileAt(info + "/theirs.log.trashinfo",
                          "[Trash Info]\nPath=/elsewhere/theirs.log\nDeletionDate=2024-01-01T00:00:00\n");

        TrashRecycler next(home.home());
        const QString later = home.writeFile(QStringLiteral("logs/later.log"), "x");
        TrashRecycler::Item item = listed(later);
        if (!nextMoves)
            item.identity = listed(home.writeFile(QStringLiteral("logs/other.log"), "x")).identity;
        EXPECT_EQ(next.recycle(item).has_value(), nextMoves);
        EXPECT_EQ(withoutItem(), QStringList{"theirs.log.trashinfo"});
        for (const QString& path : args.mid(1))
            EXPECT_NE(exists(path), exists(files + u'/' + QFileInfo(path).fileName())) << path.toStdString();
        QFile::remove(info + "/theirs.log.trashinfo");
        QStringList moved;
        if (nextMoves)
            moved << later;
        for (const QString& path : args.mid(1))
            if (!exists(path))
                moved << path;
        moved.sort();
        EXPECT_EQ(test::trashListedOriginals(home.home()), moved);
    }
}

}  // namespace
}  // namespace tarnwick

#include "CleanupFixture.h"
#include "platform/fs/Trash.h"
#include "scan/SizeAccountant.h"
#include "support/FileFixtures.h"
#include "support/LoopDisk.h"
#include "support/ScratchMounts.h"
#include "support/TrashCli.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// The bytes in use on the file system of `path`, once all that was written or freed is on the disk.
qint64 usedBytes(const QString& path)
{
    EXPECT_TRUE(writeOutFileSystem(path));
    struct statvfs st {};
    EXPECT_EQ(::statvfs(QFile::encodeName(path).constData(), &st), 0);
    return qint64(st.f_blocks - st.f_bfree) * qint64(st.f_frsize);
}

QString uid()
{
    return QString::number(::geteuid());
}

// A record of a trashed item, dated two hours back, as a trasher that stopped half-way leaves one.
void writeOldRecord(const QString& record, const QString& original)
{
    writeFileAt(record, "[Trash Info]\nPath=" + QFile::encodeName(original) + "\nDeletionDate=2024-01-01T10:00:00\n");
    const timespec old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    ::utimensat(AT_FDCWD, QFile::encodeName(record).constData(), old, 0);
}

RuleAction trashAction(const QString& id, const RulePath& path)
{
    RuleAction made = action(id, {path}, false, std::nullopt, ActionType::file);
    made.cleanHiddenFile = true;
    return made;
}

// The Trash item as the baseline has it: the user's own Trash, and the Trashes of the mounted volumes.
RuleItem trashItem(bool withVolumes = true)
{
    QList<RuleAction> actions = {trashAction("system.trash.user", homePath("~/.local/share/Trash/files", 1))};
    RulePath volumes;
    volumes.type = PathKind::special;
    volumes.specialKind = QStringLiteral("MountedVolumeTrash");
    volumes.level = 1;
    if (withVolumes)
        actions << trashAction("system.trash.volumes", volumes);
    return item("system.trash", actions, false);
}

class EmptyTrashEverywhereTest : public CleanupFixture {
public:
    std::unique_ptr<CleanupStore> realStore(bool withVolumes, const QStringList& mountRoots)
    {
        RuleItem logs = item("logs", {action("logs.a")});
        logs.detect = DetectRule{std::nullopt, std::nullopt, std::nullopt, 0};
        CleanupRuleSet rules = CleanupRuleSet::empty();
        rules.categories = {category("c", 0, {logs}), category("sys", 1, {trashItem(withVolumes)})};
        CleanupStore::Dependencies d = dependencies(rules);
        d.fdaGranted = true;
        d.helperReady = false;
        d.services.mounts = mountsBelow(mountRoots);
        return build(std::move(d));
    }

    ScanEngine::MatchedFile listed(const QString& path)
    {
        ScanEngine::MatchedFile file;
        file.path = path;
        file.url = QUrl::fromLocalFile(path);
        // The scan's figure for it.
        file.sizeBytes = file.reclaimableBytes = SizeAccountant::measure(path).allocatedBytes;
        file.fileIdentity = fileIdentityOfPath(path).value();
        return file;
    }

    void cleanOnly(CleanupStore& store, const QStringList& paths)
    {
        ScanEngine::ActionResult result;
        result.id = QStringLiteral("logs.a");
        result.itemId = QStringLiteral("logs");
        for (const QString& path : paths)
            result.matches << listed(path);
        edit(store, [&](CleanupState& next) {
            next.results = {result};
            next.checked = {"logs.a"};
            next.phase = CleanupStore::Phase::results;
        });
        store.clean(true);
        ASSERT_TRUE(waitFor([&] { return store.state().phase != CleanupStore::Phase::cleaning; }));
        ASSERT_EQ(store.state().phase, CleanupStore::Phase::done);
    }

    void emptyTrash(CleanupStore& store)
    {
        store.emptyTrash();
        ASSERT_TRUE(waitFor([&] { return !store.state().emptyingTrash; }));
    }
};

}  // namespace

// ~/.cache on a disk of its own whose administrator made a sticky .Trash, and a tmpfs that already holds a Trash
// of the user's with an older item, a record without its item and an item without its record. The clean puts
// each file into the Trash of its own mount; Empty Trash then empties every one of them, reports what each
// gave, and leaves trash-list with nothing.
TEST_F(EmptyTrashEverywhereTest, emptiesEveryTrashOfTheUsersInBothForms)
{
    QString why;
    auto cacheDisk = LoopDisk::create(&why);
    auto ram = cacheDisk ? TmpfsMount::create(&why) : nullptr;
    if (!ram)
        GTEST_SKIP() << why.toStdString();
    ASSERT_TRUE(cacheDisk->unmount());
    ASSERT_TRUE(cacheDisk->mountAgain(home.path(QStringLiteral(".cache"))));
    const QString cache = home.path(QStringLiteral(".cache"));
    ASSERT_TRUE(QDir().mkdir(cache + "/.Trash"));
    ::chmod(QFile::encodeName(cache + "/.Trash").constData(), 01777);
    const QString ramTrash = ram->mountPoint() + "/.Trash-" + uid();
    writeFileAt(ramTrash + "/files/old.bin", QByteArray(5000, 'o'));
    writeOldRecord(ramTrash + "/info/old.bin.trashinfo", ram->mountPoint() + "/old.bin");
    writeOldRecord(ramTrash + "/info/ghost.trashinfo", ram->mountPoint() + "/ghost");
    writeFileAt(ramTrash + "/files/norecord", "n");

    auto store = realStore(true, {home.root(), ram->mountPoint()});
    const QString log = home.writeFile(QStringLiteral("logs/a.log"), QByteArray(3000, 'a'));
    const QString blob = home.writeFile(QStringLiteral(".cache/app/blob"), QByteArray(7000, 'b'));
    const QString scratch = writeFileAt(ram->mountPoint() + "/scratch/tmp.bin", QByteArray(9000, 't'));
    cleanOnly(*store, {log, blob, scratch});
    EXPECT_EQ(store->state().lastClean.cleanedCount, 3);
    EXPECT_TRUE(store->state().lastClean.cleanFailures.isEmpty());
    const QString homeFiles = Trash::userTrashFolder(home.home());
    const QString cacheFiles = cache + "/.Trash/" + uid() + "/files";
    const QString ramFiles = ramTrash + "/files";
    QStringList wentTo;
    for (const auto& moved : store->state().lastClean.movedToTrash)
        wentTo << moved.path;
    EXPECT_EQ(wentTo, QStringList({homeFiles + "/a.log", cacheFiles + "/blob", ramFiles + "/tmp.bin"}));
    const QString listed = trashTool(QStringLiteral("trash-list"), home.home());
    for (const QString& original : {log, blob, scratch, ram->mountPoint() + "/old.bin"})
        EXPECT_TRUE(listed.contains(u' ' + original + u'\n')) << original.toStdString() << "\n" << listed.toStdString();

    emptyTrash(*store);
    for (const QString& files : {homeFiles, cacheFiles, ramFiles}) {
        EXPECT_TRUE(entriesOf(files).isEmpty()) << files.toStdString();
        EXPECT_TRUE(entriesOf(QFileInfo(files).path() + "/info").isEmpty()) << files.toStdString();
    }
    const QMap<QString, qint64> byTrash = store->state().trashEmptiedBytesByTrash;
    EXPECT_EQ(byTrash.keys(), (QStringList{cacheFiles, homeFiles, ramFiles}));
    qint64 sum = 0;
    for (const qint64 bytes : byTrash) {
        EXPECT_GT(bytes, 0);
        sum += bytes;
    }
    EXPECT_EQ(sum, store->state().trashEmptiedBytes);
    EXPECT_TRUE(store->state().lastClean.cleanFailures.isEmpty());
    const QString after = trashTool(QStringLiteral("trash-list"), home.home());
    for (const QString& original : {log, blob, scratch, ram->mountPoint() + "/old.bin", ram->mountPoint() + "/ghost"})
        EXPECT_FALSE(after.contains(original)) << original.toStdString() << "\n" << after.toStdString();
}

// A cache on a disk of its own holds files of its own, one name of a file whose other name lies outside it, a file
// with both its names inside, a file with a name in each of two selected items, and a sparse file: the clean's
// figure and the emptying's are what the disk got back, to the block.
TEST_F(EmptyTrashEverywhereTest, theEmptiedFigureIsWhatTheDiskGotBack)
{
    QString why;
    auto disk = LoopDisk::create(&why);
    if (!disk)
        GTEST_SKIP() << why.toStdString();
    ASSERT_TRUE(disk->unmount());
    ASSERT_TRUE(disk->mountAgain(home.path(QStringLiteral(".cache"))));
    const QString cache = home.path(QStringLiteral(".cache"));
    QByteArray noise(1 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 7919) ^ (i >> 9));
    const QString pip = cache + "/pip";
    writeFileAt(pip + "/own.bin", noise + noise);
    const QString kept = writeFileAt(cache + "/kept/keep.bin", noise);
    ASSERT_EQ(::link(QFile::encodeName(kept).constData(), QFile::encodeName(pip + "/linked.bin").constData()), 0);
    writeFileAt(pip + "/twice/a.bin", noise.left(300000));
    ASSERT_EQ(::link(QFile::encodeName(pip + "/twice/a.bin").constData(),
                     QFile::encodeName(pip + "/twice/b.bin").constData()),
              0);
    {
        QFile sparse(pip + "/sparse.bin");
        ASSERT_TRUE(sparse.open(QIODevice::WriteOnly));
        for (const qint64 at : {0LL, 256LL << 20, 512LL << 20, (1LL << 30) - 100000})
            ASSERT_TRUE(sparse.seek(at) && sparse.write(noise.left(100000)) == 100000);
    }

    // Two names of one file in two selected items.
    writeFileAt(pip + "/across.bin", noise.left(200000));
    const QString other = cache + "/other";
    QDir().mkpath(other);
    ASSERT_EQ(
        ::link(QFile::encodeName(pip + "/across.bin").constData(), QFile::encodeName(other + "/c.bin").constData()), 0);

    auto store = realStore(true, {home.root(), cache});
    cleanOnly(*store, {pip, other});
    ASSERT_EQ(store->state().lastClean.cleanedCount, 2);
    const qint64 moved = store->state().lastClean.movedToTrashBytes;
    // The records the clean wrote go with the emptying too; the clean's figure is the items'.
    qint64 records = 0;
    const QString info = cache + "/.Trash-" + uid() + "/info";
    for (const QString& name : entriesOf(info)) {
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(info + u'/' + name).constData(), &st), 0);
        records += qint64(st.st_blocks) * 512;
    }
    const qint64 before = usedBytes(cache);
    emptyTrash(*store);
    const qint64 after = usedBytes(cache);
    EXPECT_TRUE(store->state().lastClean.cleanFailures.isEmpty());
    EXPECT_EQ(store->state().trashEmptiedBytes, before - after);
    EXPECT_EQ(moved + records, before - after);
    EXPECT_EQ(contentOf(kept), noise);
    EXPECT_TRUE(entriesOf(cache + "/.Trash-" + uid() + "/files").isEmpty());
}

// ~/.local/share, and then ~/.local/share/Trash alone, is a link to a folder elsewhere in the home (a dotfiles
// repository). Empty Trash deletes what was there before and what the clean moved, each once, without failures.
TEST_F(EmptyTrashEverywhereTest, aTrashReachedThroughALinkInTheHomeEmpties)
{
    for (const QString& linked : {QStringLiteral(".local/share"), QStringLiteral(".local/share/Trash")}) {
        SCOPED_TRACE(linked.toStdString());
        const QString at = home.path(linked);
        const QString real = home.path(QStringLiteral("dotfiles/") + linked.section(u'/', -1));
        if (QFileInfo(at).isSymLink()) {
            // The round before linked the folder above: it becomes a real one again.
            ASSERT_TRUE(QFile::remove(at));
            ASSERT_EQ(
                ::rename(QFile::encodeName(home.path("dotfiles/share")).constData(), QFile::encodeName(at).constData()),
                0);
        }
        QDir().mkpath(at);
        QDir().mkpath(QFileInfo(real).path());
        ASSERT_EQ(::rename(QFile::encodeName(at).constData(), QFile::encodeName(real).constData()), 0);
        ASSERT_EQ(::symlink(QFile::encodeName(real).constData(), QFile::encodeName(at).constData()), 0);
        const QString files = Trash::userTrashFolder(home.home());
        const QString info = Trash::userTrashInfoFolder(home.home());
        writeFileAt(files + "/old.txt", "old");
        writeOldRecord(info + "/old.txt.trashinfo", home.path("old.txt"));

        auto store = realStore(false, {home.root()});
        const QString http = home.writeFile(QStringLiteral(".cache/pip/http/a"), "h");
        const QString wheels = home.writeFile(QStringLiteral(".cache/pip/wheels/b"), "w");
        cleanOnly(*store, {QFileInfo(http).path(), QFileInfo(wheels).path()});
        ASSERT_EQ(store->state().lastClean.cleanedCount, 2);
        ASSERT_EQ(entriesOf(files), (QStringList{"http", "old.txt", "wheels"}));

        emptyTrash(*store);
        EXPECT_TRUE(store->state().lastClean.cleanFailures.isEmpty())
            << store->state().lastClean.cleanFailures.values().join(u'|').toStdString();
        EXPECT_TRUE(entriesOf(files).isEmpty());
        EXPECT_TRUE(entriesOf(info).isEmpty());
        // The two the clean moved and the one before it, each once.
        EXPECT_EQ(store->state().lastClean.cleanedCount, 2 + 3);
        EXPECT_EQ(trashListedOriginals(home.home()), QStringList());
    }
}

// A rule set whose Trash item knows only the user's own Trash still empties what the clean put on another
// mount; what was there before stays, and an item the user restored meanwhile is neither touched nor a failure.
TEST_F(EmptyTrashEverywhereTest, emptiesWhatTheCleanMovedWhereverItWent)
{
    QString why;
    auto disk = LoopDisk::create(&why);
    if (!disk)
        GTEST_SKIP() << why.toStdString();
    const QString top = disk->mountPoint();
    const QString files = top + "/.Trash-" + uid() + "/files";
    writeFileAt(files + "/before", "not this clean's");
    auto store = realStore(false, {home.root(), top});
    const QString a = writeFileAt(top + "/data/a", "a");
    const QString restored = writeFileAt(top + "/data/restored", "r");
    const QString mine = home.writeFile(QStringLiteral("logs/mine"), "m");
    cleanOnly(*store, {a, restored, mine});
    ASSERT_EQ(store->state().lastClean.cleanedCount, 3);
    ASSERT_EQ(::rename(QFile::encodeName(files + "/restored").constData(), QFile::encodeName(restored).constData()), 0);

    emptyTrash(*store);
    EXPECT_EQ(entriesOf(files), QStringList{"before"});
    EXPECT_TRUE(entriesOf(Trash::userTrashFolder(home.home())).isEmpty());
    EXPECT_EQ(contentOf(restored), "r");
    EXPECT_TRUE(store->state().lastClean.cleanFailures.isEmpty());
    EXPECT_EQ(store->state().trashEmptiedBytesByTrash.keys(),
              (QStringList{Trash::userTrashFolder(home.home()), files}));
}

// The whole ~/.cache on a FUSE file system (bindfs), whose rename has no RENAME_NOREPLACE: files and folders
// of it all go into its own Trash rather than failing with "Invalid argument", and Empty Trash empties it.
TEST_F(EmptyTrashEverywhereTest, aFuseCacheCleansAndEmpties)
{
    QString why;
    auto fuse = BindfsMount::create(&why, home.path(QStringLiteral(".cache")));
    if (!fuse)
        GTEST_SKIP() << why.toStdString();
    auto store = realStore(true, {home.root()});
    QStringList selected;
    for (int i = 0; i < 4; ++i) {
        selected << writeFileAt(fuse->mountPoint() + QStringLiteral("/app%1/entry.bin").arg(i), "e");
        selected << QFileInfo(writeFileAt(fuse->mountPoint() + QStringLiteral("/tree%1/deep/f").arg(i), "f")).path();
    }
    cleanOnly(*store, selected);
    EXPECT_EQ(store->state().lastClean.cleanedCount, 8);
    EXPECT_TRUE(store->state().lastClean.cleanFailures.isEmpty())
        << QStringList(store->state().lastClean.cleanFailures.values()).join(u'\n').toStdString();
    const QString files = fuse->mountPoint() + "/.Trash-" + uid() + "/files";
    EXPECT_EQ(entriesOf(files).size(), 8);
    const QString listed = trashTool(QStringLiteral("trash-list"), home.home());
    for (const QString& original : selected)
        EXPECT_TRUE(listed.contains(u' ' + original + u'\n')) << original.toStdString() << "\n" << listed.toStdString();

    emptyTrash(*store);
    EXPECT_TRUE(entriesOf(files).isEmpty())
        << entriesOf(files).join(u' ').toStdString() << "\n"
        << QStringList(store->state().lastClean.cleanFailures.values()).join(u'\n').toStdString();
    const QString info = QFileInfo(files).path() + "/info";
    // trash-list of a test beside this one reads every mounted volume's records, this one's too: a record it
    // holds open when it is removed stays, under the FUSE library's ".fuse_hidden" name, until it lets go.
    QStringList records = entriesOf(info);
    records.removeIf([](const QString& name) { return name.startsWith(QLatin1String(".fuse_hidden")); });
    EXPECT_TRUE(records.isEmpty()) << [&] {
        QString left;
        for (const QString& name : records) {
            QFile record(info + u'/' + name);
            left +=
                name + u' ' + QString::number(QFileInfo(record).size()) + u' ' +
                QString::fromUtf8(record.open(QIODevice::ReadOnly) ? record.read(300) : QByteArray("(unreadable)")) +
                u'\n';
        }
        return left.toStdString();
    }();
    EXPECT_EQ(store->state().trashEmptiedBytesByTrash.keys(), QStringList{files});
}

// A stick of each format a user plugs in: a clean puts its files into the stick's own Trash, whose records name
// them below the stick's root, so with the stick mounted at another folder trash-list shows them at their new
// place and trash-restore puts one back there; Empty Trash then empties the rest.
class EmptyTrashOnStickTest : public EmptyTrashEverywhereTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(EmptyTrashOnStickTest, aStickTrashedAtOneMountPointListsRestoresAndEmptiesAtAnother)
{
    QString why;
    LoopDisk::Options options;
    options.fileSystem = QString::fromLatin1(GetParam());
    // As a desktop mounts a stick: its folders the user's alone (the mounting user is this test's).
    options.mountOptions = QStringLiteral("umask=077");
    auto disk = LoopDisk::create(options, &why);
    if (!disk)
        GTEST_SKIP() << why.toStdString();
    const QString first = disk->mountPoint();
    const QString second = QFileInfo(first).path() + QStringLiteral("/again");
    const QStringList names = {QStringLiteral("junk/file1.log"), QStringLiteral("junk/file2.log")};
    QStringList selected;
    for (const QString& name : names)
        selected << writeFileAt(first + u'/' + name, name.toUtf8());
    auto store = realStore(true, {home.root(), QFileInfo(first).path()});
    cleanOnly(*store, selected);
    EXPECT_EQ(store->state().lastClean.cleanedCount, 2);
    EXPECT_TRUE(store->state().lastClean.cleanFailures.isEmpty())
        << QStringList(store->state().lastClean.cleanFailures.values()).join(u'\n').toStdString();
    const QString trash = "/.Trash-" + uid();
    EXPECT_TRUE(
        contentOf(first + trash + "/info/file1.log.trashinfo").startsWith("[Trash Info]\nPath=junk/file1.log\n"));

    ASSERT_TRUE(disk->unmount());
    ASSERT_TRUE(disk->mountAgain(second));
    const QString listed = trashTool(QStringLiteral("trash-list"), home.home());
    for (const QString& name : names)
        EXPECT_TRUE(listed.contains(u' ' + second + u'/' + name + u'\n'))
            << listed.toStdString() << "on the disk: info/ "
            << entriesOf(second + trash + "/info").join(u' ').toStdString() << ", files/ "
            << entriesOf(second + trash + "/files").join(u' ').toStdString();
    trashTool(QStringLiteral("trash-restore"), home.home(), {second + "/junk/file1.log"}, "0\n", second);
    EXPECT_EQ(contentOf(second + "/junk/file1.log"), "junk/file1.log");

    emptyTrash(*store);
    EXPECT_TRUE(entriesOf(second + trash + "/files").isEmpty());
    EXPECT_TRUE(entriesOf(second + trash + "/info").isEmpty());
    EXPECT_EQ(contentOf(second + "/junk/file1.log"), "junk/file1.log");
    EXPECT_FALSE(trashTool(QStringLiteral("trash-list"), home.home()).contains(second));
}

INSTANTIATE_TEST_SUITE_P(Formats, EmptyTrashOnStickTest, ::testing::Values("exfat", "ntfs", "vfat"));

// A stick mounted so that every user may write to every folder on it (exFAT's and NTFS's FUSE drivers without
// umask=): its Trash would be anyone's to change, so nothing goes there; each file stays with its text and the
// cause is said once.
TEST_F(EmptyTrashEverywhereTest, aStickEveryoneCanWriteToKeepsItsFiles)
{
    QString why;
    LoopDisk::Options options;
    options.fileSystem = QStringLiteral("exfat");
    auto disk = LoopDisk::create(options, &why);
    if (!disk)
        GTEST_SKIP() << why.toStdString();
    const QString top = disk->mountPoint();
    ASSERT_TRUE(QDir().mkpath(top + "/junk"));
    if ((QFileInfo(top + "/junk").permissions() & QFileDevice::WriteOther) == 0)
        GTEST_SKIP() << "this driver keeps modes; the case needs one that gives every folder its mount's";
    const QStringList selected = {writeFileAt(top + "/junk/a.log", "a"), writeFileAt(top + "/junk/b.log", "b")};
    auto store = realStore(true, {home.root(), QFileInfo(top).path()});
    cleanOnly(*store, selected);
    const auto& clean = store->state().lastClean;
    EXPECT_EQ(clean.cleanedCount, 0);
    QStringList failed = clean.cleanFailures.keys();
    failed.sort();
    EXPECT_EQ(failed, selected);
    EXPECT_EQ(clean.trashProblems.size(), 1) << clean.trashProblems.join(u'\n').toStdString();
    for (const QString& path : selected)
        EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
}

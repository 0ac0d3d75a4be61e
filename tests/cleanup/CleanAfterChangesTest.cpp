#include "CleanupFixture.h"
#include "cleanup/executor/CleanExecutor.h"
#include "platform/fs/FileIdentity.h"
#include "platform/fs/Trash.h"
#include "scan/ScanPaths.h"
#include "support/FileFixtures.h"
#include "support/LoopDisk.h"
#include "support/TestMounts.h"
#include "support/TrashCli.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

bool exists(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// HOME and the XDG folders of another home, for the object's life.
class HomeAt {
public:
    explicit HomeAt(const QString& home, const QString& dataHome = {})
    {
        set("HOME", home);
        set("XDG_DATA_HOME", dataHome.isEmpty() ? home + QStringLiteral("/.local/share") : dataHome);
        set("XDG_CACHE_HOME", home + QStringLiteral("/.cache"));
        set("XDG_CONFIG_HOME", home + QStringLiteral("/.config"));
    }
    ~HomeAt()
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                qputenv(name.constData(), *value);
            else
                qunsetenv(name.constData());
        }
    }

private:
    void set(const char* name, const QString& value)
    {
        saved_[name] = qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
        qputenv(name, QFile::encodeName(value));
    }
    std::map<QByteArray, std::optional<QByteArray>> saved_;
};

// The store as the app builds it over a home: the real scan, the real executor and the freedesktop Trash.
class CleanAfterChangesTest : public CleanupFixture {
public:
    std::unique_ptr<CleanupStore> storeOver(const QString& homeFolder, QList<RuleItem> items)
    {
        CleanupRuleSet rules = CleanupRuleSet::empty();
        rules.categories = {category("c", 0, std::move(items))};
        CleanupStore::Dependencies d = dependencies(rules);
        d.scanHandler = &CleanupStore::defaultScanHandler;
        d.fdaGranted = true;
        d.helperReady = false;
        d.services.homeFolder = [homeFolder] { return homeFolder; };
        d.services.helperClient = nullptr;
        return build(std::move(d));
    }

    // Scans, selects every action that matched and cleans.
    void scanAndCleanAfter(CleanupStore& store, const std::function<void()>& meanwhile)
    {
        store.startScan();
        ASSERT_TRUE(waitFor([&] { return store.state().phase == CleanupStore::Phase::results; }));
        QSet<QString> all;
        for (const auto& result : store.state().results)
            if (!result.matches.isEmpty())
                all.insert(result.id);
        edit(store, [&](CleanupState& next) { next.checked = all; });
        meanwhile();
        if (::testing::Test::HasFatalFailure())
            return;
        store.clean(true);
        ASSERT_TRUE(waitFor([&] { return store.state().phase != CleanupStore::Phase::cleaning; }));
    }

    QString text(const char* key) const { return languages->localized(QString::fromLatin1(key)); }

    static RuleItem folderItem(const QString& id, const QString& folder)
    {
        return item(id, {action(id + QStringLiteral(".all"), {homePath(folder, 1)})});
    }
};

}  // namespace

// ext4 hands a freed inode number to the next file at once. A cache file deleted and written anew, and a
// cache folder swapped for a link to the user's documents, both under the numbers the scan saw, stay where
// they are and are reported; only the untouched file reaches the Trash.
TEST_F(CleanAfterChangesTest, filesMadeAnewUnderTheScannedInodeNumbersStay)
{
    QString why;
    auto disk = LoopDisk::create(&why);
    if (!disk)
        GTEST_SKIP() << why.toStdString();
    const QString root = disk->mountPoint() + QStringLiteral("/home");
    HomeAt at(root);
    const QString documents = QFileInfo(writeFileAt(root + "/Documents/letter.txt", "mine")).absolutePath();
    const QString kept = writeFileAt(root + "/.cache/app/kept.bin", "kept");
    const QString remade = writeFileAt(root + "/.cache/app/remade.bin", "scanned");
    const QString folder = QFileInfo(writeFileAt(root + "/.cache/app/folder/inner", "scanned")).absolutePath();
    auto store = storeOver(root, {folderItem("app", "~/.cache/app")});

    scanAndCleanAfter(*store, [&] {
        ASSERT_EQ(store->state().results.value(0).matches.size(), 3);
        const std::uint64_t remadeInode = inodeOf(remade), folderInode = inodeOf(folder);
        // The file system's clock moves on between a scan and the clean the user confirms.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_TRUE(QFile::remove(remade));
        writeFileAt(remade, "written anew");
        ASSERT_TRUE(QDir(folder).removeRecursively());
        ASSERT_EQ(::symlink(QFile::encodeName(documents).constData(), QFile::encodeName(folder).constData()), 0);
        ASSERT_EQ(inodeOf(remade), remadeInode) << "the new file did not take the freed inode number";
        ASSERT_EQ(inodeOf(folder), folderInode) << "the link did not take the freed inode number";
    });

    const QString changed = text("clean.error.fileChanged");
    EXPECT_EQ(store->state().lastClean.cleanFailures, (QHash<QString, QString>{{remade, changed}, {folder, changed}}));
    EXPECT_EQ(store->state().lastClean.cleanedCount, 1);
    EXPECT_EQ(store->state().lastClean.cleanOutcome(), CleanupStore::CleanOutcome::partial);
    EXPECT_EQ(contentOf(remade), "written anew");
    EXPECT_EQ(QFileInfo(folder).symLinkTarget(), documents);
    EXPECT_EQ(contentOf(documents + "/letter.txt"), "mine");
    EXPECT_EQ(trashListedOriginals(root), QStringList{kept});
}

// A selected match whose folder moved away after the scan no longer belongs to an item that applies; it
// ends as a failure with its reason rather than leaving the clean unmentioned.
TEST_F(CleanAfterChangesTest, aMatchWhoseFolderMovedAwayIsReportedNotDropped)
{
    const QString a = home.writeFile(QStringLiteral("one/a.log"), "a");
    const QString b = home.writeFile(QStringLiteral("two/b.log"), "b");
    const QString c = home.writeFile(QStringLiteral("three/c.log"), "c");
    auto store = storeOver(home.home(),
                           {folderItem("one", "~/one"), folderItem("two", "~/two"), folderItem("three", "~/three")});

    scanAndCleanAfter(*store, [&] {
        ASSERT_EQ(store->state().checked.size(), 3);
        ASSERT_TRUE(QDir().rename(home.path(QStringLiteral("three")), home.path(QStringLiteral("three.moved"))));
    });

    EXPECT_EQ(store->state().lastClean.cleanedCount, 2);
    EXPECT_EQ(store->state().lastClean.cleanFailures, (QHash<QString, QString>{{c, text("clean.error.fileChanged")}}));
    EXPECT_EQ(store->state().lastClean.cleanOutcome(), CleanupStore::CleanOutcome::partial);
    EXPECT_EQ(logLines(QStringLiteral("clean")).value(0).section(u' ', 0, 1), "clean.completed count=2");
    EXPECT_TRUE(logLines(QStringLiteral("clean")).value(0).endsWith(" failures=1"));
    EXPECT_EQ(trashListedOriginals(home.home()), QStringList({a, b}));
    EXPECT_TRUE(exists(home.path(QStringLiteral("three.moved/c.log"))));
}

// With XDG_DATA_HOME set, cleaned files go to the Trash it names, where trash-cli and the file managers
// look; they come back from there, and emptying the Trash empties that one.
TEST_F(CleanAfterChangesTest, theTrashFollowsXdgDataHome)
{
    const QString dataHome = home.path(QStringLiteral("data"));
    HomeAt at(home.home(), dataHome);
    const QString a = home.writeFile(QStringLiteral("logs/a.log"), "a");
    const QString b = home.writeFile(QStringLiteral("logs/b.log"), "b");
    auto store =
        storeOver(home.home(),
                  {folderItem("logs", "~/logs"),
                   item("system.trash", {action("system.trash.user", {homePath("~/.local/share/Trash/files", 1)})})});

    scanAndCleanAfter(*store, [] {});

    EXPECT_EQ(store->state().lastClean.cleanedCount, 2);
    EXPECT_TRUE(store->state().lastClean.cleanFailures.isEmpty());
    EXPECT_EQ(store->trashFolder(), dataHome + "/Trash/files");
    EXPECT_EQ(trashListedOriginals(home.home(), dataHome), QStringList({a, b}));
    EXPECT_FALSE(exists(home.path(QStringLiteral(".local/share/Trash"))));
    trashTool(QStringLiteral("trash-restore"), home.home(), {a}, "0\n", home.home(), dataHome);
    EXPECT_EQ(contentOf(a), "a");
    EXPECT_EQ(trashListedOriginals(home.home(), dataHome), QStringList{b});

    store->emptyTrash();
    ASSERT_TRUE(waitFor([&] { return !store->state().emptyingTrash; }));
    EXPECT_EQ(store->state().lastClean.cleanedCount, 3);
    EXPECT_TRUE(trashListedOriginals(home.home(), dataHome).isEmpty());
    EXPECT_TRUE(entries(dataHome + "/Trash/files").isEmpty());
    EXPECT_TRUE(entries(dataHome + "/Trash/info").isEmpty());
}

// A selected folder where a disk is mounted is refused with its own text; nothing is made inside the
// mounted disk and nothing of it goes anywhere.
TEST_F(CleanAfterChangesTest, aMountPointIsRefusedAndLeftAsItWas)
{
    QString why;
    auto disk = LoopDisk::create(&why);
    if (!disk)
        GTEST_SKIP() << why.toStdString();
    const QString stick = home.path(QStringLiteral("media/stick"));
    ASSERT_TRUE(disk->unmount());
    ASSERT_TRUE(disk->mountAgain(stick));
    writeFileAt(stick + "/photo.jpg", "photo");
    const QString other = home.writeFile(QStringLiteral("media/notes.txt"), "notes");
    auto store = storeOver(home.home(), {folderItem("media", "~/media")});

    scanAndCleanAfter(*store, [&] { ASSERT_EQ(store->state().results.value(0).matches.size(), 2); });

    EXPECT_EQ(store->state().lastClean.cleanFailures,
              (QHash<QString, QString>{{stick, text("clean.error.mountPoint")}}));
    EXPECT_EQ(entries(stick), QStringList({"lost+found", "photo.jpg"}));
    EXPECT_EQ(trashListedOriginals(home.home()), QStringList{other});
}

// A cache folder where the user's documents are bound, and one where a FUSE file system is mounted: the scan
// counts neither the documents nor the mounted files, the clean leaves both folders where they are with
// their own text and takes the rest, and emptying the Trash with another tool afterwards leaves the mounted
// files whole.
TEST_F(CleanAfterChangesTest, aCacheHoldingAMountIsNotCountedAndStays)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounts need root";
    const QString documents = home.path(QStringLiteral("Documents"));
    writeFileAt(documents + "/thesis.odt", QByteArray(3'000'000, 't'));
    writeFileAt(documents + "/notes.txt", "notes");
    const QString photos = home.path(QStringLiteral("Photos"));
    for (int i = 0; i < 4; ++i)
        writeFileAt(photos + QStringLiteral("/%1.jpg").arg(i), QByteArray(100'000, 'p'));
    home.writeFile(QStringLiteral(".cache/yarn/v6/pkg/index.js"), QByteArray(10'000, 'y'));
    const QString v6 = home.path(QStringLiteral(".cache/yarn/v6"));
    home.writeFile(QStringLiteral(".cache/pip/http/wheel"), QByteArray(5'000, 'w'));
    const QString http = home.path(QStringLiteral(".cache/pip/http"));
    const QString thumb = home.writeFile(QStringLiteral(".cache/thumbs/t.png"), "thumb");
    QDir().mkpath(v6 + "/bound");
    QDir().mkpath(http + "/fuse");
    TestMounts mounts;
    if (!mounts.bind(documents, v6 + "/bound"))
        GTEST_SKIP() << "bind mount: " << std::strerror(errno);
    const bool fuse = mounts.bindfs(photos, http + "/fuse");
    auto store = storeOver(home.home(), {folderItem("yarn", "~/.cache/yarn"), folderItem("pip", "~/.cache/pip"),
                                         folderItem("thumbs", "~/.cache/thumbs")});

    scanAndCleanAfter(*store, [&] {
        QHash<QString, qint64> sizes;
        for (const auto& result : store->state().results)
            for (const auto& match : result.matches)
                sizes.insert(match.path, match.sizeBytes);
        ASSERT_TRUE(sizes.contains(v6));
        EXPECT_LT(sizes.value(v6), 100'000) << "the bound documents are not the cache's";
        if (fuse) {
            EXPECT_LT(sizes.value(http), 40'000) << "the mounted files are not the cache's";
        }
    });

    QHash<QString, QString> refused{{v6, text("clean.error.mountInside")}};
    if (fuse)
        refused.insert(http, text("clean.error.mountInside"));
    EXPECT_EQ(store->state().lastClean.cleanFailures, refused);
    EXPECT_EQ(trashListedOriginals(home.home()), fuse ? QStringList{thumb} : QStringList({http, thumb}));
    EXPECT_TRUE(exists(v6 + "/pkg/index.js"));
    ASSERT_TRUE(emptyTrashAsOwnUser(home.home()));
    EXPECT_TRUE(trashListedOriginals(home.home()).isEmpty());
    EXPECT_EQ(entries(documents), QStringList({"notes.txt", "thesis.odt"}));
    EXPECT_EQ(contentOf(documents + "/thesis.odt").size(), 3'000'000);
    EXPECT_EQ(entries(photos), QStringList({"0.jpg", "1.jpg", "2.jpg", "3.jpg"}));
    if (!fuse)
        GTEST_SKIP() << "bindfs is not available: the FUSE case was not run";
}

// A folder holding a bind mount of the same file system stays where it is with its own text while the
// others go; one that already sits in the Trash holding a mount (another tool put it there) is not deleted
// either, and says why in words instead of "Invalid cross-device link".
TEST(CleanAcrossMounts, aFolderHoldingABindMountIsNeitherTrashedNorDeleted)
{
    TempHome home;
    QTemporaryDir outside;
    const QString theirs = writeFileAt(outside.filePath(QStringLiteral("theirs.txt")), "theirs");
    const QString project = home.path(QStringLiteral("project"));
    writeFileAt(project + "/mine.txt", "mine");
    const QString loose = home.writeFile(QStringLiteral("loose.txt"), "loose");
    QDir().mkpath(project + "/shared");
    const QString trash = Trash::userTrashFolder(home.home());
    TestMounts mounts;
    if (!mounts.bind(outside.path(), project + "/shared"))
        GTEST_SKIP() << "bind mount: " << std::strerror(errno);
    mounts.undoAt(trash + "/project/shared");
    ASSERT_EQ(fileIdentityOfPath(theirs)->device, fileIdentityOfPath(project)->device);

    CleanExecutor::Dependencies deps;
    deps.home = home.home();
    deps.localize = [](const QString& key) { return key; };
    CleanExecutor executor(deps);
    const auto listed = [](const QString& path) {
        CleanExecutor::File file;
        file.path = path;
        file.url = QUrl::fromLocalFile(path);
        file.fileIdentity = ScanPaths::fileIdentity(path);
        return file;
    };
    const CleanResult moved =
        executor.clean({listed(project), listed(loose)}, trash, &CleanExecutor::permanentlyRemoveItem);
    EXPECT_EQ(moved.cleanedCount, 1);
    EXPECT_EQ(moved.failures, (QMap<QString, QString>{{project, "clean.error.mountInside"}}));
    EXPECT_EQ(contentOf(project + "/mine.txt"), "mine");
    EXPECT_EQ(contentOf(project + "/shared/theirs.txt"), "theirs");
    EXPECT_EQ(trashListedOriginals(home.home()), QStringList{loose});

    ASSERT_EQ(::rename(QFile::encodeName(project).constData(), QFile::encodeName(trash + "/project").constData()), 0);
    writeFileAt(Trash::userTrashInfoFolder(home.home()) + "/project.trashinfo",
                "[Trash Info]\nPath=" + QFile::encodeName(project) + "\nDeletionDate=2024-01-01T00:00:00\n");
    const CleanResult emptied =
        executor.clean({listed(trash + "/project")}, trash, &CleanExecutor::permanentlyRemoveItem);
    EXPECT_EQ(emptied.cleanedCount, 0);
    EXPECT_EQ(emptied.failures, (QMap<QString, QString>{{trash + "/project", "clean.error.mountInside"}}));
    EXPECT_EQ(contentOf(theirs), "theirs");
    EXPECT_EQ(contentOf(trash + "/project/mine.txt"), "mine");
    EXPECT_TRUE(exists(Trash::userTrashInfoFolder(home.home()) + "/project.trashinfo"));
}

// ~/.cache kept on another disk through a link is found and cleaned there; a ~/.config linked to a folder
// anyone may write to is not followed, and the results name it with the items it kept from being scanned.
TEST_F(CleanAfterChangesTest, aLinkedCacheFolderIsFollowedOrNamed)
{
    const QString disk = home.root() + QStringLiteral("/disk");
    const QString cached = writeFileAt(disk + "/cache/yarn/v6/index.js", "yarn");
    writeFileAt(disk + "/open/app/settings.ini", "settings");
    ::chmod(QFile::encodeName(disk + "/open").constData(), 0777);
    ASSERT_TRUE(QFile::link(disk + "/cache", home.path(QStringLiteral(".cache"))));
    ASSERT_TRUE(QFile::link(disk + "/open", home.path(QStringLiteral(".config"))));
    writeFileAt(scratch.filePath(QStringLiteral("i18n/en.json")), R"json({"results.scanSkipped.folder": "%@ (for %@)"})json");
    languages = std::make_unique<LanguageStore>(
        LanguageStore::Configuration{scratch.filePath(QStringLiteral("i18n")), standard.get(), &platform});
    auto store = storeOver(home.home(), {folderItem("yarn", "~/.cache/yarn"), folderItem("app", "~/.config/app")});

    scanAndCleanAfter(*store, [&] {
        EXPECT_EQ(store->state().scanSkippedTitles, QStringList{"~/.config (for app.title)"});
    });

    EXPECT_TRUE(store->state().lastClean.cleanFailures.isEmpty());
    EXPECT_EQ(store->state().lastClean.cleanedCount, 1);
    EXPECT_FALSE(exists(QFileInfo(cached).absolutePath()));
    EXPECT_EQ(contentOf(disk + "/open/app/settings.ini"), "settings");
}

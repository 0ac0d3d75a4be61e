/*
 * Drives RelocationStore from outside: a test prepares a home, installed apps and a ledger file,
 * calls the store, waits with settle and reads its state, its records and the ledger. StoreHome
 * supplies replaceable dependencies on a temporary home; StoreOnDisk adds a loop-mounted disk,
 * declared external, on which the real engine moves data. Loads and moves finish later, so rows
 * are read after settle, while record changes made by refreshHealth are visible at once. Rows
 * found by rowOf point into the store's state and have to be looked up again after a reload.
 */
#include "relocation/RelocationStore.h"

#include "core/LanguageStore.h"

#include "platform/data/Format.h"
#include "platform/fs/Bookmark.h"
#include "platform/home/Defaults.h"
#include "platform/system/FolderUsers.h"
#include "apps/DesktopEntryIndex.h"
#include "apps/FlatpakInstallations.h"
#include "platform/gui/Launcher.h"
#include "relocation/RelocationEngineFixtures.h"
#include "scan/SizeAccountant.h"
#include "support/FlatpakLayout.h"
#include "support/TempHome.h"

#include <cerrno>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>
#include <QThreadPool>
#include <QTimeZone>

#include <QDirIterator>

#include <map>
#include <set>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

namespace tarnwick::test {
namespace {

using Status = RelocationStore::AppRow::Status;
using State = RelocationRecord::State;

// Writes only an Info.plist with an identifier, which is enough for the inventory to count the app
// as installed. No program is put into the bundle.
void writeBundle(const QString& applications, const QString& name, const QString& bundleID)
{
    writeFile(applications + u'/' + name + QStringLiteral(".app/Contents/Info.plist"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
              "<string>" +
                  bundleID.toUtf8() + "</string></dict></plist>\n");
}

// The target lies on a volume that is not mounted, so a health check finds the disk missing. For
// "qq" the target ends in "qq/data" and the relative path is the same without the volume folder.
// Tests that need a reachable copy get their record from a migration instead.
RelocationRecord recordFor(const QString& appID, const QString& source, const QDateTime& created,
                           State state = State::pendingVerification)
{
    RelocationRecord r;
    r.appID = appID;
    r.bundleIDs = {QStringLiteral("com.example.") + appID};
    r.sourcePath = source;
    r.targetPath = QStringLiteral("/nonexistent-volume/Hollisk 数据迁移/") + appID + QStringLiteral("/data");
    r.targetRelativePath = QStringLiteral("Hollisk 数据迁移/") + appID + QStringLiteral("/data");
    r.volumeUUID = QStringLiteral("00000000-0000-4000-8000-00000000dead");
    r.volumeName = QStringLiteral("Gone");
    r.createdAt = created;
    r.state = state;
    return r;
}

// Gives a pointer into the store's own list, or null when the app has no row. A reload builds the
// rows anew, so a pointer from before must not be used after it.
const RelocationStore::AppRow* rowOf(const RelocationStore& store, const char* id)
{
    for (const auto& row : store.state().appRows)
        if (row.rule.id == QLatin1String(id))
            return &row;
    return nullptr;
}

// The dependencies point back at members of this fixture, so a store has to be a local of the test
// and go before the fixture does.
class StoreHome : public ::testing::Test {
protected:
    RelocationStore::Dependencies context()
    {
        RelocationStore::Dependencies c;
        c.defaults = &defaults_;
        c.ledgerPath = ledgerPath();
        c.home = home_.home();
        // Looks at this one folder, so apps installed on the machine running the tests add no
        // rows.
        c.installedApps = std::make_shared<FileSystemInstalledApps>(QStringList{applications_});
        // Reads now_ at the time of each call instead of storing its value, so the store's clock
        // follows the member and otherwise stands still.
        c.now = [this] { return now_; };
        // Nothing uses the data folders here. The system's look reads the open files of every process of the
        // account, which on a loaded machine took longer than a move is waited for.
        c.environment.folderUsers = std::make_shared<FakeFolderUsers>();
        return c;
    }
    QString ledgerPath() const { return home_.root() + QStringLiteral("/data/relocation-ledger.json"); }
    TempHome home_;
    MemoryDefaults defaults_;
    // Initialised through home_, so home_ has to stay declared above it.
    QString applications_ = home_.makeDir(QStringLiteral("Applications"));
    QDateTime now_ = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
};

TEST_F(StoreHome, RowsForInstalledOrRecordedAppsAndInstalledBrowsers)
{
    writeBundle(applications_, QStringLiteral("QQ"), QStringLiteral("com.tencent.qq"));
    writeBundle(applications_, QStringLiteral("Firefox"), QStringLiteral("org.mozilla.firefox"));
    const QString qqData =
        home_.writeFile(QStringLiteral("Library/Containers/com.tencent.qq/Data/Library/Application Support/QQ/msg.db"),
                        QByteArray(512, 'q'));
    // WeChat is gone from the machine but its relocation is still on record.
    const QString wechatSource =
        home_.path(QStringLiteral("Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files"));
    // Written before the store exists. The record alone must bring up a row for an app that has no
    // bundle in the applications folder.
    ASSERT_TRUE(RelocationLedger(ledgerPath()).save({recordFor(QStringLiteral("wechat"), wechatSource, now_)}));

    RelocationStore store(context());
    store.load(true);
    // load only begins the work, so the loading flag is checked before settle lets the result
    // arrive.
    EXPECT_TRUE(store.state().isLoading);
    ASSERT_TRUE(settle([&] { return store.state().hasLoaded; }));
    EXPECT_FALSE(store.state().isLoading);

    ASSERT_EQ(store.state().appRows.size(), 2u);
    EXPECT_EQ(store.state().appRows[0].rule.id, QStringLiteral("wechat"));
    EXPECT_EQ(store.state().appRows[1].rule.id, QStringLiteral("qq"));
    const auto& wechat = store.state().appRows[0];
    EXPECT_FALSE(wechat.installed);
    ASSERT_TRUE(wechat.health);
    // Shown where its data is, though that disk is not connected.
    EXPECT_EQ(wechat.dataURL, wechat.record->targetPath);
    // The record's UUID belongs to no mounted volume, and the store reports this as a missing disk
    // rather than a broken link.
    EXPECT_EQ(wechat.health->kind, RelocationHealth::Kind::volumeMissing);
    EXPECT_EQ(wechat.status(), Status::needsRepair);
    const auto& qq = store.state().appRows[1];
    EXPECT_TRUE(qq.installed);
    // The row names the folder that holds the database file, not the file.
    EXPECT_EQ(qq.dataURL, QFileInfo(qqData).absolutePath());
    EXPECT_GT(qq.sizeBytes, 0);
    EXPECT_FALSE(qq.record);
    EXPECT_FALSE(qq.health);
    EXPECT_EQ(qq.status(), Status::migratable);

    // Firefox is installed but has no profile: it still gets its row, with nothing read.
    ASSERT_EQ(store.state().browserRows.size(), 1u);
    EXPECT_EQ(store.state().browserRows[0].rule.id, QStringLiteral("firefox"));
    EXPECT_EQ(store.state().browserRows[0].status.source, BrowserDownloadStatus::Source::unknown);
}

// The inventory the app uses, over a Linux desktop's own sources: Telegram unpacked into the home, whose launcher
// entry it names after where its program lies, and QQ as a Flatpak of the user's installation.
TEST_F(StoreHome, LinuxAppsOfTheRealInventoryAreListedWithTheirDataFoldersAndSizes)
{
    // The literal is split because a hex escape takes as many hex digits as follow: in one piece
    // the E of "ELF" would become part of the number after \x.
    const QString program = home_.writeFile(QStringLiteral("Telegram/Telegram"), "\x7f"
                                                                                 "ELF");
    // Without the execute bit this file would not be a program that a launcher entry can start.
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString launchers = home_.path(QStringLiteral(".local/share/applications"));
    home_.writeFile(
        QStringLiteral(".local/share/applications/org.telegram.desktop._079631405c1c99733e2ba2f803a1fde5.desktop"),
        "[Desktop Entry]\nType=Application\nName=Telegram Desktop\nExec=" + QFile::encodeName(program) +
            " -- %u\nIcon=telegram\nStartupWMClass=TelegramDesktop\n");
    // 70000 bytes here and 90000 for the other app both lie above the bound of 60000 checked at
    // the end, so an empty or wrong folder would be noticed.
    home_.writeFile(QStringLiteral(".local/share/TelegramDesktop/tdata/key_datas"), QByteArray(70000, 't'));
    const QString telegramData = home_.path(QStringLiteral(".local/share/TelegramDesktop"));

    const QString flatpaks = home_.path(QStringLiteral(".local/share/flatpak"));
    FlatpakDeployment qq{flatpaks, QStringLiteral("com.qq.QQ")};
    qq.desktop = "[Desktop Entry]\nType=Application\nName=QQ\nExec=qq\n";
    qq.create();
    home_.writeFile(QStringLiteral(".var/app/com.qq.QQ/config/QQ/nt_db/msg.db"), QByteArray(90000, 'q'));
    const QString qqData = home_.path(QStringLiteral(".var/app/com.qq.QQ/config/QQ"));

    // The index and the installations are handed over by address. They are declared before the
    // store, so they are destroyed after it and stay valid while it works.
    const XdgDesktopEntryIndex index({launchers});
    const FileFlatpakInstallations installations({{QStringLiteral("user"), flatpaks}});
    RelocationStore::Dependencies c = context();
    c.installedApps =
        std::make_shared<FileSystemInstalledApps>(QStringList{applications_}, LinuxAppSources{&installations, &index});
    RelocationStore store(c);
    store.load(true);
    ASSERT_TRUE(settle([&] { return store.state().hasLoaded; }));

    QStringList rows;
    for (const auto& row : store.state().appRows)
        rows << row.rule.id;
    ASSERT_EQ(rows, (QStringList{"qq", "telegram"}));
    const struct {
        const char* app;
        QString data;
        Status status;
    } expected[] = {{"qq", qqData, Status::migratable}, {"telegram", telegramData, Status::nativeSetting}};
    for (const auto& e : expected) {
        const auto* row = rowOf(store, e.app);
        ASSERT_TRUE(row) << e.app;
        EXPECT_TRUE(row->installed) << e.app;
        EXPECT_EQ(row->dataURL, e.data) << e.app;
        // Measured again independently of the store. The comparison uses allocated bytes, which
        // follow the disk's blocks and may differ from the lengths of the files.
        EXPECT_EQ(row->sizeBytes, SizeAccountant::measure(e.data).allocatedBytes) << e.app;
        EXPECT_GT(row->sizeBytes, 60000) << e.app;
        EXPECT_EQ(row->status(), e.status) << e.app;
    }
    EXPECT_TRUE(store.state().browserRows.empty());
}

TEST_F(StoreHome, StatusWithoutRecordFollowsTheStrategy)
{
    // Filled in by hand without any store, because the status is worked out from the row's own
    // fields alone.
    RelocationStore::AppRow row;
    struct Case {
        RelocationStrategy strategy;
        std::optional<QString> data;
        Status expected;
    } cases[] = {
        {RelocationStrategy::nativeSetting({}), std::nullopt, Status::nativeSetting},
        {RelocationStrategy::unsupported(QStringLiteral("x")), std::nullopt, Status::unsupported},
        {RelocationStrategy::symlink(), std::nullopt, Status::migratable},
        {RelocationStrategy::symlink(), home_.home(), Status::migratable},  // internal volume
        {RelocationStrategy::symlink(), QStringLiteral("/nonexistent/folder"), Status::migratable},
    };
    for (const Case& c : cases) {
        row.rule.strategy = c.strategy;
        row.dataURL = c.data;
        EXPECT_EQ(row.status(), c.expected) << int(c.expected);
    }
    row.rule.strategy = RelocationStrategy::symlink();
    // From here on a record exists, and the strategy no longer decides. With good health the
    // record's state gives the status: pending first, then stable as on the external disk.
    row.record = recordFor(QStringLiteral("qq"), QStringLiteral("/x"), now_);
    row.health = RelocationHealth::of(RelocationHealth::Kind::ok);
    EXPECT_EQ(row.status(), Status::pendingVerification);
    row.record->state = State::stable;
    EXPECT_EQ(row.status(), Status::onExternal);
    // Bad health outranks the state: the record is still stable, yet the row asks for repair.
    row.health = RelocationHealth::of(RelocationHealth::Kind::linkBroken);
    EXPECT_EQ(row.status(), Status::needsRepair);
}

TEST_F(StoreHome, PendingRecordsSettleAfterMoreThanSevenDays)
{
    RelocationLedger ledger(ledgerPath());
    // Seven days are 604800 seconds. A record of exactly that age stays pending, and one second
    // more makes it stable. The broken record is older than both, about eleven and a half days,
    // and must not be settled by its age.
    ASSERT_TRUE(
        ledger.save({recordFor(QStringLiteral("qq"), QStringLiteral("/a"), now_.addSecs(-604800)),
                     recordFor(QStringLiteral("wechat"), QStringLiteral("/b"), now_.addSecs(-604801)),
                     recordFor(QStringLiteral("wecom"), QStringLiteral("/c"), now_.addSecs(-999999), State::broken)}));
    RelocationStore store(context());
    store.load(true);
    // Read straight after load, before the event loop turns. Settling has happened by then, while
    // the later health check would find the disks missing and mark the records as broken.
    const auto records = store.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].state, State::pendingVerification);
    EXPECT_EQ(records[1].state, State::stable);
    EXPECT_EQ(records[2].state, State::broken);
    // The settled state must be in the file as well as in memory.
    EXPECT_EQ(ledger.load(), records);
    // Lets the load that is still running finish before the store is destroyed.
    settle([&] { return store.state().hasLoaded; });
}

TEST_F(StoreHome, CorruptLedgerIsSetAsideAndGivesNoRow)
{
    writeFile(ledgerPath(), "{ not json");
    RelocationStore store(context());
    store.load(true);
    ASSERT_TRUE(settle([&] { return store.state().hasLoaded; }));
    EXPECT_TRUE(store.records().empty());
    EXPECT_TRUE(store.state().appRows.empty());
    EXPECT_FALSE(QFileInfo::exists(ledgerPath()));
    EXPECT_EQ(QDir(QFileInfo(ledgerPath()).path()).entryList({QStringLiteral("relocation-ledger.corrupt-*")}).size(),
              1);
}

// One damaged record costs only itself: the others show, the file as it was is set aside once, and the
// ledger is written again with what was kept, so the next load finds nothing to set aside.
TEST_F(StoreHome, ADamagedRecordHidesNoOtherRecord)
{
    writeBundle(applications_, QStringLiteral("QQ"), QStringLiteral("com.tencent.qq"));
    const RelocationRecord qq = recordFor(QStringLiteral("qq"), home_.path(QStringLiteral("Library/QQ")), now_);
    const RelocationRecord wechat =
        recordFor(QStringLiteral("wechat"), home_.path(QStringLiteral("Library/WeChat")), now_);
    // The second record's state is none this file knows.
    QByteArray text = RelocationLedger::encode({qq, wechat});
    const QByteArray state = "\"pendingVerification\"";
    // Both records carry the same state text, so the last occurrence is the second record's. The
    // first one stays readable.
    text.replace(text.lastIndexOf(state), state.size(), "\"halfMoved\"");
    writeFile(ledgerPath(), text);

    RelocationStore store(context());
    store.load(true);
    ASSERT_TRUE(settle([&] { return store.state().hasLoaded; }));
    // As the load's check found it: its disk is not connected.
    RelocationRecord kept = qq;
    kept.state = State::broken;
    // The damaged record is gone and the good one is marked broken. That comes from its absent
    // disk, not from the damage beside it.
    EXPECT_EQ(store.records(), std::vector{kept});
    ASSERT_TRUE(rowOf(store, "qq"));
    EXPECT_TRUE(rowOf(store, "qq")->record);
    EXPECT_EQ(RelocationLedger(ledgerPath()).read().records, std::vector{kept});
    const QStringList copies =
        QDir(QFileInfo(ledgerPath()).path()).entryList({QStringLiteral("relocation-ledger.corrupt-*")});
    ASSERT_EQ(copies.size(), 1);
    QFile copy(QFileInfo(ledgerPath()).path() + u'/' + copies.first());
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    // The copy holds the damaged text byte for byte, so the record that was dropped can still be
    // recovered by hand.
    EXPECT_EQ(copy.readAll(), text);

    store.load(true);
    // Waits on the loading flag, because hasLoaded may still be true from the first load and would
    // end the wait at once.
    ASSERT_TRUE(settle([&] { return !store.state().isLoading; }));
    EXPECT_EQ(QDir(QFileInfo(ledgerPath()).path()).entryList({QStringLiteral("relocation-ledger.corrupt-*")}).size(),
              1);
}

TEST_F(StoreHome, ChosenDestinationIsBookmarkedAndThePathKeyGoes)
{
    const QString folder = home_.makeDir(QStringLiteral("Target"));
    // With no bookmark stored, the store takes its first destination from this key.
    defaults_.set(RelocationStore::pathKey, QStringLiteral("/old/place"));
    RelocationStore store(context());
    EXPECT_EQ(store.state().destinationRoot, QStringLiteral("/old/place"));
    EXPECT_EQ(store.destinationStartFolder(), QStringLiteral("/old/place")) << "the chooser opens at it";

    store.useChosenDestination(folder);
    EXPECT_EQ(store.state().destinationRoot, folder);
    EXPECT_EQ(store.destinationStartFolder(), folder);
    ASSERT_TRUE(store.state().destinationVolume);
    EXPECT_FALSE(store.destinationSupported());  // the home's disk is internal
    // Once a bookmark holds the folder, the plain path is removed, so the two cannot name
    // different places.
    EXPECT_FALSE(defaults_.contains(RelocationStore::pathKey));
    const auto bookmark = defaults_.data(RelocationStore::bookmarkKey);
    ASSERT_TRUE(bookmark);
    EXPECT_EQ(Bookmark::resolve(*bookmark)->path, folder);

    // A folder that cannot be bookmarked is kept by its path; the old bookmark stays.
    store.useChosenDestination(QStringLiteral("/nonexistent/target"));
    EXPECT_EQ(store.state().destinationRoot, QStringLiteral("/nonexistent/target"));
    EXPECT_EQ(defaults_.string(RelocationStore::pathKey), QStringLiteral("/nonexistent/target"));
    EXPECT_EQ(defaults_.data(RelocationStore::bookmarkKey), bookmark);
}

TEST_F(StoreHome, MigrationRefusedWithoutAUsableDestination)
{
    writeBundle(applications_, QStringLiteral("QQ"), QStringLiteral("com.tencent.qq"));
    home_.writeFile(QStringLiteral("Library/Containers/com.tencent.qq/Data/Library/Application Support/QQ/a"));
    RelocationStore store(context());
    store.load(true);
    ASSERT_TRUE(settle([&] { return store.state().hasLoaded; }));
    const auto* qq = rowOf(store, "qq");
    ASSERT_TRUE(qq);

    store.startMigration();  // no wizard: nothing
    EXPECT_FALSE(store.state().wizardError);
    // Works on a copy of the row. Without a data folder there is nothing to move, so the wizard
    // must stay closed.
    RelocationStore::AppRow noData = *qq;
    noData.dataURL.reset();
    store.openWizard(noData);
    EXPECT_FALSE(store.state().wizardRule);

    store.openWizard(*qq);
    ASSERT_TRUE(store.state().wizardRule);
    // The wizard is open but no destination was chosen, so the refusal appears as its error and no
    // work begins.
    store.startMigration();
    EXPECT_EQ(store.state().wizardError, RelocationStore::text(QStringLiteral("transfer.noDestination")));
    store.useChosenDestination(home_.makeDir(QStringLiteral("Internal")));
    EXPECT_FALSE(store.state().wizardError) << "what was said of no destination stays once one is chosen";
    store.startMigration();
    ASSERT_TRUE(store.state().wizardError);
    // The error has two lines: the general refusal and then the particular reason, which here is
    // that the folder lies on an internal disk.
    EXPECT_EQ(*store.state().wizardError, RelocationStore::text(QStringLiteral("error.relocation.badDestination")) +
                                              u'\n' + store.destinationProblemText());
    EXPECT_EQ(store.destinationProblem(), RelocationStore::DestinationProblem::internalDisk);
    EXPECT_FALSE(store.state().isWorking);
    store.closeWizard();
    EXPECT_FALSE(store.state().wizardRule);
    EXPECT_FALSE(store.state().wizardError);
}

// Settings pages of a browser's own scheme are no web links: the browser is started instead.
TEST_F(StoreHome, SettingsThatAreNoWebLinksOpenTheApp)
{
    // This bundle needs more than writeBundle gives: CFBundleExecutable names the program, and a
    // file of that name has to lie under Contents/MacOS to be started.
    const QString chrome = applications_ + QStringLiteral("/Chrome.app");
    writeFile(
        chrome + QStringLiteral("/Contents/Info.plist"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
        "<string>com.google.Chrome</string><key>CFBundleExecutable</key><string>chrome</string></dict></plist>\n");
    writeFile(chrome + QStringLiteral("/Contents/MacOS/chrome"));
    // Records what would be opened or started instead of doing it. It is declared before the
    // store, which keeps only its address.
    FakeLauncher launcher;
    auto c = context();
    c.launcher = &launcher;
    RelocationStore store(c);
    // The browser is opened as the panel's load found it.
    store.load(false);
    ASSERT_TRUE(settle([&] { return store.state().hasLoaded; }));
    for (const BrowserRule& rule : RelocationCatalog::browsers())
        if (rule.id == QLatin1String("chrome"))
            store.openBrowserSettings(rule);
    EXPECT_TRUE(launcher.opened().isEmpty());
    ASSERT_EQ(launcher.started().size(), 1);
    EXPECT_EQ(launcher.started()[0].at(0), chrome + QStringLiteral("/Contents/MacOS/chrome"));

    // An app that is not installed and has no address leads to nothing. The second call has a web
    // address, so it opens a link and the number of started programs stays at one.
    store.openNativeSetting({QStringLiteral("com.example.absent"), std::nullopt, QStringLiteral("k")});
    store.openNativeSetting({std::nullopt, QStringLiteral("https://example.com/settings"), QStringLiteral("k")});
    EXPECT_EQ(launcher.opened(), QList<QUrl>{QUrl(QStringLiteral("https://example.com/settings"))});
    EXPECT_EQ(launcher.started().size(), 1);
}

// The real engine on an ext4 image declared an external disk.
class StoreOnDisk : public StoreHome {
protected:
    // Creating a loop disk needs rights and tools that a machine may lack. In that case the test
    // is skipped with the reason, and its body does not run.
    void SetUp() override
    {
        QString why;
        disk_ = LoopDisk::create({.sizeBytes = 96LL << 20, .uuid = {}, .label = {}, .mountOptions = {}}, &why);
        if (!disk_)
            GTEST_SKIP() << why.toStdString();
        // The loop disk itself would not count as an external drive. The declared mount
        // information gives it that role, together with a fixed UUID and label.
        mounts_->mountPoint = disk_->mountPoint();
        mounts_->declaredUuid = kDiskUuid;
        mounts_->declaredLabel = QStringLiteral("Backup");
        destination_ = disk_->mountPoint() + QStringLiteral("/dest");
        QDir().mkpath(destination_);
        writeBundle(applications_, QStringLiteral("QQ"), QStringLiteral("com.tencent.qq"));
        data_ = home_.path(QStringLiteral("Library/Containers/com.tencent.qq/Data/Library/Application Support/QQ"));
        buildDataTree(data_, 0, false);
    }
    // Shares one mounts_ object with the stores, so a test that changes the mount point afterwards
    // changes it for them too. The fake list of running apps keeps a real process on the machine
    // from stopping a move.
    RelocationStore::Dependencies diskContext()
    {
        auto c = context();
        c.environment.mounts = mounts_;
        c.environment.runningApps = std::make_shared<FakeRunningApps>();
        return c;
    }
    // Brings the store to a running migration and returns without waiting for its end; the caller
    // has to settle. A failed ASSERT in here leaves only this helper, and the caller goes on with
    // its own checks.
    void migrate(RelocationStore& store)
    {
        store.load(true);
        ASSERT_TRUE(settle([&] { return store.state().hasLoaded; }));
        store.useChosenDestination(destination_);
        ASSERT_TRUE(store.destinationSupported());
        const auto* row = rowOf(store, "qq");
        ASSERT_TRUE(row);
        store.openWizard(*row);
        store.startMigration();
        // True before the event loop turns, so a second start in the same moment can already be
        // refused.
        ASSERT_TRUE(store.state().isWorking);
        EXPECT_EQ(store.state().phase, RelocationPhase::copying);
    }

    std::unique_ptr<LoopDisk> disk_;
    std::shared_ptr<DeclaredMountInfo> mounts_ = std::make_shared<DeclaredMountInfo>();
    QString destination_, data_;
};

TEST_F(StoreOnDisk, MigrateBreakReturnAndRollBack)
{
    RelocationStore store(diskContext());
    std::vector<double> fractions;
    // Takes the progress only while work is going on, since it returns to zero at the end. More
    // than one sample shows that it was reported along the way.
    QObject::connect(&store, &RelocationStore::changed, [&] {
        if (store.state().isWorking)
            fractions.push_back(store.state().progress);
    });
    migrate(store);
    ASSERT_TRUE(settle([&] { return !store.state().isWorking; }));
    ASSERT_FALSE(store.state().wizardError) << store.state().wizardError->toStdString();
    ASSERT_TRUE(store.state().wizardRecord);
    EXPECT_FALSE(store.state().phase);
    EXPECT_EQ(store.state().progress, 0);
    EXPECT_GT(fractions.size(), 1u);
    const RelocationRecord record = *store.state().wizardRecord;
    // Memory and file must agree on the finished record once the work is reported as over.
    EXPECT_EQ(RelocationLedger(ledgerPath()).load(), std::vector{record});
    const auto* row = rowOf(store, "qq");
    EXPECT_EQ(row->dataURL, record.targetPath);
    EXPECT_EQ(row->status(*mounts_), Status::pendingVerification);
    EXPECT_TRUE(store.state().message->contains(RelocationStore::text(QStringLiteral("relocation.app.qq"))));

    // After a reload the data folder is a link: the row shows the copy, the status comes from the health.
    store.load(true);
    ASSERT_TRUE(settle([&] { return !store.state().isLoading; }));
    row = rowOf(store, "qq");
    EXPECT_EQ(row->dataURL, record.targetPath);
    EXPECT_EQ(row->status(*mounts_), Status::pendingVerification);

    ASSERT_TRUE(disk_->unmount(true));
    // Needs no settle: the new state and the saved file are checked directly after the call.
    store.refreshHealth();
    EXPECT_EQ(store.records().at(0).state, State::broken);
    EXPECT_EQ(rowOf(store, "qq")->status(*mounts_), Status::needsRepair);
    EXPECT_EQ(RelocationLedger(ledgerPath()).load().at(0).state, State::broken);
    ASSERT_TRUE(disk_->mountAgain());
    store.refreshHealth();
    // Back to pending and not to stable: the record's age decides that, and the clock has not
    // moved. Being broken passes when the disk returns.
    EXPECT_EQ(store.records().at(0).state, State::pendingVerification);
    EXPECT_EQ(rowOf(store, "qq")->status(*mounts_), Status::pendingVerification);

    store.rollback(store.records().at(0));
    ASSERT_TRUE(store.state().isWorking);
    // A migration asked for meanwhile is not started and leaves the wizard's error alone.
    store.startMigration();
    EXPECT_FALSE(store.state().wizardError);
    bool reloaded = false;
    // A rollback ends with a fresh load, which shows as a moment with loading set and loaded
    // cleared. Watching the signal catches it, because settle would see only the end.
    QObject::connect(&store, &RelocationStore::changed, [&] {
        if (!store.state().hasLoaded && store.state().isLoading)
            reloaded = true;
    });
    // Both conditions are needed: the work ends before the new load has filled the rows again.
    ASSERT_TRUE(settle([&] { return !store.state().isWorking && store.state().hasLoaded; }));
    EXPECT_FALSE(store.state().errorMessage) << store.state().errorMessage->toStdString();
    EXPECT_TRUE(reloaded);
    EXPECT_TRUE(store.records().empty());
    EXPECT_TRUE(RelocationLedger(ledgerPath()).load().empty());
    EXPECT_EQ(rowOf(store, "qq")->dataURL, data_);
    EXPECT_EQ(rowOf(store, "qq")->status(*mounts_), Status::migratable);
    // A real folder and not a link, so the data itself has returned home.
    EXPECT_EQ(RelocationEngine::pathKind(data_), RelocationEngine::ItemKind::directory);
}

// The inodes below `root` and every entry's link count, by path relative to it.
struct Inodes {
    // The device belongs to the key because inode numbers are unique only within one file system.
    // Two names of one file add a single element.
    std::set<std::pair<dev_t, ino_t>> distinct;
    std::map<QString, std::pair<ino_t, nlink_t>> byName;
};
// Walks the tree with hidden and special entries included; the root itself is not counted. Uses
// lstat, so a symbolic link counts as itself.
Inodes inodesBelow(const QString& root)
{
    Inodes found;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;
        found.distinct.insert({st.st_dev, st.st_ino});
        // Cuts off the root and the slash after it: below "/a/b" the path "/a/b/pair/first"
        // becomes "pair/first". The root must therefore be given without a final slash. Relative
        // names let the trees at home and on the disk be compared.
        found.byName[path.mid(root.size() + 1)] = {st.st_ino, st.st_nlink};
    }
    return found;
}

// Used inodes are the total less the free ones. A failed query gives 0.
std::uint64_t inodesInUse(const QString& mountPoint)
{
    struct statvfs fs {};
    return ::statvfs(QFile::encodeName(mountPoint).constData(), &fs) == 0 ? fs.f_files - fs.f_ffree : 0;
}

// A pair of hard links inside the data folder is a pair on the disk and at home again after the rollback; a file
// that also has a name outside the folder is copied on its own and named.
TEST_F(StoreOnDisk, HardLinksStayLinksAndOneReachingOutsideIsNamed)
{
    writeFile(data_ + QStringLiteral("/pair/first"), QByteArray(5000, 'p'));
    // Both names lie inside the data folder, so the copy can and must join them again.
    ASSERT_EQ(::link(QFile::encodeName(data_ + QStringLiteral("/pair/first")).constData(),
                     QFile::encodeName(data_ + QStringLiteral("/pair/second")).constData()),
              0);
    const QString outside = home_.path(QStringLiteral("outside.db"));
    writeFile(outside, QByteArray(700, 'o'));
    // This file has two links at home, but the copy sees only one of its names, so the link cannot
    // be rebuilt on the disk.
    ASSERT_EQ(::link(QFile::encodeName(outside).constData(),
                     QFile::encodeName(data_ + QStringLiteral("/shared.db")).constData()),
              0);
    const Manifest before = manifest(data_);
    const Inodes home = inodesBelow(data_);

    ::sync();
    // Counted before the move, with the destination folder already present, so the later
    // difference holds just what the migration made.
    const std::uint64_t usedBefore = inodesInUse(disk_->mountPoint());
    RelocationStore store(diskContext());
    migrate(store);
    ASSERT_TRUE(settle([&] { return !store.state().isWorking; }));
    ASSERT_TRUE(store.state().wizardRecord) << store.state().wizardError.value_or(QString()).toStdString();
    const QString target = store.state().wizardRecord->targetPath;
    ASSERT_TRUE(store.state().message);
    EXPECT_TRUE(store.state().message->contains(
        formatLocalized(RelocationStore::text(QStringLiteral("relocation.toast.linkedOutside")),
                        {data_ + QStringLiteral("/shared.db")})))
        << store.state().message->toStdString();
    // A pair that stays together loses nothing, so the user must not be told of it.
    EXPECT_FALSE(store.state().message->contains(QStringLiteral("pair/")));

    const Inodes copy = inodesBelow(target);
    // The pairs compare inode and link count at once, so the two names have to be one file. Two
    // equal files would have different inodes.
    EXPECT_EQ(copy.byName.at(QStringLiteral("pair/first")), copy.byName.at(QStringLiteral("pair/second")));
    EXPECT_EQ(copy.byName.at(QStringLiteral("pair/first")).second, 2u);
    // One link, because the second name lies outside the folder and was not copied.
    EXPECT_EQ(copy.byName.at(QStringLiteral("shared.db")).second, 1u);
    // One inode a file on the disk, as at home: the pair takes one.
    EXPECT_EQ(copy.distinct.size(), home.distinct.size());
    ::sync();
    // Includes the folders the migration made above the copy. If more inodes are in use than can
    // be found here, a file without a visible name was left on the disk.
    const std::uint64_t made = inodesBelow(destination_).distinct.size();
    EXPECT_EQ(inodesInUse(disk_->mountPoint()) - usedBefore, made);
    EXPECT_EQ(manifest(target), before);

    store.closeWizard();
    store.rollback(store.records().at(0));
    ASSERT_TRUE(settle([&] { return !store.state().isWorking && store.state().hasLoaded; }));
    EXPECT_FALSE(store.state().errorMessage) << store.state().errorMessage->toStdString();
    ASSERT_EQ(RelocationEngine::pathKind(data_), RelocationEngine::ItemKind::directory);
    const Inodes back = inodesBelow(data_);
    // Coming home is a copy in the other direction, so the link has to be rebuilt there too.
    EXPECT_EQ(back.byName.at(QStringLiteral("pair/first")), back.byName.at(QStringLiteral("pair/second")));
    EXPECT_EQ(back.byName.at(QStringLiteral("pair/first")).second, 2u);
    EXPECT_EQ(back.distinct.size(), home.distinct.size());
    EXPECT_EQ(manifest(data_), before);
}

TEST_F(StoreOnDisk, MigrationReplacesEveryRecordOfItsSource)
{
    // Two records of the same source and time, which differ in state. After the move neither may
    // remain beside the new one, in memory or in the file.
    ASSERT_TRUE(RelocationLedger(ledgerPath())
                    .save({recordFor(QStringLiteral("qq"), data_, now_, State::broken),
                           recordFor(QStringLiteral("qq"), data_, now_)}));
    RelocationStore store(diskContext());
    migrate(store);
    ASSERT_TRUE(settle([&] { return !store.state().isWorking; }));
    ASSERT_TRUE(store.state().wizardRecord) << store.state().wizardError.value_or(QString()).toStdString();
    EXPECT_EQ(store.records(), std::vector{*store.state().wizardRecord});
    EXPECT_EQ(RelocationLedger(ledgerPath()).load(), store.records());
}

TEST_F(StoreOnDisk, OutcomeReachesTheLedgerWhenTheStoreIsGone)
{
    {
        // The inner block destroys the store while the move it started may still be running on the
        // thread pool.
        RelocationStore store(diskContext());
        migrate(store);
    }
    // First the worker has to finish, then events are processed so that anything it queued is
    // delivered. Only after both is the ledger read.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    const auto records = RelocationLedger(ledgerPath()).load();
    // Exactly one record for a folder that is now a link: without it nothing would tell where the
    // data went or how to bring it back.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].sourcePath, data_);
    EXPECT_EQ(RelocationEngine::pathKind(data_), RelocationEngine::ItemKind::symlink);
}

// The disk went away once the link was in place: the data is back at home, and the verified copy left on
// the disk is journalled as this migration's. A retry (the wizard still open) removes it and moves again.
TEST_F(StoreOnDisk, ACopyLeftByAFailedSwapIsNoReasonToRefuseARetry)
{
    auto ops = std::make_shared<FaultyOps>();
    auto c = diskContext();
    c.environment.fileOps = ops;
    RelocationStore store(c);
    const Manifest before = manifest(data_);
    bool unplugged = false;
    // Fires just before the link is made, when the copy has been verified and the original set
    // aside. The flag keeps a later attempt from detaching the disk again.
    ops->before = [&](FaultyOps::Op op, int) {
        if (op == FaultyOps::MakeLink && !unplugged)
            unplugged = disk_->unmount(true);
    };
    migrate(store);
    ASSERT_TRUE(settle([&] { return !store.state().isWorking; }));
    ASSERT_TRUE(unplugged);
    ASSERT_TRUE(store.state().wizardError);
    EXPECT_FALSE(store.state().wizardRecord);
    EXPECT_EQ(manifest(data_), before);
    // Removes the hook so that the retry below meets no fault.
    ops->reset();

    // It comes back as another device, as a disk plugged in again does: a loop device holds the old number.
    const QString placeholder = home_.root() + QStringLiteral("/placeholder.img");
    ASSERT_TRUE(QFile(placeholder).open(QIODevice::WriteOnly));
    ASSERT_TRUE(QFile(placeholder).resize(1 << 20));
    // The old loop device is freed only once the lazy unmount lets go of it; a remount meanwhile could take
    // that very number back. Hold it as soon as it is free.
    const auto oldDevice = RelocationLedger(ledgerPath()).read().journal.at(0).copyIdentity->device;
    // Loop devices have major number 7 on Linux, and the minor number gives the name: minor 3 is
    // /dev/loop3.
    ASSERT_EQ(major(dev_t(oldDevice)), 7u) << "not a loop device";
    const QString held = QStringLiteral("/dev/loop%1").arg(minor(dev_t(oldDevice)));
    const auto hold = [&] { return QProcess::execute(QStringLiteral("losetup"), {held, placeholder}) == 0; };
    bool holding = false;
    // Up to 40 attempts with 50 ms between them, so about two seconds at most. losetup fails as
    // long as the old device is still in use.
    for (int i = 0; i < 40 && !holding; ++i) {
        holding = hold();
        if (!holding)
            QThread::msleep(50);
    }
    bool remounted = disk_->mountAgain();
    // The remount took the old number after all. Unmounting frees it, the placeholder then takes
    // it, and the next mount has to use another one.
    if (remounted && !holding && RelocationEngine::folderIdentity(destination_)->device == oldDevice) {
        ASSERT_TRUE(disk_->unmount());
        holding = hold();
        remounted = disk_->mountAgain();
    }
    // Once the disk is mounted under a new number, the placeholder has done its work. Left
    // attached, it would occupy a loop device after the test.
    if (holding)
        QProcess::execute(QStringLiteral("losetup"), {QStringLiteral("--detach"), held});
    ASSERT_TRUE(remounted);
    const QString target = destination_ + QStringLiteral("/Hollisk 数据迁移/qq/QQ");
    // Makes sure the scene is the intended one: with the same device number the retry would not
    // prove that the copy is recognised after a change of device.
    EXPECT_NE(RelocationEngine::folderIdentity(target)->device,
              RelocationLedger(ledgerPath()).read().journal.at(0).copyIdentity->device)
        << "the disk came back as the same device";
    EXPECT_EQ(manifest(target), before) << "the verified copy is still on the disk";
    EXPECT_EQ(RelocationLedger(ledgerPath()).read().journal.size(), 1u);
    store.startMigration();
    ASSERT_TRUE(settle([&] { return !store.state().isWorking; }));
    ASSERT_TRUE(store.state().wizardRecord) << store.state().wizardError.value_or(QString()).toStdString();
    EXPECT_EQ(RelocationEngine::pathKind(data_), RelocationEngine::ItemKind::symlink);
    EXPECT_EQ(manifest(target), before);
    // The retry closes the old entry as well as its own, so a later start finds nothing left to
    // finish.
    EXPECT_TRUE(RelocationLedger(ledgerPath()).read().journal.empty());
}

TEST_F(StoreOnDisk, StaleBookmarkIsUsedAndKept)
{
    const auto bookmark = Bookmark::create(destination_, *mounts_);
    ASSERT_TRUE(bookmark);
    defaults_.set(RelocationStore::bookmarkKey, *bookmark);
    // Both keys are set, so the destination shows which of them was used.
    defaults_.set(RelocationStore::pathKey, QStringLiteral("/fallback"));
    ASSERT_TRUE(disk_->unmount());
    {
        // Its volume is not mounted: the path key is used.
        RelocationStore store(diskContext());
        EXPECT_EQ(store.state().destinationRoot, QStringLiteral("/fallback"));
    }
    const QString elsewhere = home_.root() + QStringLiteral("/elsewhere");
    // The same disk at another mount point: the bookmark can still find the volume, but the path
    // stored in it is out of date.
    ASSERT_TRUE(disk_->mountAgain(elsewhere));
    mounts_->mountPoint = elsewhere;
    ASSERT_TRUE(Bookmark::resolve(*bookmark, *mounts_)->isStale);
    RelocationStore store(diskContext());
    // The folder is put together from the new mount point and the place inside the volume, and it
    // wins over the path key.
    EXPECT_EQ(store.state().destinationRoot, elsewhere + QStringLiteral("/dest"));
    EXPECT_TRUE(store.destinationSupported());
    // The stored bytes stay as they were, though the bookmark resolves as stale.
    EXPECT_EQ(defaults_.data(RelocationStore::bookmarkKey), *bookmark);
}

// The reason a save failed is told in the UI language, never as a raw key or the system's English text.
TEST(LedgerSaveFailure, ReasonsInBothLanguages)
{
    using Cause = RelocationLedger::WriteFailure::Cause;
    // Causes other than io carry no error number. Among the io errors a full disk and an exhausted
    // quota share one text, because both mean that there is no room to write.
    const struct {
        RelocationLedger::WriteFailure failure;
        const char* key;
    } cases[] = {
        {{Cause::folder, 0}, "relocation.ledgerReason.folder"},
        {{Cause::dataFolder, 0}, "relocation.ledgerReason.dataFolder"},
        {{Cause::damagedFileInTheWay, 0}, "relocation.ledgerReason.damagedFile"},
        {{Cause::io, ENOSPC}, "relocation.ledgerReason.diskFull"},
        {{Cause::io, EDQUOT}, "relocation.ledgerReason.diskFull"},
        {{Cause::io, EROFS}, "relocation.ledgerReason.readOnly"},
        {{Cause::io, EACCES}, "relocation.ledgerReason.noPermission"},
        {{Cause::io, EIO}, "relocation.ledgerReason.other"},
    };
    // The language belongs to an object shared by the whole test program, so it is remembered here
    // and put back at the end. The loops use EXPECT, which does not leave the function, so a
    // failed check still reaches that line.
    const QString before = LanguageStore::shared().selectedLanguage();
    for (const char* language : {"en", "zh-Hans"}) {
        LanguageStore::shared().setSelectedLanguage(QString::fromLatin1(language));
        for (const auto& c : cases) {
            const QString shown = RelocationStore::saveFailureText(c.failure);
            const QString key = QString::fromLatin1(c.key);
            // A key without a translation comes back as itself, so this also finds a text missing
            // in either language.
            EXPECT_NE(RelocationStore::text(key), key) << language << ' ' << c.key;
            // The text for other errors has the error number filled in, so it cannot equal the
            // bare translation and is searched for the number.
            if (c.failure.error == EIO)
                EXPECT_TRUE(shown.contains(QString::number(EIO))) << shown.toStdString();
            else
                EXPECT_EQ(shown, RelocationStore::text(key)) << language << ' ' << c.key;
        }
    }
    LanguageStore::shared().setSelectedLanguage(before);
}

// A ledger that cannot be written stops a migration before anything is copied (its first step could not be
// journalled); a record change that cannot be written is shown, kept in memory and written once it can be.
TEST_F(StoreOnDisk, LedgerOnAReadOnlyDiskIsRetried)
{
    QString why;
    // A second disk for the ledger alone, so it can be made read-only while the data and the
    // destination stay writable.
    auto ledgerDisk = LoopDisk::create({.sizeBytes = 16LL << 20, .uuid = {}, .label = {}, .mountOptions = {}}, &why);
    if (!ledgerDisk)
        GTEST_SKIP() << why.toStdString();
    const QString ledgerFile = ledgerDisk->mountPoint() + QStringLiteral("/data/relocation-ledger.json");
    // Creates the ledger and its folder while the disk can still be written.
    ASSERT_TRUE(RelocationLedger(ledgerFile).save({}));
    // Changes the mode of the mounted disk in place with "remount,ro" or "remount,rw". Exit code 0
    // of mount counts as success.
    auto remount = [&](const char* mode) {
        return QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,") + mode,
                                                           ledgerDisk->mountPoint()}) == 0;
    };
    const Manifest before = manifest(data_);
    ASSERT_TRUE(remount("ro"));
    auto c = diskContext();
    c.ledgerPath = ledgerFile;
    RelocationStore store(c);
    migrate(store);
    ASSERT_TRUE(settle([&] { return !store.state().isWorking; }));
    EXPECT_FALSE(store.state().wizardRecord);
    ASSERT_TRUE(store.state().wizardError);
    // The user has to learn both which file could not be written and why.
    EXPECT_TRUE(store.state().wizardError->contains(ledgerFile)) << store.state().wizardError->toStdString();
    EXPECT_TRUE(
        store.state().wizardError->contains(RelocationStore::text(QStringLiteral("relocation.ledgerReason.readOnly"))))
        << store.state().wizardError->toStdString();
    EXPECT_EQ(RelocationEngine::pathKind(data_), RelocationEngine::ItemKind::directory);
    EXPECT_EQ(manifest(data_), before);
    EXPECT_EQ(RelocationEngine::pathKind(destination_ + u'/' + RelocationEngine::migrationFolderName),
              RelocationEngine::ItemKind::missing)
        << "nothing was copied";

    ASSERT_TRUE(remount("rw"));
    // The wizard is still open after the failure and its choices stand, so the same call can be
    // repeated.
    store.startMigration();
    ASSERT_TRUE(settle([&] { return !store.state().isWorking; }));
    ASSERT_TRUE(store.state().wizardRecord) << store.state().wizardError.value_or(QString()).toStdString();
    store.closeWizard();

    // The disk is unplugged while the ledger is read-only: the broken state is shown, held and saved later.
    ASSERT_TRUE(remount("ro"));
    // Now both faults hold at once: the data disk is gone and the change this causes cannot be
    // saved.
    ASSERT_TRUE(disk_->unmount(true));
    store.refreshHealth();
    EXPECT_EQ(store.records().at(0).state, State::broken);
    ASSERT_TRUE(store.state().errorMessage);
    EXPECT_TRUE(store.state().errorMessage->contains(ledgerFile));
    // A load in this state must not lose the change: the file still has the record from before,
    // and the error has to stay.
    store.load(true);
    ASSERT_TRUE(settle([&] { return !store.state().isLoading; }));
    EXPECT_EQ(store.records().at(0).state, State::broken);
    ASSERT_TRUE(store.state().errorMessage);

    ASSERT_TRUE(remount("rw"));
    // The first load with a writable ledger saves the held change and clears the error, after
    // which file and memory agree.
    store.load(true);
    ASSERT_TRUE(settle([&] { return !store.state().isLoading; }));
    EXPECT_FALSE(store.state().errorMessage);
    EXPECT_EQ(RelocationLedger(ledgerFile).load(), store.records());
    ASSERT_TRUE(disk_->mountAgain());
    // The record is still marked broken, so its health is read again before it is handed to the
    // rollback.
    store.refreshHealth();
    store.rollback(store.records().at(0));
    ASSERT_TRUE(settle([&] { return !store.state().isWorking && store.state().hasLoaded; }));
    EXPECT_FALSE(store.state().errorMessage) << store.state().errorMessage->toStdString();
    // The refused move, the repeated one and the return home together leave the data as it was at
    // the start.
    EXPECT_EQ(manifest(data_), before);
}

}  // namespace
}  // namespace tarnwick::test

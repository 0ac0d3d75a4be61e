#include "relocation/StoreScene.h"

#include "platform/data/Format.h"
#include "scan/SizeAccountant.h"

#include <sys/mount.h>

namespace tarnwick::test {
namespace {

using Kind = RelocationError::Kind;
using Op = FaultyOps::Op;
using RelocationEngine::ItemKind;
using RelocationEngine::pathKind;

QString t(const char* key)
{
    return RelocationStore::text(QString::fromLatin1(key));
}

bool remount(const QString& mountPoint, bool readOnly)
{
    return ::mount(nullptr, QFile::encodeName(mountPoint).constData(), nullptr, MS_REMOUNT | (readOnly ? MS_RDONLY : 0),
                   nullptr) == 0;
}

// What the store says when a move or a move back meets a full home disk, a disk turning read-only or going, or
// a ledger it cannot write: the text names what happened.
class RelocationTexts : public StoreScene {
protected:
    // The case's folder moved out through the store; the store stays for the next step.
    std::unique_ptr<RelocationStore> movedOut(const Case& c, const QString& ledger)
    {
        auto store = std::make_unique<RelocationStore>(contextFor(c, ledger));
        store->load(true);
        EXPECT_TRUE(settle([&] { return store->state().hasLoaded; }));
        store->useChosenDestination(c.destination);
        if (store->state().appRows.empty())
            return store;
        store->openWizard(store->state().appRows.front());
        store->startMigration();
        EXPECT_TRUE(settle([&] { return !store->state().isWorking; }));
        EXPECT_TRUE(store->state().wizardRecord) << store->state().wizardError.value_or(QString()).toStdString();
        store->closeWizard();
        return store;
    }

    // Moves back the store's one relocation and waits for the outcome; with `at`, `act` runs just before that
    // call of the file operations. Whether `act` ran and said it worked.
    bool moveBack(RelocationStore& store, std::optional<std::pair<Op, int>> at = {},
                  const std::function<bool()>& act = {})
    {
        ops_->reset();
        bool acted = false;
        if (at)
            ops_->before = [&](Op op, int n) {
                if (std::pair(op, n) == *at)
                    acted = act();
            };
        EXPECT_EQ(store.records().size(), 1u);
        if (!store.records().empty()) {
            store.rollback(store.records().front());
            EXPECT_TRUE(settle([&] { return !store.state().isWorking && !store.state().isLoading; }));
        }
        ops_->reset();
        return acted;
    }
};

// Moving back onto a full home disk names the home's disk, not "the destination".
TEST_F(RelocationTexts, AFullHomeDisk)
{
    QString why;
    auto homeDisk = LoopDisk::create({.sizeBytes = 24LL << 20, .uuid = {}, .label = {}, .mountOptions = {}}, &why);
    if (!homeDisk)
        GTEST_SKIP() << why.toStdString();
    Case c = newCase();
    c.home = homeDisk->mountPoint() + QStringLiteral("/home");
    c.data = c.home + u'/' + catalogueRule("qq").dataPathCandidates.at(0);
    buildDataTree(c.data, 20, false);
    // The ledger is kept off the disk that fills up.
    auto store = movedOut(c, homes_.back()->path() + QStringLiteral("/data/relocation-ledger.json"));
    homeDisk->fillUp();
    moveBack(*store);

    const auto result = RelocationEngine::restore(store->records().at(0), c.home, flag_, {}, env_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::homeInsufficientSpace);
    EXPECT_EQ(store->state().errorMessage, formatLocalized(t("error.relocation.insufficientSpaceHome"),
                                                           {SizeAccountant::format(result.error().needed).text(),
                                                            SizeAccountant::format(result.error().available).text()}));
    EXPECT_EQ(pathKind(c.data), ItemKind::symlink);
}

// The disk turning read-only once the data is home: the move back is done, and the copy that stayed on the
// disk is named; a later load removes it once the disk can be written again.
TEST_F(RelocationTexts, TheDiskTurningReadOnlyAsTheCopyIsRemoved)
{
    const Case c = newCase();
    buildDataTree(c.data, 20, false);
    const Manifest before = manifest(c.data);
    auto store = movedOut(c, ledgerOf(c));
    // The first removal is the link's; the second is the copy's on the disk.
    ASSERT_TRUE(moveBack(*store, std::pair(Op::RemoveTree, 2), [&] { return remount(disk_->mountPoint(), true); }));
    EXPECT_EQ(manifest(c.data), before);
    EXPECT_EQ(store->state().message, formatLocalized(t("relocation.toast.rolledBack"), {t("relocation.app.qq")}));
    EXPECT_EQ(store->state().errorMessage,
              formatLocalized(t("relocation.toast.rolledBackLeftover"), {fileErrorDescription(EROFS), c.target()}));
    EXPECT_EQ(pathKind(c.target()), ItemKind::directory);

    ASSERT_TRUE(remount(disk_->mountPoint(), false));
    store->load(true);
    ASSERT_TRUE(settle([&] { return !store->state().isLoading; }));
    EXPECT_EQ(pathKind(c.target()), ItemKind::missing);
    EXPECT_TRUE(RelocationLedger(ledgerOf(c)).read().journal.empty());
    EXPECT_EQ(manifest(c.data), before);
}

// The disk unplugged while the data is copied back: that is what the text says, and nothing changed.
TEST_F(RelocationTexts, TheDiskUnpluggedWhileMovingBack)
{
    const Case c = newCase();
    buildDataTree(c.data, 60, false);
    const Manifest before = manifest(c.data);
    auto store = movedOut(c, ledgerOf(c));
    ASSERT_TRUE(moveBack(*store, std::pair(Op::CopyFileAt, 2), [&] { return disk_->unmount(true); }));
    EXPECT_EQ(store->state().errorMessage,
              formatLocalized(t("error.relocation.volumeDisconnected"), {QStringLiteral("Backup")}));
    EXPECT_EQ(pathKind(c.data), ItemKind::symlink);
    ASSERT_TRUE(disk_->mountAgain());
    EXPECT_EQ(manifest(c.target()), before);
}

// A ledger folder on a read-only disk is said to be read-only, and the data stays where it was.
TEST_F(RelocationTexts, AReadOnlyLedgerFolder)
{
    QString why;
    auto ledgerDisk = LoopDisk::create({.sizeBytes = 16LL << 20, .uuid = {}, .label = {}, .mountOptions = {}}, &why);
    if (!ledgerDisk)
        GTEST_SKIP() << why.toStdString();
    const QString folder = ledgerDisk->mountPoint() + QStringLiteral("/Tarnwick");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(remount(ledgerDisk->mountPoint(), true));

    const Case c = newCase();
    buildDataTree(c.data, 0, false);
    const Manifest before = manifest(c.data);
    RelocationStore store(contextFor(c, folder + QStringLiteral("/relocation-ledger.json")));
    store.load(true);
    ASSERT_TRUE(settle([&] { return store.state().hasLoaded; }));
    store.useChosenDestination(c.destination);
    store.openWizard(store.state().appRows.front());
    store.startMigration();
    ASSERT_TRUE(settle([&] { return !store.state().isWorking; }));
    ASSERT_TRUE(store.state().wizardError);
    EXPECT_TRUE(store.state().wizardError->contains(t("relocation.ledgerReason.readOnly")))
        << store.state().wizardError->toStdString();
    EXPECT_FALSE(store.state().wizardError->contains(t("relocation.ledgerReason.folder")));
    EXPECT_EQ(manifest(c.data), before);
    remount(ledgerDisk->mountPoint(), false);
}

}  // namespace
}  // namespace tarnwick::test

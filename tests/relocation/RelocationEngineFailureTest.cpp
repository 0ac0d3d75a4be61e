#include "relocation/RelocationEngineFixtures.h"

#include "core/LanguageStore.h"
#include "scan/SizeAccountant.h"

namespace tarnwick::test {
namespace {

using Kind = RelocationError::Kind;
using RelocationEngine::ItemKind;
using RelocationEngine::pathKind;

QString direct(const QString& key)
{
    return LanguageStore::shared().bundle().text(key);
}

// ---------------------------------------------------------------- every file operation failed in turn

using Op = FaultyOps::Op;

// Which error a single failed call gives; nullopt: the failure is ignored and the migration completes.
std::optional<Kind> expectedMigrateFailure(Op op, int n)
{
    switch (op) {
    case Op::CreateFolders: return n <= 2 ? Kind::copyFailed : Kind::linkFailed;  // staging, copy root, app folder
    case Op::CreateFolderAt:
    case Op::CopyFileAt:
    case Op::MakeLinkAt:
    case Op::SyncFileSystem: return Kind::copyFailed;
    case Op::Rename:
    case Op::MakeLink: return Kind::linkFailed;
    case Op::RemoveTree:
    case Op::RemoveEmptyFolder: return std::nullopt;
    }
    return std::nullopt;
}

TEST_F(EngineScene, MigrationWithEachFileOperationFailedInTurn)
{
    const Case probe = newCase();
    buildDataTree(probe.data);
    ASSERT_TRUE(migrate(probe));
    const std::map<Op, int> counts = ops_->calls;
    EXPECT_EQ(counts.at(Op::Rename), 3);  // copy into place, original aside, link in
    EXPECT_EQ(counts.at(Op::MakeLink), 1);
    EXPECT_EQ(counts.at(Op::SyncFileSystem), 1);

    for (const auto& [op, count] : counts) {
        for (int n = 1; n <= count; ++n) {
            SCOPED_TRACE(std::string(FaultyOps::name(op)) + " call " + std::to_string(n));
            const Case c = newCase();
            buildDataTree(c.data);
            const Manifest before = manifest(c.data);
            ops_->reset();
            ops_->failing = {{op, n}};
            const auto result = migrate(c);
            const auto expected = expectedMigrateFailure(op, n);
            if (op != Op::RemoveTree)
                expectNoLeftovers(c);  // a failed removal may leave what it was to remove
            if (!expected) {
                ASSERT_TRUE(result) << result.error().errorDescription().toStdString();
                EXPECT_EQ(linkText(c.data), c.target());
                EXPECT_EQ(manifest(c.target()), before);
                for (const QString& aside : hiddenSiblings(c, ".hollisk-old-"))
                    EXPECT_EQ(manifest(aside), before);
                continue;
            }
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, *expected);
            EXPECT_EQ(result.error().text, fileErrorDescription(EIO));
            EXPECT_TRUE(result.error().keptPaths.isEmpty());
            EXPECT_EQ(pathKind(c.data), ItemKind::directory);
            EXPECT_EQ(manifest(c.data), before);
            EXPECT_EQ(pathKind(c.target()), ItemKind::missing);
        }
    }
}

TEST_F(EngineScene, WhenTheOriginalCannotGoBackBothCopiesStayAndTheErrorNamesThem)
{
    const std::vector<std::set<std::pair<Op, int>>> doubleFaults = {
        {{Op::Rename, 3}, {Op::Rename, 4}},    // the link cannot move in, the original cannot move back
        {{Op::MakeLink, 1}, {Op::Rename, 3}},  // the link cannot be made, the original cannot move back
    };
    for (const auto& faults : doubleFaults) {
        SCOPED_TRACE(std::string(FaultyOps::name(faults.begin()->first)));
        const Case c = newCase();
        buildDataTree(c.data);
        const Manifest before = manifest(c.data);
        ops_->reset();
        ops_->failing = faults;
        const auto result = migrate(c);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, Kind::linkFailed);
        const QStringList aside = hiddenSiblings(c, ".hollisk-old-");
        ASSERT_EQ(aside.size(), 1);
        EXPECT_EQ(result.error().keptPaths, (QStringList{c.target(), aside.first()}));
        EXPECT_TRUE(result.error().errorDescription().contains(c.target()));
        EXPECT_TRUE(result.error().errorDescription().contains(aside.first()));
        EXPECT_EQ(manifest(c.target()), before);
        EXPECT_EQ(manifest(aside.first()), before);
        EXPECT_EQ(pathKind(c.data), ItemKind::missing);
        EXPECT_TRUE(hiddenSiblings(c, ".hollisk-link-").isEmpty());
        expectNoLeftovers(c, false);
    }
}

std::optional<Kind> expectedRestoreFailure(Op op, int n)
{
    switch (op) {
    case Op::CreateFolders:
    case Op::CreateFolderAt:
    case Op::CopyFileAt:
    case Op::MakeLinkAt:
    case Op::SyncFileSystem: return Kind::copyFailed;
    case Op::Rename: return Kind::linkFailed;
    case Op::RemoveTree:
        return n == 1 ? std::optional(Kind::linkFailed) : std::nullopt;  // the old link stays in the way
    case Op::MakeLink:
    case Op::RemoveEmptyFolder: return std::nullopt;
    }
    return std::nullopt;
}

TEST_F(EngineScene, RollbackWithEachFileOperationFailedInTurn)
{
    const Case probe = newCase();
    buildDataTree(probe.data);
    const auto probeRecord = migrate(probe);
    ASSERT_TRUE(probeRecord);
    ops_->reset();
    ASSERT_TRUE(RelocationEngine::restore(*probeRecord, probe.home, flag_, {}, env_));
    const std::map<Op, int> counts = ops_->calls;
    EXPECT_EQ(counts.at(Op::Rename), 1);
    EXPECT_EQ(counts.at(Op::SyncFileSystem), 1);

    for (const auto& [op, count] : counts) {
        for (int n = 1; n <= count; ++n) {
            SCOPED_TRACE(std::string(FaultyOps::name(op)) + " call " + std::to_string(n));
            const Case c = newCase();
            buildDataTree(c.data);
            const Manifest before = manifest(c.data);
            ops_->reset();
            const auto record = migrate(c);
            ASSERT_TRUE(record);
            ops_->reset();
            ops_->failing = {{op, n}};
            const auto result = RelocationEngine::restore(*record, c.home, flag_, {}, env_);
            EXPECT_TRUE(hiddenSiblings(c, ".hollisk-restore-").isEmpty());
            const auto expected = expectedRestoreFailure(op, n);
            if (!expected) {
                ASSERT_TRUE(result) << result.error().errorDescription().toStdString();
                EXPECT_EQ(pathKind(c.data), ItemKind::directory);
                EXPECT_EQ(manifest(c.data), before);
                continue;
            }
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, *expected);
            EXPECT_EQ(linkText(c.data), c.target()) << "the relocation is left as it was";
            EXPECT_EQ(manifest(c.target()), before);
        }
    }
}

// ---------------------------------------------------------------- rollback, repair, health

TEST_F(EngineScene, RollbackNamesTheRunningAppAndNeedsItsVolume)
{
    const Case c = newCase();
    buildDataTree(c.data);
    const Manifest before = manifest(c.data);
    auto record = migrate(c);
    ASSERT_TRUE(record);

    apps_->apps = {RunningApp{7, QStringLiteral("com.tencent.qq"), QStringLiteral("QQ"), {}, {}}};
    auto result = RelocationEngine::restore(*record, c.home, flag_, {}, env_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::appRunning);
    EXPECT_EQ(result.error().text, direct(QStringLiteral("relocation.app.qq")));
    RelocationRecord unknown = *record;
    unknown.appID = QStringLiteral("retired-app");
    result = RelocationEngine::restore(unknown, c.home, flag_, {}, env_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, QStringLiteral("retired-app"));
    apps_->apps.clear();

    ASSERT_TRUE(disk_->unmount());
    result = RelocationEngine::restore(*record, c.home, flag_, {}, env_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::targetMissing);
    EXPECT_EQ(RelocationEngine::health(*record, env_),
              RelocationHealth::of(RelocationHealth::Kind::volumeMissing, QStringLiteral("Backup")));
    RelocationRecord nameless = *record;
    nameless.volumeName.reset();
    EXPECT_EQ(RelocationEngine::health(nameless, env_),
              RelocationHealth::of(RelocationHealth::Kind::volumeMissing, kDiskUuid));
    EXPECT_EQ(linkText(c.data), c.target());

    ASSERT_TRUE(disk_->mountAgain());
    ASSERT_TRUE(RelocationEngine::restore(*record, c.home, flag_, {}, env_));
    EXPECT_EQ(manifest(c.data), before);
}

TEST_F(EngineScene, TheLastRollbackOfAnAppRemovesItsFolders)
{
    const RelocationRule& wechat = catalogueRule("wechat");
    Case first = newCase(wechat, 0);
    Case second = newCase(wechat, 1);
    second.home = first.home;
    second.data = first.home + u'/' + wechat.dataPathCandidates.at(1);
    second.destination = first.destination;
    buildDataTree(first.data);
    buildDataTree(second.data);
    const Manifest a = manifest(first.data), b = manifest(second.data);
    const auto recordA = migrate(first, {}, wechat);
    const auto recordB = migrate(second, {}, wechat);
    ASSERT_TRUE(recordA && recordB);
    const QString migration = first.destination + QStringLiteral("/Hollisk 数据迁移");

    ASSERT_TRUE(RelocationEngine::restore(*recordA, first.home, flag_, {}, env_));
    EXPECT_EQ(manifest(first.data), a);
    EXPECT_EQ(manifest(second.target()), b);
    EXPECT_EQ(pathKind(migration + QStringLiteral("/wechat")), ItemKind::directory);

    ASSERT_TRUE(RelocationEngine::restore(*recordB, second.home, flag_, {}, env_));
    EXPECT_EQ(manifest(second.data), b);
    EXPECT_EQ(pathKind(migration), ItemKind::missing);
    EXPECT_EQ(pathKind(first.destination), ItemKind::directory);
}

TEST_F(EngineScene, RepairFollowsTheVolumeToItsNewMountPoint)
{
    const Case c = newCase();
    buildDataTree(c.data);
    const Manifest before = manifest(c.data);
    const auto record = migrate(c);
    ASSERT_TRUE(record);

    ASSERT_TRUE(disk_->unmount());
    QTemporaryDir other;
    const QString newMount = other.path() + QStringLiteral("/Backup 2");
    ASSERT_TRUE(disk_->mountAgain(newMount));
    mounts_->mountPoint = newMount;
    EXPECT_EQ(RelocationEngine::health(*record, env_), RelocationHealth::of(RelocationHealth::Kind::linkBroken));

    const auto repaired = RelocationEngine::repair(*record, c.home, env_);
    ASSERT_TRUE(repaired) << repaired.error().errorDescription().toStdString();
    const QString expectedTarget = newMount + QStringLiteral("/dest-1/Hollisk 数据迁移/qq/QQ");
    EXPECT_EQ(linkText(c.data), expectedTarget);
    EXPECT_EQ(repaired->targetPath, record->targetPath);
    EXPECT_EQ(repaired->state, RelocationRecord::State::pendingVerification);
    EXPECT_EQ(manifest(linkText(c.data)), before);
    EXPECT_EQ(RelocationEngine::health(*repaired, env_), RelocationHealth::of(RelocationHealth::Kind::ok));

    // A real folder back at the source is never replaced; a file in the way makes the link fail.
    ASSERT_EQ(::unlink(QFile::encodeName(c.data).constData()), 0);
    QDir().mkpath(c.data);
    auto again = RelocationEngine::repair(*record, c.home, env_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, Kind::sourceIsRealDirectory);
    QDir().rmdir(c.data);
    writeFile(c.data, "in the way");
    again = RelocationEngine::repair(*record, c.home, env_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, Kind::linkFailed);
    EXPECT_EQ(again.error().text, fileErrorDescription(EEXIST));
    ::unlink(QFile::encodeName(c.data).constData());
    disk_->unmount();
}

TEST_F(EngineScene, HealthOfARecordedRelocation)
{
    const Case c = newCase();
    buildDataTree(c.data);
    const auto record = migrate(c);
    ASSERT_TRUE(record);
    const QString target = c.target();
    QTemporaryDir aliases;
    const QString alias = aliases.path() + QStringLiteral("/disk");
    makeSymlink(disk_->mountPoint(), alias);

    using H = RelocationHealth::Kind;
    struct Row {
        const char* name;
        std::function<void()> arrange;  // changes the source path
        H expected;
    };
    const auto relink = [&](const QString& text) {
        ::unlink(QFile::encodeName(c.data).constData());
        QDir(c.data).removeRecursively();
        makeSymlink(text, c.data);
    };
    const std::vector<Row> rows = {
        {"the link as made", [&] { relink(target); }, H::ok},
        {"dot and dot-dot components",
         [&] { relink(disk_->mountPoint() + QStringLiteral("/./dest-1/Hollisk 数据迁移/qq/../qq/QQ/")); }, H::ok},
        {"through an intermediate link", [&] { relink(alias + QStringLiteral("/dest-1/Hollisk 数据迁移/qq/QQ")); },
         H::linkBroken},
        {"elsewhere", [&] { relink(aliases.path()); }, H::linkBroken},
        {"a real folder restored by hand",
         [&] {
             ::unlink(QFile::encodeName(c.data).constData());
             QDir().mkpath(c.data);
         },
         H::linkMissing},
        {"a file",
         [&] {
             QDir(c.data).removeRecursively();
             writeFile(c.data, "x");
         },
         H::linkBroken},
        {"nothing", [&] { ::unlink(QFile::encodeName(c.data).constData()); }, H::sourceMissing},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.arrange();
        EXPECT_EQ(RelocationEngine::health(*record, env_), RelocationHealth::of(row.expected));
    }
    relink(target);
    QDir(target).removeRecursively();
    EXPECT_EQ(RelocationEngine::health(*record, env_), RelocationHealth::of(H::targetMissing));
}

// ---------------------------------------------------------------- records from a ledger nobody should trust

TEST_F(EngineScene, HostileRecordsAreRefusedAndTouchNothing)
{
    const Case c = newCase();
    buildDataTree(c.data);
    const auto record = migrate(c);
    ASSERT_TRUE(record);
    const Manifest target = manifest(c.target());

    // Decoys a forged record might aim at: a folder outside the home, and a folder on the disk outside
    // the migration folder, each with a link in its place.
    QTemporaryDir outside;
    const QString victim = outside.path() + QStringLiteral("/QQ");
    buildDataTree(victim);
    const Manifest victimBefore = manifest(victim);
    const QString linkedTarget = disk_->mountPoint() + QStringLiteral("/photos/qq/QQ");
    buildDataTree(linkedTarget);
    const Manifest onDiskBefore = manifest(linkedTarget);
    makeSymlink(disk_->mountPoint() + QStringLiteral("/photos"),
                disk_->mountPoint() + QStringLiteral("/linked/Hollisk 数据迁移"));

    struct Row {
        const char* name;
        std::function<void(RelocationRecord&)> forge;
        Kind expected;
    };
    const std::vector<Row> rows = {
        {"source outside the home", [&](RelocationRecord& r) { r.sourcePath = victim; }, Kind::sourceMissing},
        {"source of another app",
         [&](RelocationRecord& r) { r.sourcePath = c.home + u'/' + catalogueRule("wecom").dataPathCandidates.first(); },
         Kind::targetMissing},  // its name is not the target's
        {"source climbing out of the home",
         [&](RelocationRecord& r) {
             r.sourcePath = c.home + QStringLiteral("/../../") + outside.path() + QStringLiteral("/QQ");
         },
         Kind::sourceMissing},
        {"app not in the catalogue", [&](RelocationRecord& r) { r.appID = QStringLiteral("../qq"); },
         Kind::targetMissing},
        {"target outside the migration folder",
         [&](RelocationRecord& r) { r.targetRelativePath = QStringLiteral("photos/qq/QQ"); }, Kind::targetMissing},
        {"target climbing out with dot-dot",
         [&](RelocationRecord& r) {
             r.targetRelativePath = QStringLiteral("dest-1/Hollisk 数据迁移/qq/../../../photos/qq/QQ");
         },
         Kind::targetMissing},
        {"migration folder that is a link",
         [&](RelocationRecord& r) { r.targetRelativePath = QStringLiteral("linked/Hollisk 数据迁移/qq/QQ"); },
         Kind::targetMissing},
        {"target named after another folder",
         [&](RelocationRecord& r) { r.targetRelativePath = QStringLiteral("dest-1/Hollisk 数据迁移/qq/Other"); },
         Kind::targetMissing},
        {"no volume",
         [&](RelocationRecord& r) {
             r.volumeUUID.reset();
             r.targetPath = linkedTarget;
         },
         Kind::targetMissing},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RelocationRecord forged = *record;
        row.forge(forged);
        ops_->reset();
        const auto restored = RelocationEngine::restore(forged, c.home, flag_, {}, env_);
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error().kind, row.expected);
        const auto repaired = RelocationEngine::repair(forged, c.home, env_);
        ASSERT_FALSE(repaired);
        EXPECT_EQ(repaired.error().kind, row.expected);
        EXPECT_TRUE(ops_->calls.empty()) << "a refused record changed something";
        EXPECT_EQ(manifest(victim), victimBefore);
        EXPECT_EQ(manifest(linkedTarget), onDiskBefore);
        EXPECT_EQ(manifest(c.target()), target);
        EXPECT_EQ(linkText(c.data), c.target());
    }
}

// ---------------------------------------------------------------- texts

TEST(RelocationErrorTexts, EveryKeyIsInBothTablesAndFilledIn)
{
    struct Row {
        RelocationError error;
        QStringList mustContain;
    };
    RelocationError space = RelocationError::of(Kind::insufficientSpace);
    space.needed = 1050001;
    space.available = 2048;
    const std::vector<Row> rows = {
        {RelocationError::of(Kind::appRunning, QStringLiteral("QQ")), {QStringLiteral("QQ")}},
        {space, {SizeAccountant::format(1050001).text(), SizeAccountant::format(2048).text()}},
        {RelocationError::of(Kind::copyFailed, QStringLiteral("disk gone")), {QStringLiteral("disk gone")}},
        {RelocationError::of(Kind::verificationFailed, QStringLiteral("a/b")), {QStringLiteral("a/b")}},
        {RelocationError::of(Kind::linkFailed, QStringLiteral("busy")), {QStringLiteral("busy")}},
        {RelocationError::of(Kind::badDestination), {}},
        {RelocationError::of(Kind::sameVolume), {}},
        {RelocationError::of(Kind::pathOverlap), {}},
        {RelocationError::of(Kind::cancelled), {}},
        {RelocationError::of(Kind::sourceMissing), {}},
        {RelocationError::of(Kind::alreadyMigrated), {}},
        {RelocationError::of(Kind::targetExists), {}},
        {RelocationError::of(Kind::targetMissing), {}},
        {RelocationError::of(Kind::sourceIsRealDirectory), {}},
        {RelocationError::of(Kind::sourceHoldsMount, QStringLiteral("/home/u/QQ/shared")),
         {QStringLiteral("/home/u/QQ/shared")}},
        {RelocationError::of(Kind::folderInUse, QStringLiteral("sqlite3")), {QStringLiteral("sqlite3")}},
        {RelocationError::of(Kind::journalFailed, QStringLiteral("read-only")), {QStringLiteral("read-only")}},
    };
    EXPECT_EQ(rows.size(), 17u) << "one row for each kind";
    for (const char* language : {"en", "zh-Hans"}) {
        const auto table = LanguageStore::Table::load(QStringLiteral(":/i18n/%1.json").arg(QLatin1String(language)),
                                                      QLatin1String(language));
        ASSERT_TRUE(table) << language;
        for (const Row& row : rows) {
            const QString key = row.error.descriptionKey();
            SCOPED_TRACE(std::string(language) + " " + key.toStdString());
            ASSERT_TRUE(key.startsWith(QStringLiteral("error.relocation.")));
            const QString format = table->text(key);
            ASSERT_NE(format, key) << "missing";
            EXPECT_EQ(format.count(QStringLiteral("%@")), row.mustContain.size());
        }
    }
    for (const Row& row : rows) {
        const QString text = row.error.errorDescription();
        for (const QString& part : row.mustContain)
            EXPECT_TRUE(text.contains(part)) << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("%@")));
    }
}

}  // namespace
}  // namespace tarnwick::test

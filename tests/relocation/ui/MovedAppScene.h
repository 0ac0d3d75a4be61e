/*
 * Provides the fixture for panel tests that need an app's folder really moved to another disk.
 * SetUp() mounts the disk, fills the folder and records its manifest; a test then builds a store
 * from context() and calls moveOut() to take it through the wizard. The ledger, defaults and mount
 * declaration belong to the fixture, so a store built later in the same test finds what an earlier
 * one left.
 */
#pragma once
#include "apps/AppBundles.h"
#include "platform/home/Defaults.h"
#include "platform/system/FolderUsers.h"
#include "platform/gui/Launcher.h"
#include "apps/RunningApps.h"
#include "relocation/RelocationEngineFixtures.h"
#include "relocation/RelocationStore.h"
#include "support/LoopDisk.h"
#include "support/ScriptedFolderChooser.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <memory>

namespace tarnwick::test {

// QQ's data folder in a temporary home and a loop-mounted disk declared external: the panel as a user sees it
// with real data that can be moved out, back, and have its disk unplugged.
class MovedAppScene : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString why;
        disk_ = LoopDisk::create(
            {.sizeBytes = 64LL << 20, .uuid = {}, .label = QStringLiteral("T7"), .mountOptions = {}}, &why);
        if (!disk_)
            GTEST_SKIP() << why.toStdString();
        mounts_->mountPoint = disk_->mountPoint();
        // The image is created with no UUID requested; the declaration supplies the fixed one that
        // the store sees.
        mounts_->declaredUuid = kDiskUuid;
        mounts_->declaredLabel = QStringLiteral("T7");
        destination_ = disk_->mountPoint() + QStringLiteral("/moved");
        ASSERT_TRUE(QDir().mkpath(destination_));
        data_ = home_.path(QStringLiteral(".config/QQ"));
        buildDataTree(data_, 12, false);
        // Taken before anything moves, so tests can compare the folder with it after a move in
        // either direction.
        before_ = manifest(data_);
        inventory_->pathsByIdentifier[QStringLiteral("qq")] = {QStringLiteral("/usr/share/applications/qq.desktop")};
    }

    // Stores get raw pointers to defaults_ and launcher_, so they must not outlive the fixture.
    // The mounts are shared rather than copied, so a test can change mounts_ under a store that
    // already exists.
    RelocationStore::Dependencies context()
    {
        RelocationStore::Dependencies c;
        c.defaults = &defaults_;
        c.ledgerPath = ledgerPath();
        c.home = home_.home();
        c.installedApps = inventory_;
        c.launcher = &launcher_;
        c.environment.mounts = mounts_;
        c.environment.runningApps = std::make_shared<FakeRunningApps>();
        c.environment.folderUsers = std::make_shared<FakeFolderUsers>();
        return c;
    }
    // Lies under the temporary home and not on the loop disk, so it stays readable while that disk
    // is unmounted.
    QString ledgerPath() const { return home_.root() + QStringLiteral("/data/relocation-ledger.json"); }

    // The result points into the store's own rows: use it before the store rebuilds them. It is
    // null if no row has that rule id.
    static const RelocationStore::AppRow* rowOf(const RelocationStore& store, const char* id)
    {
        for (const auto& row : store.state().appRows)
            if (row.rule.id == QLatin1String(id))
                return &row;
        return nullptr;
    }

    // Loaded, the disk chosen, and QQ's folder moved out through the store; the record it made.
    std::optional<RelocationRecord> moveOut(RelocationStore& store)
    {
        // A store already loaded, for example by a panel, isn't loaded again, and a supported
        // destination is kept.
        if (!store.state().hasLoaded) {
            store.load(true);
            EXPECT_TRUE(settle([&] { return store.state().hasLoaded; }));
        }
        if (!store.destinationSupported()) {
            store.useChosenDestination(destination_);
        }
        const auto* row = rowOf(store, "qq");
        EXPECT_TRUE(row && row->dataURL);
        // ASSERT macros can't be used in a function that returns a value, so the failure is
        // recorded above and the return is explicit.
        if (!row || !row->dataURL)
            return std::nullopt;
        store.openWizard(*row);
        store.startMigration();
        EXPECT_TRUE(settle([&] { return !store.state().isWorking; }));
        // Copied before closeWizard(), so the result doesn't depend on what the wizard's state
        // holds afterwards. It is empty if the move failed.
        const auto made = store.state().wizardRecord;
        EXPECT_TRUE(made) << store.state().wizardError.value_or(QString()).toStdString();
        store.closeWizard();
        return made;
    }

    TempHome home_;
    MemoryDefaults defaults_;
    FakeLauncher launcher_;
    // Not part of context(): a test passes it to the panel and sets the answers it will give.
    std::shared_ptr<ScriptedFolderChooser> chooser_ = std::make_shared<ScriptedFolderChooser>();
    std::shared_ptr<FakeInstalledApps> inventory_ = std::make_shared<FakeInstalledApps>();
    std::unique_ptr<LoopDisk> disk_;
    std::shared_ptr<DeclaredMountInfo> mounts_ = std::make_shared<DeclaredMountInfo>();
    QString destination_, data_;
    Manifest before_;
};

}  // namespace tarnwick::test

#include "relocation/ui/RelocationPanelView.h"

#include "core/ui/ElidedLabel.h"
#include "platform/data/Format.h"
#include "relocation/ui/MovedAppScene.h"
#include "scan/SizeAccountant.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>

namespace tarnwick::test {
namespace {

using State = RelocationRecord::State;

QString t(const char* key)
{
    return RelocationStore::text(QString::fromLatin1(key));
}

class PanelStates : public MovedAppScene {
protected:
    static QString labelText(const QWidget& panel, const char* name)
    {
        QApplication::processEvents();
        if (auto* e = panel.findChild<ElidedLabel*>(QString::fromLatin1(name)))
            return e->text();
        auto* l = panel.findChild<QLabel*>(QString::fromLatin1(name));
        return l ? l->text() : QStringLiteral("<none>");
    }
    static QWidget* find(const QWidget& panel, const char* name)
    {
        return panel.findChild<QWidget*>(QString::fromLatin1(name));
    }
    void refresh(RelocationStore& store, const QWidget& panel)
    {
        auto* button = panel.findChild<QAbstractButton*>(QStringLiteral("relocation.refresh"));
        ASSERT_TRUE(button);
        button->click();
        ASSERT_TRUE(settle([&] { return !store.state().isLoading; }));
    }
};

// A folder the panel refuses names the rule that refused it, beside the hint; a folder it takes shows neither.
TEST_F(PanelStates, ARefusedDestinationSaysWhichRuleRefusedIt)
{
    struct Case {
        const char* name;
        std::function<void(DeclaredMountInfo&)> declare;
        QString reason;
    } cases[] = {
        {"an internal disk", [](DeclaredMountInfo& m) { m.declaredExternal = false; },
         formatLocalized(t("relocation.destination.internal"), {QStringLiteral("T7")})},
        {"no file-system UUID", [](DeclaredMountInfo& m) { m.declaredUuid.reset(); },
         formatLocalized(t("relocation.destination.noUUID"), {QStringLiteral("T7")})},
        {"a file system without links", [](DeclaredMountInfo& m) { m.declaredFileSystem = QStringLiteral("vfat"); },
         formatLocalized(t("relocation.destination.fileSystem"), {QStringLiteral("T7"), QStringLiteral("FAT")})},
        {"an external disk that keeps links", [](DeclaredMountInfo&) {}, QStringLiteral("<none>")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mounts_->declaredUuid = kDiskUuid;
        mounts_->declaredExternal = true;
        mounts_->declaredFileSystem.reset();
        c.declare(*mounts_);
        RelocationStore store(context());
        RelocationPanelView panel(store, chooser_);
        panel.show();
        ASSERT_TRUE(settle([&] { return store.state().hasLoaded; }));
        chooser_->answers = {destination_};
        panel.findChild<QAbstractButton*>(QStringLiteral("relocation.destination.choose"))->click();
        EXPECT_EQ(labelText(panel, "relocation.destination.label"), QStringLiteral("T7"));
        EXPECT_EQ(labelText(panel, "relocation.destination.reason"), c.reason);
        const bool refused = c.reason != QStringLiteral("<none>");
        EXPECT_EQ(bool(find(panel, "relocation.destination.warning")), refused);
        EXPECT_EQ(find(panel, "relocation.migrate.qq")->isEnabled(), !refused);
    }
}

// A moved app keeps its path and size through Refresh, also while its disk is unplugged; with the disk gone
// the success notice goes, and the destination is named after its disk, not after the disk that now holds
// the empty mount point.
TEST_F(PanelStates, AMovedAppThroughRefreshAndAnUnpluggedDisk)
{
    RelocationStore store(context());
    RelocationPanelView panel(store, chooser_);
    panel.show();
    ASSERT_TRUE(settle([&] { return store.state().hasLoaded; }));
    // The notice gives the size the data had where it was; the row then measures it where it is (its
    // folders take their own disk's blocks).
    const QString sizeBefore = labelText(panel, "relocation.size.qq");
    ASSERT_TRUE(sizeBefore.endsWith(QLatin1String("B"))) << sizeBefore.toStdString();
    const auto record = moveOut(store);
    ASSERT_TRUE(record);
    EXPECT_EQ(labelText(panel, "relocation.notice.message.text"),
              formatLocalized(t("relocation.toast.migrated"), {t("relocation.app.qq"), sizeBefore}));
    const qint64 size = SizeAccountant::measure(record->targetPath).allocatedBytes;
    ASSERT_GT(size, 0);
    const QString sizeText = SizeAccountant::format(size).text();

    refresh(store, panel);
    EXPECT_EQ(labelText(panel, "relocation.path.qq"), record->targetPath);
    EXPECT_EQ(labelText(panel, "relocation.size.qq"), sizeText);

    ASSERT_TRUE(disk_->unmount());
    store.refreshHealth();
    EXPECT_TRUE(find(panel, "relocation.notice.repair.qq"));
    EXPECT_FALSE(store.state().message) << "the moved notice stays beside the warning that the disk is gone";
    EXPECT_FALSE(find(panel, "relocation.notice.message"));
    EXPECT_EQ(labelText(panel, "relocation.destination.label"), QStringLiteral("T7"));
    EXPECT_EQ(labelText(panel, "relocation.destination.reason"),
              formatLocalized(t("relocation.destination.notConnected"), {QStringLiteral("T7")}));
    EXPECT_FALSE(find(panel, "relocation.migrate.qq"));

    refresh(store, panel);
    EXPECT_EQ(labelText(panel, "relocation.path.qq"), record->targetPath);
    EXPECT_EQ(labelText(panel, "relocation.size.qq"), sizeText);
    ASSERT_TRUE(disk_->mountAgain());
}

// The disk back and the app started again: the first load's check is recorded, so the badge and the ledger
// agree (pending verification), not "On external disk" over a record the ledger still calls broken.
TEST_F(PanelStates, TheBadgeAndTheLedgerAgreeAfterTheDiskComesBack)
{
    {
        RelocationStore store(context());
        ASSERT_TRUE(moveOut(store));
        ASSERT_TRUE(disk_->unmount());
        store.refreshHealth();
        ASSERT_EQ(store.records().at(0).state, State::broken);
    }
    ASSERT_TRUE(disk_->mountAgain());
    RelocationStore store(context());
    RelocationPanelView panel(store, chooser_);
    panel.show();
    ASSERT_TRUE(settle([&] { return store.state().hasLoaded; }));
    EXPECT_EQ(labelText(panel, "relocation.status.qq.text"), t("relocation.status.pendingVerification"));
    const auto records = RelocationLedger(ledgerPath()).load();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].state, State::pendingVerification);
    EXPECT_FALSE(find(panel, "relocation.notice.repair.qq"));
}

}  // namespace
}  // namespace tarnwick::test

#include "relocation/ui/RelocationWizardSheet.h"

#include "core/ui/ElidedLabel.h"
#include "platform/home/Defaults.h"
#include "scan/SizeAccountant.h"
#include "relocation/RelocationEngineFixtures.h"
#include "relocation/ui/RelocationPanelView.h"
#include "support/TempHome.h"

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QFontMetrics>
#include <QLabel>
#include <QTest>
#include <QThreadPool>

#include <optional>

namespace tarnwick::test {
namespace {

QString t(const char* key)
{
    return RelocationStore::text(QString::fromLatin1(key));
}

QString text(const QWidget& w, const char* name)
{
    if (auto* e = w.findChild<ElidedLabel*>(QString::fromLatin1(name)))
        return e->text();
    auto* l = w.findChild<QLabel*>(QString::fromLatin1(name));
    return l ? l->text() : QStringLiteral("<none>");
}

QAbstractButton* button(const QWidget& w, const char* name)
{
    return w.findChild<QAbstractButton*>(QString::fromLatin1(name));
}

class Wizard : public ::testing::Test {
protected:
    RelocationStore::Dependencies context()
    {
        RelocationStore::Dependencies c;
        c.defaults = &defaults_;
        c.ledgerPath = home_.root() + QStringLiteral("/data/relocation-ledger.json");
        c.home = home_.home();
        c.installedApps = std::make_shared<FileSystemInstalledApps>(QStringList{home_.makeDir(QStringLiteral("Apps"))});
        return c;
    }
    // The store's wizard open on QQ's data folder, with no destination chosen.
    void openOnQQ(RelocationStore& store)
    {
        const QString data = home_.makeDir(QStringLiteral("Library/QQ"));
        store.presentRows({{catalogueRule("qq"), data, true, 0, std::nullopt, std::nullopt}}, {});
        store.openWizard(store.state().appRows[0]);
    }
    TempHome home_;
    MemoryDefaults defaults_;
};

TEST_F(Wizard, ConfirmWithoutAUsableDestination)
{
    RelocationStore store(context());
    openOnQQ(store);
    RelocationWizardSheet sheet(store);
    EXPECT_EQ(sheet.width(), 560);
    EXPECT_EQ(text(sheet, "relocation.wizard.source"), QStringLiteral("~/Library/QQ"));
    EXPECT_EQ(text(sheet, "relocation.wizard.size"), QStringLiteral("—"));
    EXPECT_EQ(text(sheet, "relocation.wizard.target"), t("deepclean.noDestination"));
    sheet.findChild<QCheckBox*>(QStringLiteral("relocation.wizard.acknowledge"))->setChecked(true);
    EXPECT_FALSE(button(sheet, "relocation.wizard.start")->isEnabled());

    // An internal folder as destination: still refused.
    store.useChosenDestination(home_.makeDir(QStringLiteral("Inside")));
    EXPECT_TRUE(sheet.acknowledged());
    EXPECT_TRUE(sheet.findChild<QCheckBox*>(QStringLiteral("relocation.wizard.acknowledge"))->isChecked());
    EXPECT_NE(text(sheet, "relocation.wizard.target"), t("deepclean.noDestination"));
    EXPECT_FALSE(button(sheet, "relocation.wizard.start")->isEnabled());
    store.startMigration();
    EXPECT_TRUE(text(sheet, "relocation.wizard.error").startsWith(t("error.relocation.badDestination")));

    button(sheet, "relocation.wizard.cancel")->click();
    EXPECT_FALSE(store.state().wizardRule);
}

// A step opens with its first control focused and its focus drawn; Space ticks the box, Tab moves on and Return
// presses the focused button.
TEST_F(Wizard, KeysReachTheStepsControlsWithTheFocusShown)
{
    RelocationStore store(context());
    openOnQQ(store);
    RelocationWizardSheet sheet(store);
    sheet.show();
    QApplication::setActiveWindow(&sheet);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet));
    auto* box = sheet.findChild<QCheckBox*>(QStringLiteral("relocation.wizard.acknowledge"));
    ASSERT_EQ(QApplication::focusWidget(), box);
    // Its focus ring is drawn: without it the box looks otherwise.
    const QImage shown = box->grab().toImage();
    sheet.setAttribute(Qt::WA_KeyboardFocusChange, false);
    EXPECT_NE(box->grab().toImage(), shown) << "no focus ring on the first control";
    sheet.setAttribute(Qt::WA_KeyboardFocusChange, true);

    QTest::keyClick(box, Qt::Key_Space);
    EXPECT_TRUE(sheet.acknowledged());
    ASSERT_FALSE(button(sheet, "relocation.wizard.start")->isEnabled()) << "no usable destination here";
    QTest::keyClick(box, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), button(sheet, "relocation.wizard.cancel"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_FALSE(store.state().wizardRule) << "Return did not press the focused button";
}

// The source path: at most two lines, cut in the middle, never broken up at each "/" into more lines.
TEST_F(Wizard, ALongSourcePathTakesAtMostTwoLinesCutInTheMiddle)
{
    RelocationStore store(context());
    const QString deep =
        QStringLiteral("Library/Containers/com.tencent.xinWeChat/Data/Library/Application Support/"
                       "com.tencent.xinWeChat/2.0b4.0.9/8a7f9c0d1e2b3a4c5d6e7f8091a2b3c4/Message/MessageTemp");
    const QString data = home_.makeDir(deep);
    store.presentRows({{catalogueRule("wechat"), data, true, 0, std::nullopt, std::nullopt}}, {});
    store.openWizard(store.state().appRows[0]);
    RelocationWizardSheet sheet(store);
    sheet.show();
    QApplication::processEvents();
    auto* source = sheet.findChild<ElidedLabel*>(QStringLiteral("relocation.wizard.source"));
    ASSERT_TRUE(source);
    const QString full = QStringLiteral("~/") + deep;
    EXPECT_EQ(source->text(), full);
    const QFontMetrics fm(source->font());
    ASSERT_GT(fm.horizontalAdvance(full), 2 * source->width()) << "the fixture path must need more than two lines";
    const QStringList lines = source->shownText().split(u'\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(full.startsWith(lines[0])) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("…")));
    EXPECT_TRUE(full.endsWith(lines[1].mid(1))) << lines[1].toStdString();
    for (const QString& line : lines)
        EXPECT_LE(fm.horizontalAdvance(line), source->contentsRect().width());
    EXPECT_EQ(source->height(), 2 * fm.height());

    // Short enough for two lines: all of it, in two lines; for one: one line.
    const QString twoLines = full.left(int(full.size() * source->width() * 3 / 2 / fm.horizontalAdvance(full)));
    source->setText(twoLines);
    const QStringList whole = source->shownText().split(u'\n');
    ASSERT_EQ(whole.size(), 2) << twoLines.toStdString();
    EXPECT_EQ(whole.join(QString()), twoLines);
    source->setText(QStringLiteral("~/QQ"));
    EXPECT_EQ(source->shownText(), QStringLiteral("~/QQ"));
}

class WizardOnDisk : public EngineScene {
protected:
    // A store over the case's home, the case's destination chosen, QQ's data folder listed.
    std::unique_ptr<RelocationStore> storeFor(const Case& c)
    {
        // Made after the scene's disk: a home made first would hold the disk's image in its TMPDIR and go
        // before the disk is unmounted, so it could not be removed.
        if (!ledgerHome_)
            ledgerHome_.emplace();
        RelocationStore::Dependencies context;
        context.defaults = &defaults_;
        context.ledgerPath = ledgerHome_->root() + QStringLiteral("/relocation-ledger-%1.json").arg(++stores_);
        context.home = c.home;
        context.environment = env_;
        // Nothing uses the data folder here. The system's look reads the open files of every process of the
        // account, which on a loaded machine took longer than the test waits.
        context.environment.folderUsers = std::make_shared<FakeFolderUsers>();
        auto store = std::make_unique<RelocationStore>(context);
        store->useChosenDestination(c.destination);
        store->presentRows({{catalogueRule("qq"), c.data, true, 4096, std::nullopt, std::nullopt}}, {});
        return store;
    }
    std::optional<TempHome> ledgerHome_;
    MemoryDefaults defaults_;
    int stores_ = 0;
};

TEST_F(WizardOnDisk, CancelReturnsToConfirmThenDoneAndRollback)
{
    const Case c = newCase();
    buildDataTree(c.data, 200, false);
    const auto owned = storeFor(c);
    RelocationStore& store = *owned;

    RelocationPanelView panel(store);
    button(panel, "relocation.migrate.qq")->click();
    auto* sheet = panel.findChild<RelocationWizardSheet*>(QStringLiteral("relocation.wizard"));
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(text(*sheet, "relocation.wizard.size"), SizeAccountant::format(4096).text());
    auto* start = button(*sheet, "relocation.wizard.start");
    EXPECT_FALSE(start->isEnabled());
    sheet->findChild<QCheckBox*>(QStringLiteral("relocation.wizard.acknowledge"))->setChecked(true);
    ASSERT_TRUE(start->isEnabled());

    // Cancelled in the copy: back to confirm with the error, the box still checked.
    ops_->before = [&](FaultyOps::Op op, int n) {
        if (op == FaultyOps::CopyFileAt && n == 1)
            QMetaObject::invokeMethod(
                &store, [&] { store.cancelWork(); }, Qt::BlockingQueuedConnection);
    };
    start->click();
    ASSERT_TRUE(store.state().isWorking);
    EXPECT_EQ(text(*sheet, "relocation.wizard.phase"), t("relocation.phase.copying"));
    EXPECT_FALSE(panel.findChild<QWidget*>(QStringLiteral("relocation.progress")));
    ASSERT_TRUE(settle([&] { return !store.state().isWorking; }));
    ASSERT_TRUE(store.state().wizardError);
    EXPECT_EQ(text(*sheet, "relocation.wizard.error"), *store.state().wizardError);
    EXPECT_TRUE(sheet->findChild<QCheckBox*>(QStringLiteral("relocation.wizard.acknowledge"))->isChecked());

    ops_->before = {};
    button(*sheet, "relocation.wizard.start")->click();
    ASSERT_TRUE(settle([&] { return !store.state().isWorking; }));
    ASSERT_TRUE(store.state().wizardRecord) << store.state().wizardError.value_or(QString()).toStdString();
    ASSERT_TRUE(button(*sheet, "relocation.wizard.finish"));
    // The last step starts on its Done button, and Return presses whichever button has the focus.
    EXPECT_EQ(sheet->focusWidget(), button(*sheet, "relocation.wizard.finish"));
    EXPECT_TRUE(sheet->testAttribute(Qt::WA_KeyboardFocusChange));

    // Rolling back closes the sheet before the work starts.
    bool sheetGoneWhenWorkBegan = false;
    QObject::connect(&store, &RelocationStore::changed, [&] {
        if (store.state().isWorking)
            sheetGoneWhenWorkBegan = !store.state().wizardRule && !panel.findChild<RelocationWizardSheet*>();
    });
    button(*sheet, "relocation.wizard.rollback")->setFocus(Qt::BacktabFocusReason);
    QTest::keyClick(button(*sheet, "relocation.wizard.rollback"), Qt::Key_Return);
    EXPECT_TRUE(sheetGoneWhenWorkBegan);
    EXPECT_TRUE(panel.findChild<QWidget*>(QStringLiteral("relocation.progress")));
    ASSERT_TRUE(settle([&] { return !store.state().isWorking && store.state().hasLoaded; }));
    EXPECT_EQ(RelocationEngine::pathKind(c.data), RelocationEngine::ItemKind::directory);
}

// Start Moving is the sheet's default button once the risk box is ticked: Return or the keypad's Enter on the
// box starts the move, which ends with the data on the other disk behind a link. Before the tick it does nothing.
TEST_F(WizardOnDisk, ReturnStartsTheMoveOnceStartIsEnabled)
{
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        SCOPED_TRACE(key == Qt::Key_Return ? "Return" : "Enter");
        const Case c = newCase();
        buildDataTree(c.data, 20, false);
        const auto owned = storeFor(c);
        RelocationStore& store = *owned;

        RelocationPanelView panel(store);
        panel.show();
        button(panel, "relocation.migrate.qq")->click();
        auto* sheet = panel.findChild<RelocationWizardSheet*>(QStringLiteral("relocation.wizard"));
        ASSERT_TRUE(sheet);
        QApplication::setActiveWindow(sheet);
        ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
        auto* box = sheet->findChild<QCheckBox*>(QStringLiteral("relocation.wizard.acknowledge"));
        ASSERT_EQ(QApplication::focusWidget(), box);

        QTest::keyClick(box, key);
        EXPECT_FALSE(store.state().isWorking);
        EXPECT_TRUE(store.state().wizardRule) << "Return before the tick closed the sheet";

        QTest::keyClick(box, Qt::Key_Space);
        ASSERT_TRUE(button(*sheet, "relocation.wizard.start")->isEnabled());
        QTest::keyClick(QApplication::focusWidget(), key);
        EXPECT_TRUE(store.state().isWorking || store.state().wizardRecord) << "Return did not start the move";
        ASSERT_TRUE(settle([&] { return !store.state().isWorking; }));
        ASSERT_TRUE(store.state().wizardRecord) << store.state().wizardError.value_or(QString()).toStdString();
        EXPECT_EQ(RelocationEngine::pathKind(c.data), RelocationEngine::ItemKind::symlink);
    }
}

}  // namespace
}  // namespace tarnwick::test

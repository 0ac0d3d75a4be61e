/*
 * Checks the menu bar's commands: their order and texts, which are enabled in each phase, what
 * their shortcuts trigger, which help page opens and how titles change with the language. The
 * fixture builds the menus on a real window with fake platform and launcher objects. Each
 * command's callback only appends its name to a shared list, so a test drives a menu item or key
 * and then compares the list.
 */
#include "app/AppMenuCommands.h"

#include "core/LanguageStore.h"
#include "platform/home/Defaults.h"
#include "platform/gui/Launcher.h"
#include "platform/system/PlatformInfo.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using Phase = CycleProgress::Phase;

// Member order matters: members are destroyed in reverse, so the window and its menu bar go before
// the language store and the launcher they were given, and the store goes before the defaults and
// platform it points to.
class AppMenuCommandsTest : public ::testing::Test {
public:
    MemoryDefaults defaults;
    FakePlatformInfo platform;
    FakeLauncher launcher;
    std::unique_ptr<LanguageStore> language;
    // Names of the commands run so far, in order; a test that checks several steps clears it in
    // between.
    QStringList calls;
    QMainWindow window;
    QLineEdit* search = nullptr;
    AppMenuCommands* menus = nullptr;

    void SetUp() override
    {
        platform.languages = {"en-US"};
        LanguageStore::Configuration c;
        c.defaults = &defaults;
        c.platform = &platform;
        language = std::make_unique<LanguageStore>(c);

        auto* central = new QWidget;
        auto* layout = new QVBoxLayout(central);
        search = new QLineEdit(central);
        // A second text field gives the shortcut test somewhere to put the focus other than the
        // search field.
        auto* other = new QLineEdit(central);
        other->setObjectName("other");
        layout->addWidget(search);
        layout->addWidget(other);
        window.setCentralWidget(central);

        AppMenuCommands::Configuration mc;
        mc.language = language.get();
        mc.launcher = &launcher;
        mc.webHost = QUrl("https://vendor.test");
        // Returns a callback that holds its own copy of the name. The list below fills the actions
        // by position, so its order must match the order of the fields in the configuration.
        auto record = [this](const QString& name) { return [this, name] { calls << name; }; };
        mc.actions = {record("about"),   record("checkForUpdates"),   record("settings"),
                      record("quit"),    record("startScan"),         record("backHome"),
                      record("history"), record("selectRecommended"), record("deselectAll")};
        menus = AppMenuCommands::build(window.menuBar(), mc);
        window.show();
        window.activateWindow();
        // Window shortcuts fire only in the active window, so the key tests depend on this wait.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    // The result follows the order of the list below, not the order of enabling, so expected lists
    // must be written in that same order.
    QStringList enabledCleanupCommands() const
    {
        QStringList enabled;
        for (const char* name : {"menu.scan", "menu.backHome", "history.title", "menu.selectAll", "menu.deselectAll"})
            if (menus->action(name)->isEnabled())
                enabled << name;
        return enabled;
    }
};

TEST_F(AppMenuCommandsTest, MenusAndTheirOrder)
{
    const QList<QAction*> top = window.menuBar()->actions();
    ASSERT_EQ(top.size(), 3);
    QStringList names;
    for (QAction* item : top[0]->menu()->actions())
        names << (item->isSeparator() ? "-" : item->objectName());
    // A separator is recorded as "-", which pins the grouping as well as the order.
    EXPECT_EQ(names, (QStringList{"menu.app.about", "menu.checkUpdates", "-", "menu.settings", "-", "menu.quit"}));
    names.clear();
    for (QAction* item : top[1]->menu()->actions())
        names << (item->isSeparator() ? "-" : item->objectName());
    EXPECT_EQ(names, (QStringList{"menu.scan", "menu.backHome", "history.title", "-", "menu.selectAll",
                                  "menu.deselectAll", "-"}));
    EXPECT_EQ(menus->action("menu.app.about")->text(), "About Tarnwick");
    EXPECT_EQ(menus->action("menu.app.about")->menuRole(), QAction::AboutRole);
    EXPECT_EQ(menus->action("menu.quit")->menuRole(), QAction::QuitRole);
    EXPECT_EQ(menus->action("menu.quit")->shortcut(), QKeySequence("Ctrl+Q"));
    EXPECT_EQ(menus->action("menu.settings")->shortcut(), QKeySequence("Ctrl+,"));
    EXPECT_EQ(top[1]->text(), "File");

    menus->action("menu.app.about")->trigger();
    menus->action("menu.checkUpdates")->trigger();
    EXPECT_EQ(calls, (QStringList{"about", "checkForUpdates"}));
}

TEST_F(AppMenuCommandsTest, EnabledPerPhase)
{
    const QList<std::pair<Phase, QStringList>> cases = {
        {Phase::home, {"menu.scan", "history.title"}},
        {Phase::scanning, {"history.title"}},
        {Phase::cleaning, {"history.title"}},
        {Phase::results, {"menu.backHome", "history.title", "menu.selectAll", "menu.deselectAll"}},
        {Phase::done, {"menu.backHome", "history.title"}},
    };
    // The same menus pass through all the phases, so a command left enabled by the previous phase
    // would show up here.
    for (const auto& [phase, enabled] : cases) {
        menus->setPhase(phase);
        EXPECT_EQ(enabledCleanupCommands(), enabled) << static_cast<int>(phase);
    }
}

TEST_F(AppMenuCommandsTest, ShortcutsFollowThePhase)
{
    window.findChild<QLineEdit*>("other")->setFocus();
    menus->setPhase(Phase::results);
    // Keys are sent to the window itself, so no text field gets the chance to claim Ctrl+A first.
    QTest::keyClick(&window, Qt::Key_R, Qt::ControlModifier);
    QTest::keyClick(&window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&window, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(&window, Qt::Key_H, Qt::ControlModifier | Qt::ShiftModifier);
    // Four keys but three calls: Ctrl+R starts a scan, which is disabled in the results phase. On
    // home it is the reverse, with Ctrl+R working and Ctrl+A doing nothing.
    EXPECT_EQ(calls, (QStringList{"selectRecommended", "deselectAll", "history"}));

    calls.clear();
    menus->setPhase(Phase::home);
    QTest::keyClick(&window, Qt::Key_R, Qt::ControlModifier);
    QTest::keyClick(&window, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(calls, QStringList{"startScan"});

    // A focused text field keeps Ctrl+A for its own text.
    calls.clear();
    menus->setPhase(Phase::results);
    search->setText("cache");
    search->setFocus();
    // Starts without a selection, so the selected text checked below can only come from Ctrl+A.
    search->deselect();
    QTest::keyClick(search, Qt::Key_A, Qt::ControlModifier);
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_EQ(search->selectedText(), "cache");
}

TEST_F(AppMenuCommandsTest, HelpPageByLanguage)
{
    // A regional code falls back to its language, as de-AT to de, and a language without a page,
    // here pt-PT, falls back to English. The two Chinese scripts have separate pages.
    const QList<std::pair<QString, QString>> cases = {
        {"zh-Hans", "https://vendor.test/zh/cleanup/manual"},
        {"zh-Hant", "https://vendor.test/zh-hant/cleanup"},
        {"de-AT", "https://vendor.test/de/cleanup"},
        {"pt-PT", "https://vendor.test/en/cleanup"},
    };
    for (const auto& [languageCode, url] : cases)
        EXPECT_EQ(AppMenuCommands::helpURL(languageCode, QUrl("https://vendor.test")).toString(), url)
            << languageCode.toStdString();
    menus->action("menu.help")->trigger();
    EXPECT_EQ(launcher.opened(), QList<QUrl>{QUrl("https://vendor.test/en/cleanup")});
    EXPECT_FALSE(window.findChild<QMessageBox*>("launch.notOpened"));

    // Without a browser the window says so, with the address to open by hand.
    launcher.succeeds = false;
    menus->action("menu.help")->trigger();
    auto* told = window.findChild<QMessageBox*>("launch.notOpened");
    ASSERT_TRUE(told);
    EXPECT_EQ(told->text(), "No web browser could open the page.");
    EXPECT_TRUE(told->informativeText().contains("https://vendor.test/en/cleanup"));
}

TEST_F(AppMenuCommandsTest, TitlesFollowTheLanguage)
{
    language->setSelectedLanguage("zh-Hans");
    // Lets pending events run before the titles are read.
    QCoreApplication::processEvents();
    EXPECT_EQ(menus->action("menu.scan")->text(), language->bundle().text("menu.scan"));
    // The literal text proves that the language really switched; comparing with the bundle alone
    // would also pass if both had stayed English.
    EXPECT_EQ(menus->action("menu.scan")->text(), QString::fromUtf8("扫描"));
    EXPECT_EQ(window.menuBar()->actions()[1]->text(), QString::fromUtf8("文件"));
}

}  // namespace
}  // namespace tarnwick

#include "screens/ContentView.h"

#include "app/AppContext.h"
#include "app/WindowManager.h"
#include "history/ui/HistoryView.h"
#include "screens/MainWindowManager.h"
#include "support/GuiFixture.h"

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTemporaryDir>
#include <QTimer>
#include <QPointer>
#include <QToolBar>
#include <QToolButton>
#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using Phase = CleanupStore::Phase;

// deleteLater only posts an event, and these tests mostly run without an event loop that would
// deliver it. Passing no receiver carries out the pending deletions of all objects in this thread.
void flushDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Holds one application context for each test and counts what the view asks for. The callbacks
// made here capture the fixture, so a view must not be used after it.
class ContentViewTest : public ::testing::Test {
public:
    test::GuiFixture f;
    // Built from f, so it has to be declared after it. Members are destroyed in reverse order,
    // which ends the context while f still exists.
    AppContext context{f.contextConfiguration()};
    int historyOpened = 0, settingsOpened = 0, uninstallersMade = 0;

    // A phase missing from the table gets the view's own plain page, so most tests pass no table
    // at all. The uninstaller is an empty dialog with the given parent, enough to follow its
    // lifetime and modality.
    std::unique_ptr<ContentView> makeView(ContentView::ScreenTable screens = {})
    {
        ContentView::Actions actions;
        actions.openHistory = [this] { ++historyOpened; };
        actions.openSettings = [this] { ++settingsOpened; };
        auto uninstaller = [this](QWidget* parent) {
            ++uninstallersMade;
            auto* dialog = new QDialog(parent);
            dialog->setObjectName(QStringLiteral("uninstaller"));
            return dialog;
        };
        return std::make_unique<ContentView>(context.cleanup(), *f.languages, std::move(screens), uninstaller, actions);
    }
    QString text(const char* key) const { return f.languages->bundle().text(QString::fromLatin1(key)); }
    // Moves the cycle to a phase, as the flows do.
    void enter(Phase phase)
    {
        // Only the phase is changed; the rest of the state stays as it was.
        f.cleanupState.update([phase](CleanupState& next) { next.phase = phase; });
    }

    // Closes windows a test left open, such as the history, and carries out their deletion before
    // the context and f that they were opened with are destroyed.
    void TearDown() override
    {
        for (QWidget* top : QApplication::topLevelWidgets())
            top->close();
        flushDeletes();
    }
};

TEST_F(ContentViewTest, MarkerAndTitleNameEveryPhaseAndTheScreenIsMadeAnew)
{
    // Neighbouring rows differ, so each step is a real change of phase. Home comes twice, to check
    // that going back to a phase also makes a new screen.
    const struct {
        Phase phase;
        const char* marker;
        const char* titleKey;
    } cases[] = {
        {Phase::results, "cleanup.phase.results", "results.title"},
        {Phase::home, "cleanup.phase.home", "home.title"},
        {Phase::scanning, "cleanup.phase.scanning", "scan.scanning"},
        {Phase::cleaning, "cleanup.phase.cleaning", "clean.cleaning"},
        {Phase::done, "cleanup.phase.done", "done.title"},
        {Phase::home, "cleanup.phase.home", "home.title"},
    };
    int made = 0;
    ContentView::ScreenTable screens;
    // Only the results have a maker, which counts its calls. The other phases therefore show the
    // page that the view falls back to.
    screens[Phase::results] = [&](QWidget* parent) {
        ++made;
        return new QLineEdit(parent);
    };
    auto view = makeView(screens);
    EXPECT_EQ(view->objectName(), QStringLiteral("main-window")) << "tagged in the constructor";
    for (const auto& c : cases) {
        QPointer<QWidget> before = view->screen();
        enter(c.phase);
        // Compared before the deletions are flushed. While the old screen still exists, the new
        // one cannot have been given the same address.
        EXPECT_NE(view->screen(), before.data()) << c.marker;
        flushDeletes();
        EXPECT_TRUE(before.isNull()) << c.marker << ": the old screen goes";
        EXPECT_EQ(view->phaseMarker()->objectName(), QString::fromLatin1(c.marker));
        EXPECT_EQ(view->phaseMarker()->size(), QSize(1, 1));
        EXPECT_EQ(view->windowTitle(), text(c.titleKey)) << c.marker;
        EXPECT_EQ(view->phaseMarker()->accessibleName(), view->windowTitle()) << c.marker;
        if (c.phase != Phase::results) {
            auto* page = qobject_cast<QLabel*>(view->screen());
            ASSERT_NE(page, nullptr) << c.marker << ": a phase without a screen shows its title";
            EXPECT_EQ(page->text(), view->windowTitle());
        }
    }
    EXPECT_EQ(made, 1);
    // Into the results again: a fresh screen, nothing typed into the last one survives.
    enter(Phase::results);
    qobject_cast<QLineEdit*>(view->screen())->setText(QStringLiteral("search"));
    enter(Phase::done);
    enter(Phase::results);
    // One screen from the loop and one for each of the two entries since then. The text typed in
    // between belonged to the second, so the third has to be empty.
    EXPECT_EQ(made, 3);
    EXPECT_TRUE(qobject_cast<QLineEdit*>(view->screen())->text().isEmpty());
}

TEST_F(ContentViewTest, ToolbarOpensHistoryUninstallerAndSettingsUnderItsNames)
{
    auto view = makeView();
    view->show();
    QToolBar* bar = view->toolBar();
    const QList<QAction*> actions = bar->actions();
    // Actions without text are left out, so the positions checked below count only the real
    // buttons.
    QList<QAction*> buttons;
    for (QAction* action : actions)
        if (!action->text().isEmpty())
            buttons << action;
    ASSERT_EQ(buttons.size(), 3);
    const struct {
        const char* name;
        // The settings action is expected to have no object name, which is why the tests reach it
        // by its position.
        const char* key;
    } expected[] = {{"history.open", "history.title"}, {"uninstall.open", "uninstall.title"}, {"", "settings.title"}};
    for (int i = 0; i < 3; ++i) {
        QAction* action = buttons[i];
        auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(action));
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(action->objectName(), QString::fromLatin1(expected[i].name));
        // The button carries the same object name as its action. The toolbar test further down
        // relies on this to find the buttons.
        EXPECT_EQ(button->objectName(), QString::fromLatin1(expected[i].name));
        EXPECT_EQ(action->text(), text(expected[i].key));
        EXPECT_EQ(action->toolTip(), action->text());
        EXPECT_FALSE(action->icon().isNull()) << expected[i].key;
        EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
    }
    // Position 1, the uninstaller, is left out here because it opens a dialog; the next test
    // covers it.
    QTest::mouseClick(bar->widgetForAction(buttons[0]), Qt::LeftButton);
    QTest::mouseClick(bar->widgetForAction(buttons[2]), Qt::LeftButton);
    EXPECT_EQ(historyOpened, 1);
    EXPECT_EQ(settingsOpened, 1);
}

TEST_F(ContentViewTest, EachOpeningMakesANewWindowModalUninstaller)
{
    auto view = makeView();
    view->show();
    QTest::mouseClick(view->toolBar()->widgetForAction(view->findChild<QAction*>("uninstall.open")), Qt::LeftButton);
    QPointer<QDialog> first = view->uninstaller();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->windowModality(), Qt::WindowModal);
    EXPECT_EQ(first->parentWidget(), view.get());
    // Called directly, since the modal dialog keeps clicks from the toolbar. The count stays at 1
    // because the dialog that is open is kept.
    view->openUninstaller();
    EXPECT_EQ(uninstallersMade, 1) << "an open uninstaller is not made twice";
    first->reject();
    flushDeletes();
    // Rejecting must delete the dialog, not just hide it. Otherwise dialogs would pile up as
    // children of the view, one for each opening.
    EXPECT_TRUE(first.isNull());
    EXPECT_FALSE(view->showUninstaller());
    view->openUninstaller();
    EXPECT_EQ(uninstallersMade, 2);
    EXPECT_NE(view->uninstaller(), nullptr);
    // The uninstaller stays usable while a scan runs.
    enter(Phase::scanning);
    // The phase change has replaced the screen. The dialog's parent is the view and not the
    // screen, so it is not deleted along with the old one.
    EXPECT_TRUE(view->uninstaller()->isVisible());
}

// While a sheet covers the window (the uninstaller, the deep-clean window) its toolbar shows that it waits:
// its buttons are disabled, and they come back when the sheet goes.
TEST_F(ContentViewTest, TheToolbarWaitsWhileASheetIsOpen)
{
    auto view = makeView();
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    // Counts the enabled buttons instead of giving a yes or no. If just one of the two changed,
    // the result would be 1, which meets neither the wait for 0 nor the one for 2.
    const auto toolbarEnabled = [&] {
        int enabled = 0;
        for (const char* name : {"history.open", "uninstall.open"})
            enabled += view->toolBar()->findChild<QToolButton*>(QString::fromLatin1(name))->isEnabled();
        return enabled;
    };
    ASSERT_EQ(toolbarEnabled(), 2);
    const struct {
        const char* sheet;
        std::function<QDialog*()> open;
    } cases[] = {
        {"the uninstaller",
         [&] {
             QTest::mouseClick(view->toolBar()->widgetForAction(view->findChild<QAction*>("uninstall.open")),
                               Qt::LeftButton);
             return view->uninstaller();
         }},
        {"a sheet of a screen",
         [&] {
             // This sheet belongs to the screen and not to the view, so the toolbar has to notice
             // sheets that the view did not open itself.
             auto* sheet = new QDialog(view->screen());
             sheet->setWindowModality(Qt::WindowModal);
             sheet->setAttribute(Qt::WA_DeleteOnClose);
             sheet->open();
             return sheet;
         }},
    };
    for (const auto& c : cases) {
        QPointer<QDialog> sheet = c.open();
        ASSERT_TRUE(sheet && sheet->isVisible()) << c.sheet;
        // The buttons may change only after events have been handled, so the state is waited for,
        // up to two seconds, instead of being read at once.
        EXPECT_TRUE(QTest::qWaitFor([&] { return toolbarEnabled() == 0; }, 2000)) << c.sheet;
        sheet->reject();
        EXPECT_TRUE(QTest::qWaitFor([&] { return toolbarEnabled() == 2; }, 2000)) << c.sheet;
    }
}

TEST_F(ContentViewTest, LanguageChangeRetitlesAndReplacesTheScreen)
{
    ContentView::ScreenTable screens;
    screens[Phase::results] = [](QWidget* parent) { return new QLineEdit(parent); };
    auto view = makeView(screens);
    enter(Phase::results);
    qobject_cast<QLineEdit*>(view->screen())->setText(QStringLiteral("cache"));
    const QString english = view->windowTitle();
    QPointer<QWidget> before = view->screen();
    // The phase stays the same, yet the screen is made anew, so the text typed into it is lost
    // just as with a change of phase.
    f.languages->setSelectedLanguage(QStringLiteral("zh-Hans"));
    EXPECT_EQ(f.languages->bundle().language(), QStringLiteral("zh-Hans"));
    EXPECT_EQ(view->windowTitle(), text("results.title"));
    EXPECT_EQ(view->phaseMarker()->accessibleName(), view->windowTitle());
    EXPECT_EQ(view->findChild<QAction*>("history.open")->text(), text("history.title"));
    EXPECT_NE(view->screen(), before.data());
    EXPECT_TRUE(qobject_cast<QLineEdit*>(view->screen())->text().isEmpty());
    // A lookup that gives back the key itself means there is no translated title to compare. Only
    // with a real text must the title differ from the English one.
    if (text("results.title") != QStringLiteral("results.title")) {
        EXPECT_NE(view->windowTitle(), english);
    }
}

TEST_F(ContentViewTest, ShowMainWindowRaisesItFromBehindTheHistoryAndIsFalseOnceClosed)
{
    auto view = makeView();
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    HistoryView* history = HistoryView::open(context.history(), *f.languages);
    // The history has to be the active window first, or the later check that the main window
    // became active would prove nothing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(history));
    EXPECT_EQ(findMainWindow(), view.get());
    EXPECT_TRUE(showMainWindow());
    EXPECT_TRUE(QTest::qWaitForWindowActive(view.get()));
    EXPECT_EQ(QApplication::activeWindow(), view.get());
    view->close();
    // The view object still exists here, held by the test, so a window that is merely closed must
    // already count as gone.
    EXPECT_FALSE(showMainWindow());
    EXPECT_TRUE(history->isVisible()) << "no other window is touched";
    history->close();
}

// The direction is that of the table shown: Arabic without its table shows English, left-to-right.
TEST_F(ContentViewTest, ArabicLaysEveryWindowOutRightToLeftOnlyWithItsTable)
{
    QTemporaryDir tables;
    // Both conditions are needed: "ar-SA" with the table is right-to-left, "ar-SA" without it is
    // left-to-right, and "fr" stays left-to-right although the Arabic table is there.
    const struct {
        const char* system;
        bool arabicTable;
        Qt::LayoutDirection expected;
    } cases[] = {{"ar-SA", true, Qt::RightToLeft}, {"ar-SA", false, Qt::LeftToRight}, {"fr", true, Qt::LeftToRight},
                 {"ar", true, Qt::RightToLeft},    {"ar-EG", false, Qt::LeftToRight}, {"en-US", true, Qt::LeftToRight}};
    for (const auto& c : cases) {
        // Each row needs its own language setup, context and window manager, apart from those of
        // the fixture. The makers below capture them by reference, so they are valid only within
        // this pass.
        test::GuiFixture g(QString::fromLatin1(c.system), c.arabicTable
                                                              ? test::GuiFixture::tablesWithArabic(tables.path())
                                                              : QStringLiteral(":/i18n"));
        AppContext world(g.contextConfiguration());
        WindowManager windows(*g.languages);
        windows.setMainMaker(
            [&] { return new ContentView(world.cleanup(), *g.languages, {}, {}, ContentView::Actions{}); });
        windows.setHistoryOpener([&] { return HistoryView::open(world.history(), *g.languages); });
        windows.setSlot(WindowManager::settingsID,
                        {[] { return QStringLiteral("Settings"); },
                         [](QWidget* parent) { return new QLabel(QStringLiteral("x"), parent); }, QSize(300, 200),
                         false});
        // The braces are evaluated from left to right, so the windows open in this order and
        // opened[1] is the history.
        QList<QWidget*> opened{windows.openMain(), windows.openHistory(), windows.open(WindowManager::settingsID)};
        for (QWidget* window : opened) {
            ASSERT_NE(window, nullptr);
            EXPECT_EQ(window->layoutDirection(), c.expected)
                << c.system << (c.arabicTable ? " with" : " without") << " an Arabic table "
                << window->objectName().toStdString();
        }
        QPointer<QWidget> main = windows.mainWindow();
        EXPECT_EQ(windows.openMain(), main.data()) << "open-or-raise";
        EXPECT_EQ(main->size(), QSize(ContentView::defaultWidth, ContentView::defaultHeight));
        EXPECT_EQ(main->minimumSize(), QSize(ContentView::minimumWidth, ContentView::minimumHeight));
        main->close();
        opened[1]->close();
        // Deletions posted by the closing are carried out here, before the context and languages
        // of this pass go out of scope.
        flushDeletes();
    }
}

TEST_F(ContentViewTest, ClosingTheLastWindowEndsTheEventLoop)
{
    // A window left visible would keep the application from seeing the view as its last one, and
    // the loop would run until the guard ends it.
    for (QWidget* top : QApplication::topLevelWidgets())
        top->close();
    // Ownership passes from the unique_ptr to the window, which deletes itself on closing. Keeping
    // both would delete it twice.
    auto* view = makeView().release();
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->show();
    bool timedOut = false;
    // Fires only once the event loop below runs, so the closing happens inside it. With the view
    // as context, the call is dropped if the view is gone first.
    QTimer::singleShot(0, view, [view] { view->close(); });
    // A timer of this scope: it goes with the test, so it can never fire into a later one.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    // If closing does not end the loop, the guard does so after ten seconds with code 1, so the
    // test fails instead of hanging. A normal quit returns 0.
    guard.start(10000);
    // The setting belongs to the whole application, so it is put back for the tests that follow.
    const bool saved = QApplication::quitOnLastWindowClosed();
    QApplication::setQuitOnLastWindowClosed(true);
    EXPECT_EQ(QApplication::exec(), 0);
    QApplication::setQuitOnLastWindowClosed(saved);
    EXPECT_FALSE(timedOut);
}

}  // namespace
}  // namespace tarnwick

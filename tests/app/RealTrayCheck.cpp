// On a virtual display with a real system tray (trayer): the tray shows Tarnwick's icon, a click on it opens
// the panel under the icon, and the panel's quit row ends the event loop. Writes a picture of the open panel
// into the folder given as its argument.
#include "app/AppShell.h"
#include "app/MenuBarExtra.h"
#include "app/MenuBarPanelView.h"
#include "support/GuiFixture.h"
#include "support/Screenshots.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QIcon>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <cstdio>

using namespace tarnwick;

namespace {

bool waitFor(const std::function<bool()>& done, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QTest::qWait(50);
    return done();
}

// A real pointer click through the X server, so the tray itself delivers it.
bool click(const QPoint& at)
{
    return QProcess::execute(QStringLiteral("xdotool"),
                             {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                              QStringLiteral("click"), QStringLiteral("1")}) == 0;
}

int fail(const char* what)
{
    std::fprintf(stderr, "real tray: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/tarnwick.svg")));
    QApplication::setQuitOnLastWindowClosed(false);
    if (argc < 2)
        return fail("usage: real_tray_check <folder>");
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);

    QProcess tray;
    tray.start(QStringLiteral("trayer"),
               {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32", "--SetDockType",
                "true", "--transparent", "false", "--tint", "0xdddddd"});
    if (!tray.waitForStarted())
        return fail("trayer did not start");
    const auto stopTray = qScopeGuard([&] {
        tray.kill();
        tray.waitForFinished();
    });
    if (!waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000))
        return fail("no tray appeared");

    test::GuiFixture f;
    AppShell::Configuration configuration;
    configuration.context = f.contextConfiguration();
    configuration.runStartup = false;
    configuration.welcome = false;
    configuration.systemScheme = [] { return std::nullopt; };
    configuration.checkForUpdates = [] {};
    AppShell shell(std::move(configuration));
    QSystemTrayIcon* icon = shell.menuBarExtra()->trayIcon();
    if (!icon)
        return fail("the shell made no tray icon although a tray exists");
    // The tray reports the icon at its origin until it has placed it.
    if (!waitFor([&] { return !icon->geometry().isEmpty() && icon->geometry().x() > 0; }, 10000))
        return fail("the tray did not place the icon");

    MenuBarPanelView* panel = shell.panel();
    if (!click(icon->geometry().center()))
        return fail("xdotool could not click");
    if (!waitFor([&] { return panel->isVisible(); }, 5000))
        return fail("a click on the icon did not open the panel");
    QTest::qWait(300);
    if (panel->geometry().top() < icon->geometry().bottom())
        return fail("the panel is not under the icon");
    if (!panel->screen()->geometry().contains(panel->frameGeometry()))
        return fail("the panel runs off the screen");

    // The top right of the screen: the tray with the icon and the panel below it.
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = panel->frameGeometry().united(icon->geometry()).adjusted(-40, -8, 40, 16) & screen->geometry();
    const QImage picture = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
    int failures = test::writeScreenshot(picture, folder, test::screenshotName("tray-panel", "en", false)) ? 0 : 1;

    auto* quit = panel->findChild<QAbstractButton*>(QStringLiteral("mb.quit"));
    if (!quit)
        return fail("the panel has no quit row");
    bool timedOut = false;
    QTimer::singleShot(0, [&] { click(quit->mapToGlobal(quit->rect().center())); });
    QTimer::singleShot(10000, [&] {
        timedOut = true;
        QCoreApplication::exit(3);
    });
    const int status = QApplication::exec();
    if (timedOut || status != 0)
        return fail("the quit row did not end the event loop");
    return failures;
}

// On a virtual display with a real system tray that starts after the app, as a session's tray often does:
//   real_tray_check <folder>        an XEmbed tray (trayer): the icon appears in it, a click on it opens the
//                                   panel under the icon, and the panel's quit row ends the event loop;
//   real_tray_check <folder> sni    a StatusNotifierItem tray on the session bus (gtk-sni-tray-standalone
//                                   with its watcher): the icon registers with it and its Activate call,
//                                   what the tray sends on a click, opens the panel.
// Each runs on a session bus of its own, as a desktop has one. Writes a picture of the open panel into
// the folder. A missing tray program skips the check (exit 77).
#include "app/AppShell.h"
#include "app/MenuBarExtra.h"
#include "app/MenuBarPanelView.h"
#include "RealDesktop.h"
#include "support/GuiFixture.h"
#include "support/PrivateSessionBus.h"
#include "support/Screenshots.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDeadlineTimer>
#include <QIcon>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <cstdio>

using namespace tarnwick;

// Qt's D-Bus tray leaves state of Qt's D-Bus library behind at exit, which the suppressions name; the fast
// unwinder loses the library's frames, so the leak checker could not match them.
extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

using test::click;
using test::waitFor;

namespace {

int fail(const char* what)
{
    std::fprintf(stderr, "real tray: %s\n", what);
    return 1;
}

int skip(const char* what)
{
    std::fprintf(stderr, "real tray: skipped: %s\n", what);
    return 77;
}

// The item this process registered with the watcher, as "<bus name>" or "<bus name>/<path>" (Qt registers
// it from a connection of its own); empty while there is none.
QString registeredItem()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
                           QStringLiteral("org.kde.StatusNotifierWatcher"), bus);
    for (const QString& item : watcher.property("RegisteredStatusNotifierItems").toStringList()) {
        const QString name = item.section(u'/', 0, 0);
        if (bus.interface()->servicePid(name).value() == uint(QCoreApplication::applicationPid()))
            return item;
    }
    return {};
}

QImage topRight(const QRect& around)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = around.adjusted(-40, -8, 40, 16) & screen->geometry();
    return screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

// The D-Bus tray, running: the icon is registered and its activation opens the panel.
int checkStatusNotifierTray(AppShell& shell, const QString& folder)
{
    QString item;
    if (!waitFor([&] { return !(item = registeredItem()).isEmpty(); }, 10000))
        return fail("the icon did not register with the tray's watcher");

    // What the tray sends when its icon is clicked, from a connection of its own.
    const QString name = item.section(u'/', 0, 0);
    const QString path = item.contains(u'/') ? item.mid(item.indexOf(u'/')) : QStringLiteral("/StatusNotifierItem");
    QDBusConnection host = QDBusConnection::connectToBus(QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")),
                                                         QStringLiteral("host"));
    host.asyncCall(QDBusMessage::createMethodCall(name, path, QStringLiteral("org.kde.StatusNotifierItem"),
                                                  QStringLiteral("Activate"))
                   << 1200 << 16);
    MenuBarPanelView* panel = shell.panel();
    if (!waitFor([&] { return panel->isVisible(); }, 5000))
        return fail("the item's Activate call did not open the panel");
    panel->hide();

    // And a real click on the icon, the only one at the end of the tray's bar across the top. The tray
    // draws it a moment after the registration, so a click that came too early is made again.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    bool clicked = false;
    for (int i = 0; i < 10 && !panel->isVisible(); ++i) {
        clicked = click(QPoint(screen.right() - 16, 16)) || clicked;
        waitFor([&] { return panel->isVisible(); }, 1000);
    }
    if (!clicked)
        return fail("xdotool could not click");
    if (!panel->isVisible())
        return fail("a click on the icon in the tray did not open the panel");
    QTest::qWait(500);
    const QImage picture = topRight(panel->frameGeometry().united(QRect(screen.right() - 400, 0, 400, 32)));
    panel->hide();
    return test::writeScreenshot(picture, folder, test::screenshotName("tray-sni-panel", "en", false)) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return fail("usage: real_tray_check <folder> [sni]");
    const bool statusNotifier = argc > 2 && qstrcmp(argv[2], "sni") == 0;
    const QString trayProgram = statusNotifier ? QStringLiteral("gtk-sni-tray-standalone") : QStringLiteral("trayer");
    if (QStandardPaths::findExecutable(trayProgram).isEmpty())
        return skip(statusNotifier ? "gtk-sni-tray-standalone is not installed" : "trayer is not installed");
    // Before the application: its platform may ask for the session bus as it starts.
    test::PrivateSessionBus bus;
    if (bus.address.isEmpty())
        return skip("dbus-daemon did not start");
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address.toLocal8Bit());

    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/tarnwick.svg")));
    QApplication::setQuitOnLastWindowClosed(false);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);

    test::GuiFixture f;
    AppShell::Configuration configuration;
    configuration.context = f.contextConfiguration();
    configuration.runStartup = false;
    configuration.welcome = false;
    configuration.systemScheme = [] { return std::nullopt; };
    configuration.checkForUpdates = [] {};
    AppShell shell(std::move(configuration));
    if (shell.menuBarExtra()->trayIcon())
        return fail("an icon was made before any tray ran");
    QProcess tray;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));  // a GTK tray: no accessibility bus
    tray.setProcessEnvironment(environment);
    tray.setProcessChannelMode(QProcess::MergedChannels);
    const QStringList trayArguments =
        statusNotifier
            ? QStringList{"--watcher", "--top", "--end", "--size", "32", "--color", "#dddddd"}
            : QStringList{"--edge", "top",           "--align", "right",         "--widthtype", "request", "--height",
                          "32",     "--SetDockType", "true",    "--transparent", "false",       "--tint",  "0xdddddd"};
    const auto stopTray = qScopeGuard([&] {
        tray.kill();
        tray.waitForFinished();
    });
    // The D-Bus tray's host can ask its own watcher before the watcher has published itself, and then quits
    // (org.freedesktop.DBus.Error.UnknownObject); a session restarts such a tray, so does this check.
    bool made = false;
    for (int start = 0; start < 3 && !made; ++start) {
        tray.start(trayProgram, trayArguments);
        if (!tray.waitForStarted())
            return fail("the tray did not start");
        made =
            waitFor([&] { return shell.menuBarExtra()->trayIcon() != nullptr || tray.state() == QProcess::NotRunning; },
                    20000) &&
            shell.menuBarExtra()->trayIcon() != nullptr;
        if (!made && tray.state() == QProcess::NotRunning)
            std::fprintf(stderr, "real tray: the tray quit as it started, started again; it said: %s\n",
                         tray.readAll().constData());
        else if (!made)
            break;
    }
    if (!made) {
        std::fprintf(stderr, "real tray: the tray said: %s\n", tray.readAll().constData());
        return fail("no icon was made after the tray started");
    }
    if (statusNotifier)
        return checkStatusNotifierTray(shell, folder);
    QSystemTrayIcon* icon = shell.menuBarExtra()->trayIcon();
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
    const QImage picture = topRight(panel->frameGeometry().united(icon->geometry()));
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

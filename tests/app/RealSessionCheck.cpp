// A new user's session on a virtual display under a real window manager (openbox), with an XEmbed tray
// (trayer) that starts after the application: the built application runs over a fixture home with some
// clutter and is driven by keys sent to its windows and clicks, through the X server:
//  - the welcome sits over the main window;
//  - the cycle by the keyboard alone: Return on the welcome, on home (scan), on the results (review), on the
//    review (clean) and on the done screen (home again); the Trash then holds exactly the cleared items;
//  - the tray started later shows the icon;
//  - a minimised main window comes back on a second launch and through the tray menu's "Open Tarnwick";
//  - Ctrl+Q ends the application.
// Writes pictures of the steps into the folder given. A missing desktop program skips the check (exit 77).
#include "RealDesktop.h"
#include "support/PrivateSessionBus.h"
#include "support/Screenshots.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <vector>

using namespace tarnwick;
using test::click;
using test::waitFor;
using test::xdotool;
using test::xOutput;

namespace {

constexpr int startMs = 60000;  // a sanitizer build under a virtual display starts slowly
constexpr int stepMs = 30000;

int fail(const QString& what)
{
    std::fprintf(stderr, "real session: %s\n", qPrintable(what));
    return 1;
}

// A program of the session, ended with the check.
struct Program {
    explicit Program(const QString& name, const QStringList& arguments, const QProcessEnvironment& environment)
    {
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(name, arguments);
    }
    ~Program()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    QProcess process;
};

// The visible window with exactly this title; empty while there is none.
QString windowTitled(const QString& title)
{
    return xOutput(QStringLiteral("xdotool"),
                   {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                    u'^' + QRegularExpression::escape(title) + u'$'})
        .section(u'\n', 0, 0);
}

QString titleOf(const QString& window)
{
    return xOutput(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), window});
}

bool iconic(const QString& window)
{
    return xOutput(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("WM_STATE")})
        .contains(QLatin1String("Iconic"));
}

bool normal(const QString& window)
{
    return xOutput(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("WM_STATE")})
        .contains(QLatin1String("window state: Normal"));
}

// A key pressed with the window active, as a user types into it.
bool keyTo(const QString& window, const QString& key)
{
    return xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), window}) &&
           xdotool({QStringLiteral("key"), key});
}

// Where the application's icon sits inside the tray's windows; empty while the tray shows none.
QRect trayIconIn(qint64 trayPid)
{
    static const QRegularExpression line(
        QStringLiteral(R"("Tarnwick": \("Tarnwick" "Tarnwick"\)\s+(\d+)x(\d+)[+-]\d+[+-]\d+\s+\+(-?\d+)\+(-?\d+))"));
    const QString windows = xOutput(QStringLiteral("xdotool"),
                                    {QStringLiteral("search"), QStringLiteral("--pid"), QString::number(trayPid)});
    for (const QString& window : windows.split(u'\n', Qt::SkipEmptyParts)) {
        const auto match =
            line.match(xOutput(QStringLiteral("xwininfo"), {QStringLiteral("-tree"), QStringLiteral("-id"), window}));
        if (match.hasMatch())
            return QRect(match.captured(3).toInt(), match.captured(4).toInt(), match.captured(1).toInt(),
                         match.captured(2).toInt());
    }
    return {};
}

// The centre of a window as the X server has it.
QPoint centreOf(const QString& window)
{
    int x = 0, y = 0, width = 0, height = 0;
    for (const QString& line :
         xOutput(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window})
             .split(u'\n')) {
        const QString value = line.section(u'=', 1);
        if (line.startsWith(QLatin1String("X=")))
            x = value.toInt();
        else if (line.startsWith(QLatin1String("Y=")))
            y = value.toInt();
        else if (line.startsWith(QLatin1String("WIDTH=")))
            width = value.toInt();
        else if (line.startsWith(QLatin1String("HEIGHT=")))
            height = value.toInt();
    }
    return QPoint(x + width / 2, y + height / 2);
}

QStringList visibleWindowsOfTheApp()
{
    return xOutput(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                               QStringLiteral("--class"), QStringLiteral("Tarnwick")})
        .split(u'\n', Qt::SkipEmptyParts);
}

bool writeFile(const QString& path, qint64 bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(QByteArray(bytes, 'x')) == bytes;
}

}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc < 2)
        return fail(QStringLiteral("usage: real_session_check <folder>"));
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    for (const char* program : {"openbox", "trayer", "xdotool", "xprop", "xwininfo", "dbus-daemon"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
            std::fprintf(stderr, "real session: skipped: %s is not installed\n", program);
            return 77;
        }
    const auto shot = [&](const char* state) {
        const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        return test::writeScreenshot(screen, folder, test::screenshotName(QString::fromLatin1(state), "en", false));
    };

    // The fixture home: caches the rules clear, and a document nothing may touch.
    QTemporaryDir root;
    const QString home = root.filePath(QStringLiteral("home"));
    const QString runtime = root.filePath(QStringLiteral("run"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    bool made = true;
    for (int i = 0; i < 4; ++i)
        made = writeFile(home + QStringLiteral("/.cache/pip/http/%1/wheel").arg(i), 3'000'000) && made;
    for (int i = 0; i < 12; ++i)
        made = writeFile(home + QStringLiteral("/.cache/thumbnails/normal/%1.png").arg(i), 100'000) && made;
    made = writeFile(home + QStringLiteral("/.npm/_cacache/content-v2/blob"), 5'000'000) && made;
    QDir().mkpath(home + QStringLiteral("/Documents"));
    QFile notes(home + QStringLiteral("/Documents/notes.txt"));
    made = notes.open(QIODevice::WriteOnly) && notes.write("keep") == 4 && made;
    notes.close();
    if (!made)
        return fail(QStringLiteral("the fixture home could not be written"));

    test::PrivateSessionBus bus;
    if (bus.address.isEmpty())
        return fail(QStringLiteral("dbus-daemon did not start"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address);
    environment.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
    environment.insert(QStringLiteral("LANGUAGE"), QStringLiteral("en"));
    // Every request of the application fails at once on loopback; nothing leaves the machine.
    environment.insert(QStringLiteral("TARNWICK_OFFLINE"), QStringLiteral("1"));
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.remove(QStringLiteral("XCTestConfigurationFilePath"));

    Program windowManager(QStringLiteral("openbox"), {}, environment);
    if (!waitFor(
            [] {
                return !xOutput(QStringLiteral("xprop"),
                                {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
                            .contains(QLatin1String("not found"));
            },
            stepMs))
        return fail(QStringLiteral("openbox did not take the display"));

    // The cycle by the keyboard alone.
    Program tarnwick(QStringLiteral(TARNWICK_EXECUTABLE), {}, environment);
    QString main, welcome;
    if (!waitFor(
            [&] {
                return !(main = windowTitled(QStringLiteral("Clean up your home folder"))).isEmpty() &&
                       !(welcome = windowTitled(QStringLiteral("Tarnwick"))).isEmpty();
            },
            startMs))
        return fail(QStringLiteral("the main window and the welcome did not appear"));
    // The welcome is a sheet over the main window, wherever the window manager put that.
    if (!waitFor([&] { return (centreOf(welcome) - centreOf(main)).manhattanLength() < 40; }, stepMs))
        return fail(QStringLiteral("the welcome is not over the main window"));
    QTest::qWait(500);  // drawn: nothing to wait on from outside
    int failures = shot("session-welcome") ? 0 : 1;
    if (!keyTo(welcome, QStringLiteral("Return")) ||
        !waitFor([] { return windowTitled(QStringLiteral("Tarnwick")).isEmpty(); }, stepMs))
        return fail(QStringLiteral("Return did not take the welcome away"));
    const auto step = [&](const QString& key, const QString& title) {
        return keyTo(main, key) && waitFor([&] { return titleOf(main) == title; }, stepMs);
    };
    if (!step(QStringLiteral("Return"), QStringLiteral("Scan Results")))
        return fail(QStringLiteral("Return on home did not scan, now: ") + titleOf(main));
    QTest::qWait(500);
    failures += shot("session-results") ? 0 : 1;
    QString review;
    if (!keyTo(main, QStringLiteral("Return")) ||
        !waitFor([&] { return !(review = windowTitled(QStringLiteral("Review Before Cleaning"))).isEmpty(); }, stepMs))
        return fail(QStringLiteral("Return on the results did not open the review"));
    if (!keyTo(review, QStringLiteral("Return")) ||
        !waitFor([&] { return titleOf(main) == QLatin1String("Cleaning complete"); }, stepMs))
        return fail(QStringLiteral("Return on the review did not clean, now: ") + titleOf(main));
    QTest::qWait(500);
    failures += shot("session-done") ? 0 : 1;
    const QStringList trashed =
        QDir(home + QStringLiteral("/.local/share/Trash/files")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    if (trashed != QStringList{"_cacache", "http", "normal"})
        return fail(QStringLiteral("the Trash holds ") + trashed.join(u' '));
    notes.open(QIODevice::ReadOnly);
    if (notes.readAll() != "keep")
        return fail(QStringLiteral("the document changed"));
    if (!step(QStringLiteral("Return"), QStringLiteral("Clean up your home folder")))
        return fail(QStringLiteral("Return on the done screen did not go home, now: ") + titleOf(main));

    // A tray that starts now gets the icon.
    Program tray(QStringLiteral("trayer"),
                 {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32", "--SetDockType",
                  "true", "--transparent", "false", "--tint", "0xdddddd"},
                 environment);
    QRect icon;
    if (!waitFor([&] { return !(icon = trayIconIn(tray.process.processId())).isEmpty(); }, stepMs))
        return fail(QStringLiteral("the tray started after the application shows no icon"));

    // Minimised, then brought back by a second launch.
    if (!xdotool({QStringLiteral("windowminimize"), QStringLiteral("--sync"), main}) ||
        !waitFor([&] { return iconic(main); }, stepMs))
        return fail(QStringLiteral("the window manager did not minimise the window"));
    QProcess second;
    second.setProcessEnvironment(environment);
    second.start(QStringLiteral(TARNWICK_EXECUTABLE), {});
    if (!second.waitForFinished(startMs) || second.exitCode() != 0)
        return fail(QStringLiteral("the second launch did not hand over and exit 0"));
    if (!waitFor([&] { return normal(main); }, stepMs))
        return fail(QStringLiteral("a second launch left the window minimised"));

    // Minimised, then brought back by the tray menu's first command, "Open Tarnwick".
    if (!xdotool({QStringLiteral("windowminimize"), QStringLiteral("--sync"), main}) ||
        !waitFor([&] { return iconic(main); }, stepMs))
        return fail(QStringLiteral("the window manager did not minimise the window"));
    const QStringList before = visibleWindowsOfTheApp();
    QStringList menu;
    // A click the icon meets before its embedding has settled is lost, and nothing opens: click again then,
    // where the icon is now (the tray, sized to its icons and kept at the right edge, moves it as it grows).
    bool opened = false;
    for (int attempt = 0; attempt < 6 && !opened; ++attempt) {
        icon = trayIconIn(tray.process.processId());
        opened = !icon.isEmpty() && click(icon.center(), 3) &&
                 waitFor(
                     [&] {
                         menu = visibleWindowsOfTheApp();
                         for (const QString& window : before)
                             menu.removeAll(window);
                         return !menu.isEmpty();
                     },
                     stepMs / 6);
    }
    if (!opened)
        return fail(QStringLiteral("a right click on the tray icon opened no menu (icon at %1,%2 %3x%4; the "
                                   "window %5)")
                        .arg(icon.x())
                        .arg(icon.y())
                        .arg(icon.width())
                        .arg(icon.height())
                        .arg(normal(main) ? QStringLiteral("restored") : QStringLiteral("still minimised")));
    QTest::qWait(300);
    failures += shot("session-tray-menu") ? 0 : 1;
    // Keys typed before the menu has taken the keyboard go to no one, and the menu stays open with nothing
    // chosen: typed again then. Once the menu is gone, it chose.
    const auto menuOpen = [&] {
        const QStringList visible = visibleWindowsOfTheApp();
        return std::any_of(menu.begin(), menu.end(), [&](const QString& window) { return visible.contains(window); });
    };
    bool chosen = false;
    for (int attempt = 0; attempt < 6 && !chosen; ++attempt)
        chosen = xdotool({QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Return")}) &&
                 waitFor([&] { return !menuOpen(); }, stepMs / 6);
    if (!chosen)
        return fail(QStringLiteral("the tray menu took no key"));
    if (!waitFor([&] { return normal(main); }, stepMs))
        return fail(QStringLiteral("the tray's Open Tarnwick left the window minimised"));

    if (!keyTo(main, QStringLiteral("ctrl+q")) || !tarnwick.process.waitForFinished(stepMs))
        return fail(QStringLiteral("Ctrl+Q did not end the application"));
    if (tarnwick.process.exitStatus() != QProcess::NormalExit || tarnwick.process.exitCode() != 0)
        return fail(QStringLiteral("the application ended with %1").arg(tarnwick.process.exitCode()));
    return failures;
}

// Drives the tray icon on a real X display with a real tray host: run as "with-tray <picture folder>" while
// trayer runs (the icon exists, a pointer click on it shows the panel, a click on its quit row ends the
// process) or as "without-tray" (no icon is made). Exits 0 when all of that held.
#include "app/MenuBarExtra.h"
#include "app/MenuBarPanelView.h"
#include "core/LanguageStore.h"
#include "platform/Defaults.h"
#include "platform/PlatformInfo.h"
#include "support/Screenshots.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>

#include <QMap>

#include <cstdio>
#include <optional>

using namespace tarnwick;

namespace {

bool waitUntil(const std::function<bool()>& done, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A real pointer click, as a user's: through the X server, not Qt's event queue.
bool clickAt(const QPoint& global)
{
    return QProcess::execute(QStringLiteral("xdotool"),
                             {QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y()),
                              QStringLiteral("click"), QStringLiteral("1")}) == 0;
}

// Our one visible window while the panel is hidden, the docked icon, where the X server shows it.
std::optional<QRect> dockedIconGeometry()
{
    QProcess search;
    search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                             QString::number(QCoreApplication::applicationPid())});
    if (!search.waitForFinished(5000)) return std::nullopt;
    for (const QByteArray& id : search.readAllStandardOutput().split('\n')) {
        if (id.trimmed().isEmpty()) continue;
        QProcess geometry;
        geometry.start(QStringLiteral("xdotool"),
                       {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), QString::fromLatin1(id.trimmed())});
        if (!geometry.waitForFinished(5000)) continue;
        QMap<QByteArray, int> values;
        for (const QByteArray& line : geometry.readAllStandardOutput().split('\n'))
            if (const int eq = line.indexOf('='); eq > 0) values[line.left(eq)] = line.mid(eq + 1).toInt();
        const QRect rect(values.value("X"), values.value("Y"), values.value("WIDTH"), values.value("HEIGHT"));
        if (rect.width() > 1 && rect.height() > 1) return rect;
    }
    return std::nullopt;
}

QIcon drawnIcon()
{
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x12, 0x7c, 0x8a));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(4, 4, 56, 56);
    return QIcon(pixmap);
}

int fail(const char* why)
{
    std::fprintf(stderr, "tray check: %s\n", why);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (mode != QLatin1String("with-tray") && mode != QLatin1String("without-tray")) {
        std::fprintf(stderr, "usage: tray_check with-tray <picture folder> | without-tray\n");
        return 2;
    }
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return fail("needs an X display");
    QApplication::setWindowIcon(drawnIcon());

    MemoryDefaults defaults;
    FakePlatformInfo platform;
    platform.languages = {QStringLiteral("en-US")};
    LanguageStore::Configuration lc;
    lc.defaults = &defaults;
    lc.platform = &platform;
    LanguageStore language(lc);
    MenuBarPanelView::Configuration pc;
    pc.language = &language;
    pc.figures = [] { return DiskFigures{500'000'000'000, 180'000'000'000}; };

    if (mode == QLatin1String("without-tray")) {
        MenuBarExtra extra(new MenuBarPanelView(pc), nullptr);
        return extra.trayIcon() ? fail("an icon was made without a tray") : 0;
    }
    if (argc < 3) return fail("no picture folder");
    const QString folder = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(folder);

    // The tray host announces itself a moment after it starts.
    if (!waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 15000)) return fail("no tray appeared");
    bool quitByPanel = false;
    pc.actions.quit = [&] {
        quitByPanel = true;
        QCoreApplication::quit();
    };
    MenuBarExtra extra(new MenuBarPanelView(pc), nullptr);
    if (!extra.trayIcon()) return fail("no icon with a tray present");
    if (!waitUntil([&] { return extra.trayIcon()->geometry().isValid(); }, 15000))
        return fail("the icon was never docked");
    // Qt reports the docked icon's place inside the tray only; the X server knows where it is on screen.
    const auto host = dockedIconGeometry();
    if (!host) return fail("the docked icon's window was not found");
    if (!clickAt(host->center())) return fail("xdotool failed");
    MenuBarPanelView* panel = extra.panel();
    if (!waitUntil([&] { return panel->isVisible(); }, 10000))
        return fail("a click on the icon showed no panel");
    // Wholly on screen, under the icon.
    const QRect shown = panel->frameGeometry();
    if (!QGuiApplication::primaryScreen()->geometry().contains(shown) || shown.top() < host->bottom())
        return fail("the panel is not wholly on screen under the icon");
    QApplication::processEvents();
    QThread::msleep(200);
    QApplication::processEvents();

    // The whole screen: the tray with the icon and the panel open under it.
    QScreen* screen = QGuiApplication::primaryScreen();
    const QImage shot = screen->grabWindow(0).toImage();
    if (!test::writeScreenshot(shot, folder, test::screenshotName(QStringLiteral("tray-popup"), QStringLiteral("en"), false)))
        return 1;

    auto* quit = panel->findChild<QWidget*>(QStringLiteral("mb.quit"));
    if (!quit) return fail("the panel has no quit row");
    const QPoint quitAt = quit->mapToGlobal(quit->rect().center());
    QTimer::singleShot(0, [quitAt] {
        if (!clickAt(quitAt)) std::fprintf(stderr, "tray check: xdotool failed on quit\n");
    });
    QTimer::singleShot(10000, [] { QCoreApplication::exit(3); });
    const int code = app.exec();
    if (!quitByPanel) return fail("the quit row did not end the process");
    return code;
}

// Saves pictures of the tray panel in each cycle phase, the three update dialogs and the File menu, in English and
// Chinese, light and dark, into the folder given as its argument, to be looked at.
#include "support/CheckIndicator.h"
#include "support/Screenshots.h"
#include "app/AppMenuCommands.h"
#include "app/MenuBarPanelView.h"
#include "app/UpdateController.h"
#include "core/LanguageStore.h"
#include "core/ui/Theme.h"
#include "platform/home/Defaults.h"
#include "platform/gui/Launcher.h"
#include "platform/system/PlatformInfo.h"
#include "support/LoopbackHttpsServer.h"

#include <QApplication>
#include <QIcon>
#include <QDeadlineTimer>
#include <QDir>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QTest>

#include <cstdio>

using namespace tarnwick;

namespace {

QString outputFolder;
// Adds up unsaved pictures, contrast findings and dialogs that never came. The run carries on
// after each, and the exit code reports the sum at the end.
int failures = 0;

void save(QWidget& widget, const QString& name)
{
    widget.show();
    widget.adjustSize();
    // Lets the event loop run for 60 ms, so that pending layout and paint events are handled
    // before the widget is rendered.
    QTest::qWait(60);
    const QImage image = test::renderedWidget(widget);
    if (!test::writeScreenshot(image, outputFolder, name))
        ++failures;
    // Adds the returned number, so one widget can contribute more than one failure.
    failures += test::reportControlsBelowContrast(widget, name);
}

// Builds a feed with a single release. The one arg() call fills both places marked %1, so the two
// version elements are equal.
QByteArray feed(const QString& version)
{
    return QStringLiteral(R"(<rss version="2.0" xmlns:tw="urn:tarnwick:appcast:1"><channel><item>
<tw:version>%1</tw:version><tw:shortVersion>%1</tw:shortVersion><link>https://vendor.test/release</link>
</item></channel></rss>)")
        .arg(version)
        .toUtf8();
}

}  // namespace

int main(int argc, char** argv)
{
    // Has to come before the QApplication, whose constructor picks the platform plugin. A platform
    // chosen by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/tarnwick.svg")));
    // Checked after the QApplication is built, because that takes Qt's own options out of argc and
    // argv. What remains at index 1 is the folder.
    if (argc < 2) {
        std::fprintf(stderr, "usage: app_screenshots <folder>\n");
        return 2;
    }
    outputFolder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(outputFolder);

    test::LoopbackHttpsServer server;
    if (!server.isRunning()) {
        std::fprintf(stderr, "no loopback server: %s\n", qPrintable(server.startError()));
        return 1;
    }
    // The controllers below run as version 1.2.0, so 1.4.0 is a newer release, 1.2.0 the same one,
    // and the third address answers with a server error.
    server.serve("/new.xml", feed("1.4.0"));
    server.serve("/same.xml", feed("1.2.0"));
    server.serveStatus("/broken.xml", 500);

    using Phase = CycleProgress::Phase;
    // The text of each pair becomes part of the file name, as in "panel-scanning-en-light".
    const QList<std::pair<QString, CycleProgress>> phases = {
        {"home", {Phase::home}},
        {"scanning-no-total", {Phase::scanning, 0, 0}},
        {"scanning", {Phase::scanning, 120, 45}},
        {"cleaning-2-of-5", {Phase::cleaning, 0, 0, 5, 2}},
        {"results", {Phase::results, 120, 120}},
    };
    // Two languages times two schemes make four rounds. Each saves five panels, one menu and up to
    // three dialogs, nine pictures a round and 36 in all.
    for (const QString language : {"en", "zh-Hans"}) {
        for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
            Theme::apply(scheme);
            const QString suffix = u'-' + language + (scheme == ColorScheme::light ? u"-light"_qs : u"-dark"_qs);
            // Made anew for each round, so no stored choice carries over. The store and the
            // widgets get pointers to these objects, which therefore have to be declared first and
            // outlive them.
            MemoryDefaults defaults;
            FakePlatformInfo platform;
            platform.languages = {"en-US"};
            LanguageStore::Configuration c;
            c.defaults = &defaults;
            c.platform = &platform;
            LanguageStore store(c);
            store.setSelectedLanguage(language);

            for (const auto& [name, progress] : phases) {
                MenuBarPanelView::Configuration pc;
                pc.language = &store;
                // Fixed numbers keep the pictures independent of the disk of the machine that
                // draws them.
                pc.figures = [] { return DiskFigures{494'384'795'648, 123'456'789'012}; };
                MenuBarPanelView panel(pc);
                panel.setProgress(progress);
                save(panel, "panel-" + name + suffix);
            }

            {
                QMainWindow window;
                window.resize(480, 200);
                AppMenuCommands::Configuration mc;
                mc.language = &store;
                AppMenuCommands* menus = AppMenuCommands::build(window.menuBar(), mc);
                menus->setPhase(Phase::results);
                window.show();
                QMenu* file = window.menuBar()->actions()[1]->menu();
                // popup() returns at once, whereas exec() would block here until the menu was
                // closed.
                file->popup(window.mapToGlobal(QPoint(0, 0)));
                QTest::qWait(60);
                save(*file, "menu-file-results" + suffix);
                file->hide();
            }

            FakeLauncher launcher;
            for (const QString outcome : {"new", "same", "broken"}) {
                UpdateController::Configuration uc;
                uc.defaultFeed = server.baseURL().resolved(QUrl("/" + outcome + ".xml"));
                uc.webHost = server.baseURL();  // the Chinese interface asks for the Chinese feed
                // This address is the same for all three outcomes, unlike the default feeds, so
                // its answer has to be set again before each check starts.
                const QString chinese = "/cleanup/appcast-zh.xml";
                if (outcome == "broken")
                    server.serveStatus(chinese, 500);
                else
                    server.serve(chinese, feed(outcome == "new" ? "1.4.0" : "1.2.0"));
                uc.sslConfiguration = server.clientConfiguration();
                uc.defaults = &defaults;
                uc.launcher = &launcher;
                uc.language = &store;
                uc.appVersion = "1.2.0";
                UpdateController controller(uc);
                controller.checkForUpdates();
                QDeadlineTimer deadline(120000);  // a bound for a hang, not a speed
                // The answer arrives through the event loop, so events have to be processed here
                // or the dialog would never appear.
                while (!controller.dialog() && !deadline.hasExpired())
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                if (!controller.dialog()) {
                    std::fprintf(stderr, "no dialog for %s\n", qPrintable(outcome));
                    ++failures;
                    // A missing dialog counts as one failure, and the remaining outcomes are still
                    // drawn.
                    continue;
                }
                save(*controller.dialog(), "update-" + outcome + suffix);
            }
        }
    }
    return failures == 0 ? 0 : 1;
}

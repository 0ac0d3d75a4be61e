#include <QApplication>
#include <QIcon>
#include <QNetworkProxy>
#include <QPointer>
#include <QStringList>

#include <cstdio>
#include <memory>
#include <optional>
#include <semaphore>

#include "BuildConfig.h"
#include "app/AppScreens.h"
#include "app/AppShell.h"
#include "app/LaunchAtLogin.h"
#include "app/SingleInstanceGuard.h"
#include "app/UpdateController.h"
#include "platform/Defaults.h"
#include "platform/Workers.h"
#include "rules/RuleStore.h"
#include "scan/DryRunReport.h"
#include "uninstaller/ui/UninstallerView.h"

namespace {

// The path after the first "--dry-run-report"; none when that argument is absent or last.
std::optional<QString> dryRunReportPath(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--dry-run-report") == 0)
            return i + 1 < argc ? std::optional(QString::fromLocal8Bit(argv[i + 1])) : std::nullopt;
    }
    return std::nullopt;
}

bool hasDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

// A new uninstaller each time; its own close button ends the dialog.
QDialog* makeUninstaller(QWidget* parent)
{
    auto dialog = std::make_shared<QPointer<QDialog>>();
    auto* view = new tarnwick::UninstallerView(
        [dialog] {
            if (*dialog)
                (*dialog)->accept();
        },
        parent);
    *dialog = view;
    return view;
}

}  // namespace

int main(int argc, char** argv)
{
    if (const std::optional<QString> reportPath = dryRunReportPath(argc, argv)) {
        // Windowless: no display is needed, and nothing but the report file is written.
        QCoreApplication application(argc, argv);
        const tarnwick::CleanupRuleSet rules = tarnwick::RuleStore::loadBaseline();
        std::binary_semaphore done(0);
        tarnwick::Workers::run([&rules, &reportPath, &done] { tarnwick::runDryRunReport(rules, *reportPath, done); });
        done.acquire();
        return 0;
    }
    if (!hasDisplay()) {
        std::fputs("Tarnwick: no display to open a window on (DISPLAY and WAYLAND_DISPLAY are unset); "
                   "use --dry-run-report <path> for a report without windows.\n",
                   stderr);
        return 1;
    }
    QApplication application(argc, argv);
    // TARNWICK_OFFLINE (set by the tests that start this program): every request goes to a proxy on loopback
    // port 0, where nothing can listen, so it fails at once and no host name is ever looked up.
    if (qEnvironmentVariableIsSet("TARNWICK_OFFLINE"))
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 0));
    QApplication::setApplicationName(QStringLiteral("Tarnwick"));
    QApplication::setDesktopFileName(QStringLiteral("Tarnwick"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/tarnwick.svg")));
    QApplication::setQuitOnLastWindowClosed(true);

    // Before any store exists: a second copy hands over and leaves without touching anything.
    std::unique_ptr<tarnwick::SingleInstanceGuard::Primary> primary;
    const bool underTest = qEnvironmentVariableIsSet("XCTestConfigurationFilePath");
    if (!underTest) {
        const auto folder = tarnwick::SingleInstanceGuard::runtimeFolder();
        if (!folder) {
            std::fprintf(stderr, "Tarnwick: %s\n", qPrintable(folder.error()));
            return 1;
        }
        auto outcome = tarnwick::SingleInstanceGuard::acquire(*folder);
        if (outcome.handedOver)
            return 0;
        if (!outcome.primary) {
            std::fprintf(stderr, "Tarnwick: %s\n", qPrintable(outcome.error));
            return 1;
        }
        primary = std::move(outcome.primary);
        tarnwick::applyLaunchAtLoginDefault(tarnwick::Defaults::standard(), tarnwick::LaunchAtLogin(),
                                            QCoreApplication::applicationFilePath(),
                                            QStringLiteral(TARNWICK_INSTALLED_APP_PATH));
    }

    tarnwick::AppShell::Configuration configuration;
    configuration.uninstaller = &makeUninstaller;
    configuration.makeScreens = &tarnwick::standardScreens;
    tarnwick::AppShell shell(std::move(configuration));
    // Only a copy with windows checks for updates; the dry run never does.
    tarnwick::UpdateController::sharedUpdaterController().start();
    if (primary)
        QObject::connect(primary.get(), &tarnwick::SingleInstanceGuard::Primary::activationRequested, &shell,
                         [&shell] { shell.showMain(); });
    shell.showMain();
    return application.exec();
}

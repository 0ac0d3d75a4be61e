// The windowed program, loaded by the executable only when it opens windows: a windowless run loads
// none of the GUI libraries.
#include <QApplication>
#include <QIcon>
#include <QNetworkProxy>
#include <QPointer>

#include <cstdio>
#include <memory>

#include "BuildConfig.h"
#include "app/AppScreens.h"
#include "app/AppShell.h"
#include "app/LaunchAtLogin.h"
#include "app/SingleInstanceGuard.h"
#include "app/UpdateController.h"
#include "core/OperationLog.h"
#include "platform/home/Defaults.h"
#include "uninstaller/ui/UninstallerView.h"

namespace {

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

extern "C" __attribute__((visibility("default"))) int tarnwickWindowedMain(int argc, char** argv)
{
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
            std::fprintf(stderr, "Tarnwick: %s\n", qPrintable(folder.error().text));
            return 1;
        }
        auto outcome = tarnwick::SingleInstanceGuard::acquire(*folder);
        if (outcome.handedOver)
            return 0;
        if (!outcome.primary) {
            std::fprintf(stderr, "Tarnwick: %s\n", qPrintable(outcome.error ? outcome.error->text : QString()));
            return 1;
        }
        primary = std::move(outcome.primary);
        tarnwick::applyLaunchAtLoginDefault(tarnwick::Defaults::standard(), tarnwick::LaunchAtLogin(),
                                            QCoreApplication::applicationFilePath(),
                                            QStringLiteral(TARNWICK_INSTALLED_APP_PATH));
    }

    // A settings file that could not be used was set aside on first use; the log says where it went.
    if (const auto note = tarnwick::SettingsDefaults::standardStore().openingNote())
        tarnwick::OperationLog::shared().post(QStringLiteral("system"), *note);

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

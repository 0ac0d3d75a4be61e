// The uninstaller as a program of its own, run as the test user by the end-to-end test: the installed-app
// inventory, the footprint scan of the home and "/", the run through the clean executor and the helper,
// all with their production defaults except the helper's socket and the service manager's.
//
//   <helper socket> <service socket> <bundle identifier>
// Prints "entry <kind> <needsAdmin 0|1> <path>" for each footprint entry, every log line as "log ...",
// then "failure <path>\t<reason>" for each failure, "removedApp <0|1>", "helperRequired <n>" and
// "helperRequiredText <text>".
#include "cleanup/executor/HelperClient.h"
#include "core/LanguageStore.h"
#include "platform/home/Defaults.h"
#include "platform/system/HelperServiceManager.h"
#include "uninstaller/UninstallStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <functional>

using namespace tarnwick;

namespace {

void print(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

bool waitFor(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 60'000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4)
        return 2;
    const QString bundleID = QString::fromLocal8Bit(argv[3]);

    MemoryDefaults defaults;
    HelperClient::Configuration config;
    config.socketPath = QString::fromLocal8Bit(argv[1]);
    config.services = std::make_shared<DirectHelperServiceManager>(
        DirectHelperServiceManager::Paths{.socket = QString::fromLocal8Bit(argv[2]), .helper = {}});
    config.defaults = &defaults;
    config.log = [](const QString& category, const QString& message) { print("log " + category + ' ' + message); };
    config.registrationRepair = []() -> std::expected<bool, HelperClient::Error> { return false; };
    HelperClient client(config);

    UninstallStore::Dependencies environment;
    environment.helper = &client;
    environment.log = [](const QString& category, const QString& message) { print("log " + category + ' ' + message); };
    auto store = UninstallStore::create(environment);
    store->refreshPermissions();
    store->loadApps();
    if (!waitFor([&] { return store->isIdle() && !store->state().isLoadingApps; }))
        return 3;
    const auto apps = store->state().apps;
    const auto found = std::find_if(apps.begin(), apps.end(), [&](const auto& r) { return r.bundleID == bundleID; });
    if (found == apps.end())
        return 4;
    store->selectApp(*found);
    if (!waitFor([&] { return store->state().phase == UninstallStore::Phase::footprint && store->isIdle(); }))
        return 5;
    for (const FootprintEntry& entry : store->state().footprint->entries)
        print(QStringLiteral("entry %1 %2 %3").arg(rawValue(entry.kind)).arg(int(entry.needsAdmin)).arg(entry.path));
    store->selectAllEntries();
    store->confirmUninstall();
    if (!waitFor([&] { return store->state().phase == UninstallStore::Phase::done && store->isIdle(); }))
        return 6;
    for (auto it = store->state().resultFailures.begin(); it != store->state().resultFailures.end(); ++it)
        print("failure " + it.key() + '\t' + it.value());
    print(QStringLiteral("removedApp %1").arg(int(store->state().resultRemovedApp)));
    print(QStringLiteral("helperRequired %1").arg(store->state().resultHelperRequiredCount));
    print("helperRequiredText " + LanguageStore::shared().bundle().text(QStringLiteral("clean.error.helperRequired")));
    return 0;
}

// The deep-clean store's snapshot flow against a helper socket, run by the end-to-end test as its account:
//   <socket> <listing tool>
// Lists with the tool, selects every snapshot, deletes them and prints what the store shows.
#include "cleanup/HelperClient.h"
#include "deepclean/DeepCleanStore.h"
#include "platform/Defaults.h"
#include "platform/HelperServiceManager.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

using namespace tarnwick;

namespace {

void print(const QString& line) { std::printf("%s\n", line.toUtf8().constData()); }

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    HelperClient::Configuration config;
    config.socketPath = QString::fromLocal8Bit(argv[1]);
    MemoryDefaults defaults;
    config.defaults = &defaults;
    config.log = [](const QString&, const QString&) {};
    auto services = std::make_shared<FakeHelperServiceManager>();
    services->current = HelperServiceStatus::enabled;
    config.services = services;
    HelperClient client(config);

    const QString tool = QString::fromLocal8Bit(argv[2]);
    DeepCleanStore::Dependencies deps;
    deps.defaults = &defaults;
    deps.helper = &client;
    deps.snapshotBackend.list = [tool] { return SnapshotScanner::listLocalSnapshots(std::chrono::seconds(10), tool); };
    DeepCleanStore store(std::move(deps));

    store.refreshSnapshots();
    QTimer poll;
    bool deleting = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!deleting && store.hasScannedSnapshots()) {
            print(QStringLiteral("listed %1").arg(store.snapshots().size()));
            store.selectAllSnapshots(true);
            deleting = true;
            store.deleteSelectedSnapshots();
        } else if (deleting && !store.isDeletingSnapshots()) {
            print(QStringLiteral("error %1").arg(store.snapshotError().value_or(QStringLiteral("none"))));
            print(QStringLiteral("message %1").arg(store.snapshotMessage().value_or(QStringLiteral("none"))));
            print(QStringLiteral("left %1").arg(store.snapshots().size()));
            app.quit();
        }
    });
    poll.start(20);
    return app.exec();
}

// The deep-clean store's snapshot flow against a helper socket, run by the end-to-end tests as their account:
//   <socket> <listing tool>                 lists with that tmutil, selects every snapshot, deletes them
//   <socket> --snapper <config> <number>    lists snapper's snapshots through the helper into the snapshots tab,
//                                           ticks the row of that snapshot there and presses delete
// and prints what the store (and the tab) show.
#include "cleanup/executor/HelperClient.h"
#include "core/ui/ElidedLabel.h"
#include "deepclean/DeepCleanStore.h"
#include "deepclean/ui/SnapshotsTab.h"
#include "platform/home/Defaults.h"
#include "platform/system/HelperServiceManager.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QTimer>

#include <cstdio>

using namespace tarnwick;

namespace {

void print(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
}

// The rows of the tab that belong to one configuration, as the tab shows their names.
QStringList rowsOf(const QWidget& tab, const QString& config)
{
    // Goes through all widgets below the tab and picks rows by object name. The colon after the
    // configuration keeps "root" from matching rows of "root2". Sorting makes the output
    // independent of the order of the widgets.
    QStringList shown;
    for (const QWidget* row : tab.findChildren<QWidget*>()) {
        if (!row->objectName().startsWith(QStringLiteral("snapshot.row.snapper:") + config + u':'))
            continue;
        if (const auto* name = row->findChild<ElidedLabel*>(QStringLiteral("snapshot.row.name")))
            shown << name->text();
    }
    shown.sort();
    return shown;
}

}  // namespace

// Exits with 2 on wrong arguments, with 1 when the row or the delete button cannot be used, and
// otherwise with what the event loop returns. An error of the store is printed and does not change
// the exit code.
int main(int argc, char** argv)
{
    // Must come before the QApplication, which picks its platform when constructed. A platform set
    // by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The program's own name counts, so four arguments make 5 and the two of the other form make
    // 3.
    const bool snapper = args.size() == 5 && args[2] == QLatin1String("--snapper");
    if (args.size() != 3 && !snapper)
        return 2;
    HelperClient::Configuration config;
    config.socketPath = args[1];
    // Shared by the client and the store, and declared before both so that it outlives them.
    MemoryDefaults defaults;
    config.defaults = &defaults;
    config.log = [](const QString&, const QString&) {};
    auto services = std::make_shared<FakeHelperServiceManager>();
    services->current = HelperServiceStatus::enabled;
    config.services = services;
    HelperClient client(config);

    DeepCleanStore::Dependencies deps;
    deps.defaults = &defaults;
    deps.helper = &client;
    if (snapper) {
        // As this system lists: no tmutil, snapper through the helper.
        SnapshotScanner::Sources sources;
        // A path with no tool behind it, so the listing does not depend on whether the machine has
        // a tmutil.
        sources.tmutil = QStringLiteral("/nonexistent/tmutil");
        sources.helperEnabled = [] { return true; };
        // Holds the client by reference, which works because the client is declared before the
        // store and so destroyed after it. A failed call is turned into its text for the scanner.
        sources.helperListing = [&client]() -> std::expected<QJsonObject, QString> {
            auto reply = client.listLocalSnapshots();
            if (!reply)
                return std::unexpected(HelperClient::description(reply.error()));
            return *reply;
        };
        deps.snapshotBackend.list = [sources] {
            return SnapshotScanner::listOnThisSystem(std::chrono::seconds(10), sources);
        };
    } else {
        const QString tool = args[2];
        deps.snapshotBackend.list = [tool] {
            return SnapshotScanner::listLocalSnapshots(std::chrono::seconds(10), tool);
        };
    }
    DeepCleanStore store(std::move(deps));
    // The window confirms before deleting; here the press goes straight to the store.
    SnapshotsTab tab(store, [&store] { store.snapshotsFlow().deleteSelected(); });
    tab.show();
    const QString configName = snapper ? args[3] : QString();
    // For configuration root and number 12 this is "snapper:root:12", the same form that ends the
    // row's object name.
    const QString target = snapper ? QStringLiteral("snapper:%1:%2").arg(args[3], args[4]) : QString();

    store.snapshotsFlow().refresh();
    QTimer poll;
    // Tells the two phases of the timer apart: false while waiting for the listing, true once
    // deletion was asked for.
    bool deleting = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!deleting && store.state().snapshots.hasScanned) {
            if (snapper) {
                print(QStringLiteral("rows %1").arg(rowsOf(tab, configName).join(QStringLiteral(" | "))));
                print(QStringLiteral("listing error %1")
                          .arg(store.state().messages.snapshotError.value_or(QStringLiteral("none"))));
                auto* row = tab.findChild<QWidget*>(QStringLiteral("snapshot.row.") + target);
                auto* box = row ? row->findChild<QCheckBox*>(QStringLiteral("snapshot.row.check")) : nullptr;
                if (!box) {
                    print(QStringLiteral("no row for ") + target);
                    // exit() only asks the event loop to end and comes back here, so the return is
                    // needed to keep the rest from running.
                    app.exit(1);
                    return;
                }
                // Clicks as a user would; the line printed next reads the store, so it shows
                // whether the tick got there.
                box->click();
                print(QStringLiteral("selected %1")
                          .arg(QStringList(store.state().snapshots.selectedNames.values()).join(u' ')));
            } else {
                print(QStringLiteral("listed %1").arg(store.state().snapshots.list.size()));
                store.snapshotsFlow().selectAll(true);
            }
            // Set before the press, so the next tick waits for the result instead of selecting and
            // pressing again.
            deleting = true;
            auto* remove = tab.findChild<QAbstractButton*>(QStringLiteral("snapshot.delete"));
            // click() does nothing on a disabled button. Without this check the next tick would
            // find no deletion running and print a result for one that never began.
            if (!remove || !remove->isEnabled()) {
                print(QStringLiteral("delete is disabled"));
                app.exit(1);
                return;
            }
            remove->click();
        } else if (deleting && !store.state().snapshots.isDeleting) {
            print(
                QStringLiteral("error %1").arg(store.state().messages.snapshotError.value_or(QStringLiteral("none"))));
            print(QStringLiteral("message %1").arg(store.state().messages.snapshot.value_or(QStringLiteral("none"))));
            // What is left is read from the tab with snapper and from the store otherwise,
            // matching where the selection was made.
            if (snapper)
                print(QStringLiteral("rows %1").arg(rowsOf(tab, configName).join(QStringLiteral(" | "))));
            else
                print(QStringLiteral("left %1").arg(store.state().snapshots.list.size()));
            app.quit();
        }
    });
    // The store is looked at every 20 ms, and nothing happens before exec() runs the timer.
    poll.start(20);
    return app.exec();
}

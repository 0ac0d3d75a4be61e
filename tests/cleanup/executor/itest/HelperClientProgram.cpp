// The application's helper client as a program of its own, for the end-to-end test: makes one request
// through HelperClient and prints, one line each, every log line as it is written ("log <line>"), every
// failed attempt's transport code ("attempt-error <code>") and the outcome.
//
//   <socket> version
//   <socket> trash [--pause=<ms>] (<path> <device> <inode> <stamp or ->)...
//   <socket> snapshots <name>...
#include "cleanup/executor/HelperClient.h"
#include "platform/home/Defaults.h"

#include <QString>

#include <cstdio>
#include <variant>

using namespace tarnwick;

namespace {

void print(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const QString command = QString::fromLocal8Bit(argv[2]);
    int next = 3;
    HelperClient::Configuration config;
    config.socketPath = QString::fromLocal8Bit(argv[1]);
    config.log = [](const QString& category, const QString& message) { print("log " + category + ' ' + message); };
    MemoryDefaults defaults;
    config.defaults = &defaults;
    // The repair would act on this machine's service manager; here it only says that it was asked.
    config.registrationRepair = []() -> std::expected<bool, HelperClient::Error> {
        print(QStringLiteral("repair"));
        return false;
    };
    if (next < argc && QByteArray(argv[next]).startsWith("--pause=")) {
        config.retryPause = std::chrono::milliseconds(QByteArray(argv[next]).mid(8).toInt());
        ++next;
    }
    // Each attempt goes over the real socket; its transport error is printed before the client sees it.
    auto raw = std::make_shared<HelperClient>(config);
    config.transport = [raw](const QString& trashDir, const QStringList& items, HelperClient::ReplyHandler reply,
                             HelperClient::ErrorHandler error) {
        return raw->xpcTrashTransport(trashDir, items, reply, [error](const HelperClient::Error& e) {
            const auto* ipc = std::get_if<IpcError>(&e);
            print(QStringLiteral("attempt-error %1").arg(ipc ? ipc->code : 0));
            error(e);
        });
    };
    HelperClient client(config);

    if (command == QLatin1String("version")) {
        const auto version = client.protocolVersion();
        print(version ? QStringLiteral("version %1").arg(*version) : QStringLiteral("version none"));
        return 0;
    }
    if (command == QLatin1String("trash")) {
        QList<HelperTrashPayload> payloads;
        for (; next + 3 < argc; next += 4) {
            HelperTrashPayload payload{QString::fromLocal8Bit(argv[next]), QByteArray(argv[next + 1]).toLongLong(),
                                       QByteArray(argv[next + 2]).toULongLong()};
            // The scan's stamp, as the clean executor hands the whole identity on; "-" for none.
            if (auto stamped = parseIdentityStamp(QString::fromLatin1(argv[next + 3]))) {
                stamped->device = payload.device;
                stamped->inode = payload.inode;
                payload = HelperTrashPayload::of(payload.path, *stamped);
            }
            payloads.append(payload);
        }
        const auto result = client.trash(payloads);
        if (!result) {
            // As the clean executor does: the request's error is every item's failure.
            print("error " + HelperClient::description(result.error()));
            for (const HelperTrashPayload& p : payloads)
                print("failure " + p.path + '\t' + HelperClient::description(result.error()));
            return 1;
        }
        for (auto it = result->begin(); it != result->end(); ++it)
            print("failure " + it.key() + '\t' + it.value());
        print(QStringLiteral("done %1 failed").arg(result->size()));
        return 0;
    }
    if (command == QLatin1String("snapshots")) {
        QStringList names;
        for (; next < argc; ++next)
            names << QString::fromLocal8Bit(argv[next]);
        const auto result = client.deleteLocalSnapshots(names);
        if (!result) {
            print("error " + HelperClient::description(result.error()));
            return 1;
        }
        print("deleted " + result->deleted.join(u','));
        for (auto it = result->failures.begin(); it != result->failures.end(); ++it)
            print("failure " + it.key() + '\t' + it.value());
        return 0;
    }
    return 2;
}

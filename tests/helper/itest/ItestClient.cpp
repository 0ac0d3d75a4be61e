// Test client for the helper's end-to-end test: makes one request over the real socket and prints what
// came back, one line each: "reply <json>" or "error <code>".
#include "helper/allowlist/HelperProtocol.h"
#include "ipc/IpcConnection.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cstdio>
#include <future>

using namespace tarnwick;

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <socket> version | trash <trashDir> <payload>...\n", argv[0]);
        return 2;
    }
    const QString socketPath = QString::fromLocal8Bit(argv[1]);
    const QString command = QString::fromLocal8Bit(argv[2]);
    QString selector;
    QJsonArray arguments;
    int timeoutMs = HelperProtocol::kActingRequestTimeoutMs;
    if (command == QLatin1String("version")) {
        selector = QLatin1String(HelperProtocol::kProtocolVersionSelector);
        timeoutMs = HelperProtocol::kProtocolVersionTimeoutMs;
    } else if (command == QLatin1String("trash") && argc >= 4) {
        selector = QLatin1String(HelperProtocol::kTrashItemsSelector);
        QJsonArray payloads;
        for (int i = 4; i < argc; ++i)
            payloads.append(QString::fromLocal8Bit(argv[i]));
        arguments = {QJsonValue(payloads), QString::fromLocal8Bit(argv[3])};
    } else {
        return 2;
    }

    auto connection = IpcConnection::create({socketPath, HelperProtocol::interface(), true});
    connection->resume();
    std::promise<QString> outcome;
    auto future = outcome.get_future();
    connection->call(
        selector, arguments,
        [&](const QJsonValue& value) {
            const QJsonDocument document = value.isObject() ? QJsonDocument(value.toObject())
                                                            : QJsonDocument(QJsonArray{value});
            outcome.set_value("reply " + QString::fromUtf8(document.toJson(QJsonDocument::Compact)));
        },
        [&](const IpcError& error) { outcome.set_value("error " + QString::number(error.code)); });
    const bool answered = future.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
    std::printf("%s\n", answered ? future.get().toUtf8().constData() : "timeout");
    std::fflush(stdout);
    connection->invalidate();
    return answered ? 0 : 1;
}

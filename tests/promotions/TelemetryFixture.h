/*
 * Gives tests a loopback HTTPS server and a telemetry configuration in which host, clock, disk and
 * machine facts are all under their control. The server lives for a whole suite, while the fakes
 * are made anew for each test and are shared with the configuration by pointer.
 */
#pragma once
#include "platform/home/Defaults.h"
#include "promotions/MachineInfo.h"
#include "platform/system/PlatformInfo.h"
#include "platform/system/SecretStore.h"
#include "promotions/Telemetry.h"
#include "support/AwaitFuture.h"
#include "support/LoopbackHttpsServer.h"

#include <QCoreApplication>
#include <QFuture>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <memory>

namespace tarnwick::test {

// One loopback server for a suite, and a telemetry configuration that reaches only it.
class TelemetryFixture : public ::testing::Test {
public:
    // Requests and answers therefore carry over between tests of a suite.
    static inline LoopbackHttpsServer* server = nullptr;
    static void SetUpTestSuite() { server = new LoopbackHttpsServer(); }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    // A fatal failure here keeps the test body from running against a server that did not start.
    void SetUp() override { ASSERT_TRUE(server->isRunning()) << server->startError().toStdString(); }

    std::shared_ptr<MemoryDefaults> defaults = std::make_shared<MemoryDefaults>();
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<FakeMachineInfo> machine = std::make_shared<FakeMachineInfo>();
    std::shared_ptr<FakePlatformInfo> platform = std::make_shared<FakePlatformInfo>();
    QDateTime clock = QDateTime(QDate(2025, 3, 1), QTime(9, 30, 0, 750), Qt::UTC);

    TelemetryConfiguration configuration()
    {
        TelemetryConfiguration c;
        c.host = server->baseURL();
        c.sslConfiguration = server->clientConfiguration();
        c.defaults = defaults;
        c.secrets = secrets;
        c.machine = machine;
        c.platform = platform;
        // Reads the clock at each call, so moving it also affects a configuration already handed
        // out. The fixture must outlive its users.
        c.now = [this] { return clock; };
        c.appVersion = "1.4.2";
        c.appBuild = QStringLiteral("57");
        c.locale = "en_US";
        c.systemDisk = [] { return std::optional(DiskSpace::Snapshot{1000, 2000, 500000}); };
        return c;
    }

    // Writes to the same objects the configuration shares, so it also takes effect for a store
    // built earlier.
    void consent() { setTelemetryOptIn(true, *defaults, *secrets); }

    // Waits for a future while the main thread keeps delivering events.
    template <typename T>
    static bool await(const QFuture<T>& future, int timeoutMs = 30000)
    {
        return awaitFinished(future, timeoutMs);
    }

    // Gives an empty object when the body is not a JSON object.
    static QJsonObject json(const QByteArray& body) { return QJsonDocument::fromJson(body).object(); }
};

}  // namespace tarnwick::test

#include "TelemetryFixture.h"

#include "promotions/Heartbeat.h"

#include <QCryptographicHash>
#include <QRegularExpression>

namespace tarnwick {
namespace {

using HeartbeatTest = test::TelemetryFixture;

const QString kPath = "/api/app/heartbeat";

// The expected key, computed apart from the code under test.
QString expectedKey(const QString& deviceString)
{
    return QString::fromLatin1(QCryptographicHash::hash(deviceString.toUtf8(), QCryptographicHash::Sha256).toHex());
}

TEST_F(HeartbeatTest, ThrottleByLastAttemptAndVersionLabel)
{
    machine->uuid = "abc";
    const QString label = "1.4.2(57)";
    struct Case {
        const char* name;
        std::optional<qint64> attemptSecondsAgo;  // none: never attempted
        std::optional<QString> reported;
        bool due;
    };
    const std::vector<Case> cases = {
        {"first launch after consent", std::nullopt, std::nullopt, true},
        {"same label, 2 hours", 7200, label, false},
        {"same label, just under 6 hours", 21599, label, false},
        {"same label, 6 hours", 21600, label, true},
        {"new label, 45 minutes", 2700, "1.4.1(50)", true},
        {"new label, 10 minutes", 600, "1.4.1(50)", false},
        {"new label, exactly 30 minutes", 1800, "1.4.1(50)", true},
        {"never accepted, 31 minutes", 1860, std::nullopt, true},
        {"never accepted, 29 minutes", 1740, std::nullopt, false},
        // An attempt stamped ahead of the clock would block heartbeats until then.
        {"attempt in the future", -3600, label, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults = std::make_shared<MemoryDefaults>();
        consent();
        const QDateTime before = c.attemptSecondsAgo ? clock.addSecs(-*c.attemptSecondsAgo) : QDateTime();
        if (c.attemptSecondsAgo)
            defaults->set(kHeartbeatLastAttemptKey, before);
        if (c.reported)
            defaults->set(kHeartbeatLastReportedVersionKey, *c.reported);
        const qsizetype sent = server->received(kPath).size();
        ASSERT_TRUE(await(sendHeartbeatIfDue(configuration())));
        EXPECT_EQ(server->received(kPath).size(), sent + (c.due ? 1 : 0));
        EXPECT_EQ(defaults->date(kHeartbeatLastAttemptKey),
                  c.due ? std::optional(clock) : (c.attemptSecondsAgo ? std::optional(before) : std::nullopt));
        EXPECT_EQ(defaults->string(kHeartbeatLastReportedVersionKey), c.due ? std::optional(label) : c.reported);
    }

    // Without consent nothing is written or sent.
    defaults = std::make_shared<MemoryDefaults>();
    const qsizetype sent = server->received(kPath).size();
    ASSERT_TRUE(await(sendHeartbeatIfDue(configuration())));
    EXPECT_EQ(server->received(kPath).size(), sent);
    EXPECT_FALSE(defaults->contains(kHeartbeatLastAttemptKey));
}

TEST_F(HeartbeatTest, OnlyA204StoresTheLabel)
{
    machine->uuid = "abc";
    test::LoopbackHttpsServer answering;
    ASSERT_TRUE(answering.isRunning());
    for (const int status : {200, 500, 204}) {
        SCOPED_TRACE(status);
        answering.serveStatus(kPath, status);
        defaults = std::make_shared<MemoryDefaults>();
        consent();
        TelemetryConfiguration c = configuration();
        c.host = answering.baseURL();
        c.sslConfiguration = answering.clientConfiguration();
        ASSERT_TRUE(await(sendHeartbeatIfDue(c)));
        EXPECT_EQ(defaults->date(kHeartbeatLastAttemptKey), clock);
        EXPECT_EQ(defaults->contains(kHeartbeatLastReportedVersionKey), status == 204);
    }
    EXPECT_EQ(answering.received(kPath).size(), 3);

    // A host that never answers: the send ends by its time-out and counts as not accepted.
    answering.neverAnswer(kPath);
    defaults = std::make_shared<MemoryDefaults>();
    consent();
    TelemetryConfiguration c = configuration();
    c.host = answering.baseURL();
    c.sslConfiguration = answering.clientConfiguration();
    c.heartbeatTimeout = std::chrono::milliseconds(300);
    ASSERT_TRUE(await(sendHeartbeatIfDue(c), 10000));
    EXPECT_TRUE(defaults->contains(kHeartbeatLastAttemptKey));
    EXPECT_FALSE(defaults->contains(kHeartbeatLastReportedVersionKey));
}

TEST_F(HeartbeatTest, BodyKeysFollowWhatTheMachineTells)
{
    struct Case {
        const char* name;
        bool dmi;
        bool disk;
        bool arch;
    };
    for (const Case& c : {Case{"everything", true, true, true}, Case{"no DMI, no disk figures", false, false, true},
                          Case{"no architecture", false, true, false}}) {
        SCOPED_TRACE(c.name);
        machine->uuid = "4c4c4544-004a";
        machine->modelName = c.dmi ? std::optional<QString>("ThinkPad X1\n") : std::nullopt;
        machine->cpu = c.dmi ? std::optional<QString>("Intel(R) Core(TM) i7") : std::nullopt;
        machine->arch = c.arch ? std::optional<QString>("x86_64") : std::nullopt;
        machine->memory = 17179869184;
        platform->os = "12";
        TelemetryConfiguration config = configuration();
        if (!c.disk)
            config.systemDisk = [] { return std::optional<DiskSpace::Snapshot>(); };
        defaults = std::make_shared<MemoryDefaults>();
        config.defaults = defaults;
        consent();
        const qsizetype before = server->received(kPath).size();
        ASSERT_TRUE(await(sendHeartbeatIfDue(config)));
        const auto requests = server->received(kPath);
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().method, "POST");
        EXPECT_EQ(requests.back().headers.value("content-type"), "application/json");
        const QJsonObject body = json(requests.back().body);

        QStringList expectedKeys{"product", "installKey", "appVersion", "appBuild",      "osVersion",
                                 "arch",    "locale",     "channel",    "licenseStatus", "memoryBytes"};
        if (c.dmi)
            expectedKeys << "model"
                         << "chip";
        if (c.disk)
            expectedKeys << "systemDiskBytes"
                         << "freeDiskBytes";
        expectedKeys.sort();
        EXPECT_EQ(body.keys(), expectedKeys);
        EXPECT_EQ(body["product"], "pen-drake");
        EXPECT_EQ(body["installKey"], expectedKey("pen-drake|4C4C4544-004A"));
        EXPECT_EQ(body["appVersion"], "1.4.2");
        EXPECT_EQ(body["appBuild"], "57");
        EXPECT_EQ(body["osVersion"], "12.0.0");
        EXPECT_EQ(body["arch"], c.arch ? "x86_64" : "unknown");
        EXPECT_EQ(body["locale"], "en_US");
        EXPECT_EQ(body["channel"], "direct");
        EXPECT_EQ(body["licenseStatus"], "unknown");
        EXPECT_EQ(body["memoryBytes"].toInteger(), 17179869184);
        if (c.dmi) {
            EXPECT_EQ(body["model"], "ThinkPad X1");
            EXPECT_EQ(body["chip"], "Intel(R) Core(TM) i7");
        }
        if (c.disk) {
            EXPECT_EQ(body["systemDiskBytes"].toInteger(), 500000);
            EXPECT_EQ(body["freeDiskBytes"].toInteger(), 2000);
        }
        EXPECT_EQ(QString::fromUtf8(requests.back().body).count("4c4c4544"), 0);  // the raw id never leaves
    }
}

TEST_F(HeartbeatTest, InstallKeyForEachDeviceStringForm)
{
    const QRegularExpression hex64("^[0-9a-f]{64}$");
    struct Case {
        const char* name;
        std::optional<QString> serial, uuid;
        QString device;  // "<id>" stands for the stored device id
    };
    const std::vector<Case> cases = {
        {"serial and id", QString(" pf1abcde\n"), QString("4c4c4544004a3510\n"), "pen-drake|PF1ABCDE|4C4C4544004A3510"},
        {"id only", std::nullopt, QString("4c4c4544004a3510"), "pen-drake|4C4C4544004A3510"},
        {"blank serial", QString("  "), QString("abc"), "pen-drake|ABC"},
        {"white-space id with serial", QString("PF1"), QString(" \n\t"), "pen-drake-local|<id>"},
        {"no id at all", std::nullopt, std::nullopt, "pen-drake-local|<id>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySecretStore store;
        FakeMachineInfo info;
        info.serial = c.serial;
        info.uuid = c.uuid;
        const auto key = makeInstallKey(info, store);
        ASSERT_TRUE(key.has_value());
        EXPECT_TRUE(hex64.match(*key).hasMatch()) << key->toStdString();
        QString device = c.device;
        if (device.contains("<id>")) {
            const auto stored = store.get(kHeartbeatService, kHeartbeatAccount);
            ASSERT_TRUE(stored.has_value());
            EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
                            .match(QString::fromUtf8(*stored))
                            .hasMatch());
            device.replace("<id>", QString::fromUtf8(*stored));
        } else {
            EXPECT_EQ(store.get(kHeartbeatService, kHeartbeatAccount).error(), SecretStore::Error::notFound);
        }
        EXPECT_EQ(*key, expectedKey(device));
        EXPECT_EQ(makeInstallKey(info, store), key);  // stable while the item lives
    }
}

TEST_F(HeartbeatTest, ABadStoredDeviceIdIsReplaced)
{
    FakeMachineInfo info;  // no platform id: the stored device id is used
    struct Case {
        const char* name;
        std::function<void(MemorySecretStore&)> plant;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"empty", [](MemorySecretStore& s) { s.set(kHeartbeatService, kHeartbeatAccount, ""); }, true},
        {"not UTF-8", [](MemorySecretStore& s) { s.set(kHeartbeatService, kHeartbeatAccount, "\xff\xfe\xfd"); }, true},
        {"unreadable", [](MemorySecretStore& s) { s.setUnreadable(kHeartbeatService, kHeartbeatAccount); }, true},
        {"good", [](MemorySecretStore& s) { s.set(kHeartbeatService, kHeartbeatAccount, "kept-id"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySecretStore store;
        c.plant(store);
        const auto id = keychainDeviceID(store);
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(*id == "kept-id", !c.replaced);
        EXPECT_EQ(id->size(), c.replaced ? 36 : 7);
        EXPECT_EQ(store.get(kHeartbeatService, kHeartbeatAccount).value(), id->toUtf8());
        EXPECT_EQ(makeInstallKey(info, store), expectedKey("pen-drake-local|" + *id));
    }

    // A store that refuses the fresh id: no key, so no heartbeat, but the attempt stays recorded.
    secrets->setUnreadable(kHeartbeatService, kHeartbeatAccount);
    secrets->failWrites = true;
    EXPECT_EQ(keychainDeviceID(*secrets), std::nullopt);
    EXPECT_EQ(makeInstallKey(*machine, *secrets), std::nullopt);
    consent();
    const qsizetype before = server->received(kPath).size();
    ASSERT_TRUE(await(sendHeartbeatIfDue(configuration())));
    EXPECT_EQ(server->received(kPath).size(), before);
    EXPECT_EQ(defaults->date(kHeartbeatLastAttemptKey), clock);
}

TEST_F(HeartbeatTest, OptingOutAndInMakesAFreshDeviceId)
{
    consent();
    const auto first = makeInstallKey(*machine, *secrets);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(makeInstallKey(*machine, *secrets), first);
    setTelemetryOptIn(false, *defaults, *secrets);
    setTelemetryOptIn(true, *defaults, *secrets);
    const auto second = makeInstallKey(*machine, *secrets);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*second, *first);
}

}  // namespace
}  // namespace tarnwick

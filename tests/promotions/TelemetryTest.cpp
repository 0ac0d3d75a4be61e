#include "TelemetryFixture.h"

#include "promotions/Heartbeat.h"
#include "support/TempHome.h"

#include <QElapsedTimer>
#include <QTimeZone>

namespace tarnwick {
namespace {

using test::TelemetryFixture;
using TelemetryTest = TelemetryFixture;

const QString kEventPath = "/api/track/cleanup-event";

TEST(TelemetryConsent, OnlyAnAnsweredYesCounts)
{
    struct Case {
        const char* name;
        std::optional<QVariant> hasChosen, optIn;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {"fresh install", std::nullopt, std::nullopt, false},
        {"optIn without hasChosen", std::nullopt, true, false},
        {"optIn with hasChosen false", false, true, false},
        {"answered no", true, false, false},
        {"answered yes", true, true, true},
        {"stored as text", QString("YES"), QString("1"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDefaults defaults;
        if (c.hasChosen)
            defaults.set(kTelemetryHasChosenKey, *c.hasChosen);
        if (c.optIn)
            defaults.set(kTelemetryOptInKey, *c.optIn);
        EXPECT_EQ(isTelemetryEnabled(defaults), c.enabled);
    }
}

TEST(TelemetryConsent, ChoicesKeepTheFirstConsentTime)
{
    MemoryDefaults defaults;
    MemorySecretStore secrets;
    const QDateTime first(QDate(2025, 3, 1), QTime(9, 30, 0, 999), QTimeZone(3600));
    // The welcome sheet confirmed with its toggle off.
    setTelemetryOptIn(false, defaults, secrets);
    recordPrivacyConsent(first, defaults);
    EXPECT_TRUE(defaults.boolValue(kTelemetryHasChosenKey));
    EXPECT_FALSE(defaults.boolValue(kTelemetryOptInKey));
    EXPECT_EQ(defaults.string(kPrivacyConsentAtKey), "2025-03-01T08:30:00Z");

    setTelemetryOptIn(true, defaults, secrets);
    EXPECT_TRUE(isTelemetryEnabled(defaults));
    setTelemetryOptIn(false, defaults, secrets);
    EXPECT_FALSE(isTelemetryEnabled(defaults));
    EXPECT_TRUE(defaults.boolValue(kTelemetryHasChosenKey));
    setTelemetryOptIn(true, defaults, secrets);
    EXPECT_TRUE(isTelemetryEnabled(defaults));
    recordPrivacyConsent(first.addDays(3), defaults);
    EXPECT_EQ(defaults.string(kPrivacyConsentAtKey), "2025-03-01T08:30:00Z");

    // A value of another type is a value too.
    MemoryDefaults other;
    other.set(kPrivacyConsentAtKey, 42);
    recordPrivacyConsent(first, other);
    EXPECT_EQ(other.object(kPrivacyConsentAtKey), QVariant(42));
}

TEST(TelemetryConsent, OptingOutRemovesTheDeviceIdAlsoWhenThereIsNone)
{
    test::TempHome home;
    FileSecretStore secrets;
    MemoryDefaults defaults;
    setTelemetryOptIn(false, defaults, secrets);  // nothing stored yet
    EXPECT_EQ(secrets.get(kHeartbeatService, kHeartbeatAccount).error(), SecretStore::Error::notFound);

    ASSERT_TRUE(secrets.set(kHeartbeatService, kHeartbeatAccount, "id"));
    ASSERT_TRUE(secrets.set(kHeartbeatService, "other", "stays"));
    setTelemetryOptIn(true, defaults, secrets);
    EXPECT_TRUE(secrets.get(kHeartbeatService, kHeartbeatAccount).has_value());
    setTelemetryOptIn(false, defaults, secrets);
    EXPECT_EQ(secrets.get(kHeartbeatService, kHeartbeatAccount).error(), SecretStore::Error::notFound);
    EXPECT_EQ(secrets.get(kHeartbeatService, "other").value(), "stays");
}

TEST_F(TelemetryTest, EventBodiesAsTheServerReceivedThem)
{
    platform->os = "14.5";
    platform->region = "DE";
    ASSERT_TRUE(await(trackEvent("scan.completed", {}, configuration())));
    ASSERT_TRUE(await(trackEvent("promo.click", {{"id", "summer"}, {"os", "overridden"}}, configuration())));

    const auto requests = server->received(kEventPath);
    ASSERT_EQ(requests.size(), 2);
    const auto& plain = requests[0];
    EXPECT_EQ(plain.method, "POST");
    EXPECT_EQ(plain.headers.value("content-type"), "application/json");
    EXPECT_FALSE(plain.body.contains('\n'));
    EXPECT_FALSE(plain.body.contains(": "));
    const QJsonObject expected{{"event", "scan.completed"},
                               {"product", "pen-drake"},
                               {"app_version", "1.4.2"},
                               {"os", "14.5.0"},
                               {"region", "DE"},
                               {"ts", "2025-03-01T09:30:00Z"}};
    EXPECT_EQ(json(plain.body), expected);

    QJsonObject overridden = expected;
    overridden["event"] = "promo.click";
    overridden["os"] = "overridden";
    overridden["id"] = "summer";
    EXPECT_EQ(json(requests[1].body), overridden);
}

TEST_F(TelemetryTest, RegionUnderTheCLocaleIsUS)
{
    const QByteArray saved = qgetenv("LC_ALL");
    qputenv("LC_ALL", "C");
    TelemetryConfiguration c = configuration();
    c.platform = nullptr;  // the running system, reading the locale set above
    const QByteArray body = eventBody("clean.emptyTrash", {}, c);
    if (saved.isNull())
        qunsetenv("LC_ALL");
    else
        qputenv("LC_ALL", saved);
    EXPECT_EQ(json(body).value("region"), "US");
    EXPECT_EQ(json(body).value("os").toString().count(u'.'), 2);
}

TEST_F(TelemetryTest, ASilentOrMissingHostEndsTheSendByItsTimeOut)
{
    test::LoopbackHttpsServer silent;
    ASSERT_TRUE(silent.isRunning());
    silent.neverAnswer(kEventPath);
    TelemetryConfiguration c = configuration();
    c.host = silent.baseURL();
    c.sslConfiguration = silent.clientConfiguration();
    c.eventTimeout = std::chrono::milliseconds(400);
    QElapsedTimer timer;
    timer.start();
    const QFuture<void> send = trackEvent("scan.completed", {}, c);
    EXPECT_FALSE(send.isFinished());  // the caller does not wait
    ASSERT_TRUE(await(send, 10000));
    EXPECT_GE(timer.elapsed(), 350);
    EXPECT_EQ(silent.received(kEventPath).size(), 1);

    // A closed port ends the send too.
    c.host = QUrl("https://127.0.0.1:1");
    EXPECT_TRUE(await(trackEvent("x", {}, c), 10000));
}

}  // namespace
}  // namespace tarnwick

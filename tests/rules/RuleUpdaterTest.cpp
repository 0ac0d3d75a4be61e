#include "RuleSetJson.h"
#include "rules/RuleUpdater.h"

#include "core/Integrity.h"
#include "platform/data/Crypto.h"
#include "platform/home/Defaults.h"
#include "platform/system/PlatformInfo.h"
#include "support/AwaitFuture.h"
#include "support/LoopbackHttpsServer.h"
#include "support/TestKeys.h"

#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using namespace tarnwick::test;
using State = RuleUpdater::State;

class RuleUpdaterTest : public ::testing::Test {
public:
    static inline LoopbackHttpsServer* server = nullptr;
    QTemporaryDir dir;
    MemoryDefaults defaults;
    TestKeys keys;
    FakePlatformInfo platform;
    QStringList logLines;
    QDateTime clock = QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);

    static void SetUpTestSuite() { server = new LoopbackHttpsServer(); }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    void SetUp() override { ASSERT_TRUE(server->isRunning()) << server->startError().toStdString(); }

    RuleUpdater::Configuration configuration(const QString& activeVersion = "1.0")
    {
        RuleUpdater::Configuration c;
        c.webHost = server->baseURL();
        c.sslConfiguration = server->clientConfiguration();
        c.store.rulesDirectory = dir.path() + "/rules";
        c.store.defaults = &defaults;
        c.store.publicKeyBase64 = keys.publicKeyBase64();
        c.store.baselinePath = dir.path() + "/no-baseline.json";
        c.store.log = [this](const QString& category, const QString& message) {
            logLines << category + ": " + message;
        };
        c.platform = &platform;
        c.appVersion = "1.0.0";
        c.activeVersion = activeVersion;
        c.now = [this] { return clock; };
        return c;
    }

    // Publishes `rules` under `name` with a manifest offering `version`; `edit` may change the manifest.
    void publish(const QByteArray& rules, const QString& version, const QString& name = "rules-a.json",
                 const std::function<void(QJsonObject&)>& edit = {})
    {
        QJsonObject manifest{
            {"version", version},
            {"rollout", 100},
            {"files", QJsonObject{{"rules", QJsonObject{{"name", name},
                                                        {"sha256", SHA256Digest{sha256(rules)}.hexString()},
                                                        {"size", rules.size()}}}}},
            {"sig", keys.signBase64(rules)},
            {"extra", "ignored"}};
        if (edit)
            edit(manifest);
        server->serve("/cleanup/rules/manifest.json", bytesOf(manifest));
        server->serve("/cleanup/rules/" + name, rules);
    }

    QString rulesFile() const { return dir.path() + "/rules/rules.json"; }
};

TEST_F(RuleUpdaterTest, InstallsANewerRuleSetEndToEnd)
{
    const QByteArray rules = validRuleSet("1.1");
    publish(rules, "1.1");
    RuleUpdater updater(configuration("1.0"));
    QSignalSpy states(&updater, &RuleUpdater::stateChanged);
    EXPECT_EQ(updater.state(), State::idle());

    QStringList linesWhenDone;
    const auto state = await(updater.checkNow().then([&](const State& s) {
        linesWhenDone = logLines;
        return s;
    }));
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(linesWhenDone, QStringList{"update: rules.updated 1.1"});
    EXPECT_EQ(*state, State::updated("1.1"));
    EXPECT_EQ(updater.state(), State::updated("1.1"));
    EXPECT_EQ(updater.activeVersion(), "1.1");
    ASSERT_EQ(states.size(), 2);
    EXPECT_EQ(states[0][0].value<State>(), State::checking());
    QFile installed(rulesFile());
    ASSERT_TRUE(installed.open(QIODevice::ReadOnly));
    EXPECT_EQ(installed.readAll(), rules);
    EXPECT_EQ(defaults.date(RuleUpdater::lastCheckKey), clock);
    EXPECT_EQ(logLines, QStringList{"update: rules.updated 1.1"});
    const QStringList requests = server->requests();
    ASSERT_GE(requests.size(), 2);
    EXPECT_EQ(requests[requests.size() - 2], "Tarnwick /cleanup/rules/manifest.json");
    EXPECT_TRUE(requests.last().endsWith(" /cleanup/rules/rules-a.json"));
}

TEST_F(RuleUpdaterTest, RejectedDownloadsLeaveTheRulesAlone)
{
    struct Case {
        const char* name;
        std::function<void(RuleUpdaterTest&)> setUp;
        QString failureKey;
        QString logLine;
        bool countsParseFailure;
    };
    const std::vector<Case> cases = {
        {"wrongSha256",
         [](RuleUpdaterTest& t) {
             const QByteArray rules = validRuleSet("1.1");
             t.publish(rules, "1.1", "r.json", [&](QJsonObject& m) {
                 QJsonObject files = m["files"].toObject(), entry = files["rules"].toObject();
                 entry["sha256"] = SHA256Digest{sha256("other")}.hexString();
                 files["rules"] = entry;
                 m["files"] = files;
             });
         },
         "update.rules.signatureFailed", "rules.rejected signature/sha256 mismatch", false},
        {"upperCaseSha256",
         [](RuleUpdaterTest& t) {
             const QByteArray rules = validRuleSet("1.1");
             t.publish(rules, "1.1", "r.json", [&](QJsonObject& m) {
                 QJsonObject files = m["files"].toObject(), entry = files["rules"].toObject();
                 entry["sha256"] = entry["sha256"].toString().toUpper();
                 files["rules"] = entry;
                 m["files"] = files;
             });
         },
         "update.rules.signatureFailed", "rules.rejected signature/sha256 mismatch", false},
        {"wrongSignature",
         [](RuleUpdaterTest& t) {
             t.publish(validRuleSet("1.1"), "1.1", "r.json",
                       [&](QJsonObject& m) { m["sig"] = t.keys.signBase64("x"); });
         },
         "update.rules.signatureFailed", "rules.rejected signature/sha256 mismatch", false},
        {"oneByteLonger",
         [](RuleUpdaterTest& t) {
             const QByteArray rules = validRuleSet("1.1");
             t.publish(rules, "1.1", "r.json");
             server->serve("/cleanup/rules/r.json", rules + " ");
         },
         "update.rules.sizeMismatch", "rules.rejected size mismatch", false},
        {"endlessBody",
         [](RuleUpdaterTest& t) {
             t.publish(validRuleSet("1.1"), "1.1", "endless.json");
             server->serveEndless("/cleanup/rules/endless.json");
         },
         "update.rules.sizeMismatch", "rules.rejected size mismatch", false},
        {"versionDiffersFromManifest", [](RuleUpdaterTest& t) { t.publish(validRuleSet("1.2"), "1.1", "r.json"); },
         "update.rules.versionMismatch", "rules.rejected manifest/package version mismatch", false},
        {"invalidContent",
         [](RuleUpdaterTest& t) { t.publish(bytesOf(singleActionRuleSet({absPath("/usr/x")})), "1.1", "r.json"); },
         "update.rules.parseFailed", "", true},
        {"hostileFileName", [](RuleUpdaterTest& t) { t.publish(validRuleSet("1.1"), "1.1", "../manifest.json"); },
         "update.rules.checkFailed", "rules.check.failed manifest key \"files.rules.name\": not a plain file name",
         false},
        {"manifestStatus500",
         [](RuleUpdaterTest& t) {
             t.publish(validRuleSet("1.1"), "1.1", "r.json");
             server->serveStatus("/cleanup/rules/manifest.json", 500);
         },
         "update.rules.checkFailed", "rules.check.failed The file couldn’t be opened.", false},
        {"manifestStatus304",
         [](RuleUpdaterTest& t) {
             t.publish(validRuleSet("1.1"), "1.1", "r.json");
             server->serveStatus("/cleanup/rules/manifest.json", 304);
         },
         "update.rules.checkFailed", "rules.check.failed The file couldn’t be opened.", false},
        {"ruleFileMissing",
         [](RuleUpdaterTest& t) {
             t.publish(validRuleSet("1.1"), "1.1", "r.json");
             server->serveStatus("/cleanup/rules/r.json", 404);
         },
         "update.rules.checkFailed", "rules.check.failed The file couldn’t be opened.", false},
        {"manifestNotJson", [](RuleUpdaterTest&) { server->serve("/cleanup/rules/manifest.json", "<html>"); },
         "update.rules.checkFailed", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logLines.clear();
        defaults.remove(RuleUpdater::lastCheckKey);
        defaults.remove("rules.consecutiveParseFailures");
        c.setUp(*this);
        RuleUpdater updater(configuration("1.0"));
        const auto state = await(updater.checkNow());
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->kind, State::Kind::failed);
        EXPECT_EQ(state->text, c.failureKey);
        if (!c.logLine.isEmpty()) {
            EXPECT_EQ(logLines, QStringList{"update: " + c.logLine});
        } else if (!c.countsParseFailure) {
            ASSERT_EQ(logLines.size(), 1);
            EXPECT_TRUE(logLines[0].startsWith("update: rules.check.failed "));
        } else {
            EXPECT_TRUE(logLines.isEmpty());
        }
        EXPECT_EQ(defaults.integer("rules.consecutiveParseFailures"), c.countsParseFailure ? 1 : 0);
        EXPECT_FALSE(defaults.contains(RuleUpdater::lastCheckKey));
        EXPECT_FALSE(QFile::exists(rulesFile()));
        EXPECT_EQ(updater.activeVersion(), "1.0");
    }
}

TEST_F(RuleUpdaterTest, NotApplyingManifestsEndUpToDateWithoutDownload)
{
    struct Case {
        const char* name;
        QString active;
        std::function<void(QJsonObject&)> edit;
        QString region = "US";
    };
    const std::vector<Case> cases = {
        {"notNewer", "1.1", {}},
        {"minClientHigher", "1.0", [](QJsonObject& m) { m["minClient"] = "1.0.1"; }},
        {"minHelperHigher", "1.0", [](QJsonObject& m) { m["minHelperVersion"] = "2"; }},
        {"otherRegionOnly", "1.0", [](QJsonObject& m) { m["regions"] = QJsonArray{"CN"}; }},
        {"missingRegionCountsAsUS", "1.0", [](QJsonObject& m) { m["regions"] = QJsonArray{"CN"}; }, ""},
        {"rolloutZero", "1.0", [](QJsonObject& m) { m["rollout"] = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logLines.clear();
        platform.region = c.region;
        publish(validRuleSet("1.1"), "1.1", "never.json", c.edit);
        server->serveStatus("/cleanup/rules/never.json", 500);
        const qsizetype before = server->requests().size();
        RuleUpdater updater(configuration(c.active));
        const auto state = await(updater.checkNow());
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(*state, State::upToDate(c.active));
        EXPECT_EQ(server->requests().size(), before + 1);  // the manifest only
        EXPECT_EQ(defaults.date(RuleUpdater::lastCheckKey), clock);
        EXPECT_TRUE(logLines.isEmpty());
    }
}

TEST_F(RuleUpdaterTest, UpdateDecisionRules)
{
    RuleUpdater updater(configuration("1.0"));
    RulesManifest m{.version = "1.1", .rollout = 100};
    platform.region = "DE";
    m.regions = QStringList{"global"};
    EXPECT_TRUE(updater.shouldUpdate(m));
    m.regions = QStringList{};
    EXPECT_TRUE(updater.shouldUpdate(m));
    m.regions = QStringList{"DE"};
    EXPECT_TRUE(updater.shouldUpdate(m));
    m.regions = QStringList{"de"};
    EXPECT_FALSE(updater.shouldUpdate(m));
    m.regions.reset();
    m.minClient = "1.0";
    m.minHelperVersion = "1.0.0";
    EXPECT_TRUE(updater.shouldUpdate(m));
    EXPECT_FALSE(defaults.contains(RuleUpdater::stableIDKey));  // rollout 100 needs no bucket

    defaults.set(RuleUpdater::stableIDKey, "abc");
    EXPECT_EQ(updater.rolloutBucket(), 63);
    m.rollout = 63;
    EXPECT_FALSE(updater.shouldUpdate(m));
    m.rollout = 64;
    EXPECT_TRUE(updater.shouldUpdate(m));
    defaults.set(RuleUpdater::stableIDKey, "");
    EXPECT_EQ(updater.rolloutBucket(), 81);

    defaults.remove(RuleUpdater::stableIDKey);
    const int bucket = updater.rolloutBucket();
    const auto id = defaults.string(RuleUpdater::stableIDKey);
    ASSERT_TRUE(id.has_value());
    EXPECT_FALSE(QUuid::fromString(*id).isNull());
    EXPECT_EQ(*id, id->toUpper());
    EXPECT_EQ(updater.rolloutBucket(), bucket);
}

TEST_F(RuleUpdaterTest, OverlappingChecksShareOneOutcome)
{
    publish(validRuleSet("1.3"), "1.3");
    server->delay("/cleanup/rules/manifest.json", 0.3);
    const qsizetype before = server->requests().size();
    RuleUpdater updater(configuration("1.0"));
    QFuture<State> first = updater.checkNow();
    QFuture<State> second = updater.checkNow();
    const auto a = await(first);
    const auto b = await(second);
    server->delay("/cleanup/rules/manifest.json", 0);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, State::updated("1.3"));
    EXPECT_EQ(*b, *a);
    EXPECT_EQ(updater.state(), *a);
    EXPECT_EQ(server->requests().size(), before + 2);  // one manifest, one rule file
    EXPECT_EQ(logLines, QStringList{"update: rules.updated 1.3"});
    // A later check starts afresh.
    const auto third = await(updater.checkNow());
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(*third, State::upToDate("1.3"));
}

TEST_F(RuleUpdaterTest, ThreeInvalidDownloadsRollBackToTheBaseline)
{
    publish(validRuleSet("1.1"), "1.1");
    {
        RuleUpdater updater(configuration("1.0"));
        ASSERT_EQ(await(updater.checkNow()), State::updated("1.1"));
    }
    ASSERT_TRUE(QFile::exists(rulesFile()));
    publish(bytesOf(singleActionRuleSet({absPath("~/")})), "1.2", "bad.json");
    for (int i = 1; i <= 3; ++i) {
        RuleUpdater updater(configuration("1.1"));
        EXPECT_EQ(await(updater.checkNow()), State::failed("update.rules.parseFailed"));
        EXPECT_EQ(QFile::exists(rulesFile()), i < 3);
    }
    EXPECT_EQ(defaults.integer("rules.consecutiveParseFailures"), 0);
    EXPECT_TRUE(logLines.contains("update: rules.rollback.to-baseline after 3 failures"));
    // The next start finds no installed set and takes the baseline's version.
    auto config = configuration();
    config.activeVersion.reset();
    RuleUpdater restarted(config);
    EXPECT_EQ(restarted.activeVersion(), "0.0.0.0");
}

TEST_F(RuleUpdaterTest, DueCheckRunsOnlyAfterTheInterval)
{
    publish(validRuleSet("1.0"), "1.0");  // never newer: each check ends up to date
    RuleUpdater updater(configuration("1.0"));
    const auto manifestRequests = [] { return server->requests().filter("manifest.json").size(); };
    qsizetype count = manifestRequests();
    ASSERT_EQ(await(updater.checkIfDue()), State::upToDate("1.0"));
    EXPECT_EQ(manifestRequests(), ++count);
    clock = clock.addSecs(21599);
    EXPECT_EQ(await(updater.checkIfDue()), State::upToDate("1.0"));
    EXPECT_EQ(manifestRequests(), count);
    clock = clock.addSecs(1);
    ASSERT_TRUE(await(updater.checkIfDue()).has_value());
    EXPECT_EQ(manifestRequests(), ++count);
    defaults.set(RuleUpdater::lastCheckKey, "not a date");
    ASSERT_TRUE(await(updater.checkIfDue()).has_value());
    EXPECT_EQ(manifestRequests(), ++count);
}

TEST_F(RuleUpdaterTest, UntrustedCertificateFailsTheCheck)
{
    publish(validRuleSet("1.1"), "1.1");
    auto config = configuration("1.0");
    config.sslConfiguration = QSslConfiguration::defaultConfiguration();
    RuleUpdater updater(config);
    // Why, in words the tables say in every language.
    EXPECT_EQ(await(updater.checkNow()),
              State::failed("update.rules.checkFailed", "The secure connection could not be set up"));
    EXPECT_FALSE(QFile::exists(rulesFile()));
}

TEST(RuleUpdaterURLs, BuiltFromTheHost)
{
    MemoryDefaults defaults;
    RuleUpdater::Configuration c;
    c.webHost = QUrl("https://host.example");
    c.store.defaults = &defaults;
    c.activeVersion = "1";
    RuleUpdater updater(c);
    EXPECT_EQ(updater.rulesManifestURL(), QUrl("https://host.example/cleanup/rules/manifest.json"));
    EXPECT_EQ(updater.rulesBaseURL(), QUrl("https://host.example/cleanup/rules/"));
}

}  // namespace
}  // namespace tarnwick

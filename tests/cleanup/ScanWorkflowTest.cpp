#include "CleanupFixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPromise>
#include <QSignalSpy>
#include <QTest>

#include <condition_variable>
#include <mutex>

#include <sys/stat.h>

#include "cleanup/CleanupScanSample.h"
#include "history/ComparisonSignature.h"
#include "history/HistoryStore.h"
#include "promotions/MachineInfo.h"
#include "platform/system/SecretStore.h"
#include "scan/ScanRun.h"
#include "support/LoopbackHttpsServer.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Bundle identifiers of this process only: a copy of this test running beside it starts fixture apps too,
// and the running-app check sees every process of the user.
QString ownBundleID(const char* name)
{
    return QStringLiteral("%1.%2").arg(QLatin1String(name)).arg(QCoreApplication::applicationPid());
}

const QString kEventPath = QStringLiteral("/api/track/cleanup-event");

// Lets a worker wait until the test opens it.
class Gate {
public:
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    bool entered()
    {
        std::lock_guard lock(mutex_);
        return entered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    bool entered_ = false;
};

// A history that writes its own log lines nowhere.
HistoryStore::Options quietHistory()
{
    HistoryStore::Options options;
    options.log = [](const QString&, const QString&) {};
    return options;
}

qint64 allocated(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_blocks) * 512 : -1;
}

class ScanWorkflowTest : public CleanupFixture {
public:
    static inline LoopbackHttpsServer* server = nullptr;
    static void SetUpTestSuite() { server = new LoopbackHttpsServer(); }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    QList<ScanEngine::Plan> handedPlans;  // what the handler was given, on the GUI thread after the scan
    std::mutex plansLock;
    std::atomic<int> handlerCalls{0};
    int detectorCalls = 0;
    AppCacheDetector::Detection detection;

    void SetUp() override
    {
        CleanupFixture::SetUp();
        detector = [this](const CleanupRuleSet&, const QString&) {
            ++detectorCalls;
            return QtFuture::makeReadyFuture(detection);
        };
    }

    CleanupStore::Services services()
    {
        auto s = CleanupFixture::services();
        s.telemetry.host = server->baseURL();
        s.telemetry.sslConfiguration = server->clientConfiguration();
        s.telemetry.secrets = secrets;
        s.telemetry.machine = std::make_shared<FakeMachineInfo>();
        s.telemetry.platform = std::make_shared<FakePlatformInfo>();
        s.telemetry.systemDisk = [] { return std::optional(DiskSpace::Snapshot{1, 2, 3}); };
        return s;
    }

    // The production handler (a scan engine over the current home, 180 s), recording the plan it ran.
    CleanupStore::ScanHandler recordingHandler()
    {
        return [this](const CleanupRuleSet& rules, const ScanEngine::Plan& plan,
                      const ScanEngine::ProgressCallback& progress) {
            {
                std::lock_guard lock(plansLock);
                handedPlans.append(plan);
            }
            ++handlerCalls;
            return CleanupStore::defaultScanHandler(rules, plan, progress);
        };
    }

    std::unique_ptr<CleanupStore> store(CleanupRuleSet rules, CleanupStore::ScanHandler handler,
                                        HistoryStore* history = nullptr, std::optional<bool> fda = false,
                                        std::optional<bool> helperReady = false)
    {
        CleanupStore::Dependencies d = dependencies(std::move(rules));
        d.scanHandler = std::move(handler);
        d.fdaGranted = fda;
        d.helperReady = helperReady;
        d.history = history;
        d.services = services();
        return build(std::move(d));
    }

    bool scanToResults(CleanupStore& s)
    {
        s.startScan();
        return waitFor([&] { return s.state().phase == CleanupStore::Phase::results; });
    }

    static RuleCategory appCategory(QList<RuleItem> items) { return category("app", 1, std::move(items)); }

    static CleanupRuleSet rulesOf(QList<RuleCategory> categories)
    {
        CleanupRuleSet rules = CleanupRuleSet::empty();
        rules.rulesVersion = QStringLiteral("2025.1");
        rules.categories = std::move(categories);
        return rules;
    }
};

}  // namespace

TEST_F(ScanWorkflowTest, StartsOnlyInTheHomePhase)
{
    auto s = store(rulesOf({}), recordingHandler());
    for (auto phase : {CleanupStore::Phase::scanning, CleanupStore::Phase::results, CleanupStore::Phase::cleaning,
                       CleanupStore::Phase::done}) {
        edit(*s, [&](CleanupState& next) { next.phase = phase; });
        QSignalSpy published(s.get(), &CleanupStore::stateChanged);
        s->startScan();
        EXPECT_EQ(s->scanGeneration(), 0u);
        EXPECT_EQ(s->state().phase, phase);
        EXPECT_EQ(published.count(), 0);
    }
    EXPECT_EQ(activities->begun.load(), 0);

    // The store edition without an authorised home does not start either.
    CleanupStore::Dependencies d = dependencies(rulesOf({}));
    d.scanHandler = recordingHandler();
    d.channel = DistributionChannel::macAppStore;
    d.homeAuthorizer = [] { return std::optional<QString>(); };
    d.services = services();
    auto edition = build(std::move(d));
    edition->startScan();
    EXPECT_EQ(edition->state().phase, CleanupStore::Phase::home);
    EXPECT_EQ(edition->scanGeneration(), 0u);
    EXPECT_EQ(activities->begun.load(), 0);
}

TEST_F(ScanWorkflowTest, CancelDuringDetectionPublishesNothingAndEndsTheActivityOnce)
{
    home.writeFile(QStringLiteral("Library/Caches/user/u1"));
    QPromise<AppCacheDetector::Detection> pending;
    pending.start();
    detector = [&](const CleanupRuleSet&, const QString&) {
        ++detectorCalls;
        return pending.future();
    };
    const RuleItem user = item("user.caches", {action("user.cache", {homePath("~/Library/Caches/user", 1)})});
    auto s = store(rulesOf({category("user", 0, {user}), appCategory({})}), recordingHandler());

    s->startScan();
    EXPECT_EQ(s->state().phase, CleanupStore::Phase::scanning);
    EXPECT_EQ(s->scanGeneration(), 1u);
    EXPECT_EQ(activities->begun.load(), 1);
    ASSERT_TRUE(waitFor([&] { return detectorCalls == 1; }));

    s->cancelScan();
    EXPECT_EQ(s->state().phase, CleanupStore::Phase::home);
    EXPECT_EQ(s->scanGeneration(), 2u);
    EXPECT_FALSE(s->hasScanTask());
    QSignalSpy published(s.get(), &CleanupStore::stateChanged);

    AppCacheDetector::Detection late;
    late.items = {item("app.detected.late", {})};
    pending.addResult(late);
    pending.finish();
    ASSERT_TRUE(waitFor([&] { return activities->ended.load() == 1; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(activities->ended.load(), 1);
    EXPECT_EQ(published.count(), 0);
    EXPECT_TRUE(s->state().detectedAppItems.isEmpty());
    EXPECT_TRUE(s->state().results.isEmpty());
    EXPECT_EQ(handlerCalls.load(), 0);
    EXPECT_EQ(s->state().phase, CleanupStore::Phase::home);
}

TEST_F(ScanWorkflowTest, AHandlerThatReturnsAfterACancelOrResetIsDropped)
{
    home.writeFile(QStringLiteral("Library/Caches/user/u1"), QByteArray(5000, 'x'));
    const RuleItem user = item("user.caches", {action("user.cache", {homePath("~/Library/Caches/user", 1)})});
    for (const bool useReset : {false, true}) {
        SCOPED_TRACE(useReset ? "reset" : "cancel");
        auto gate = std::make_shared<Gate>();
        auto real = recordingHandler();
        const int endedBefore = activities->ended.load();
        auto s = store(rulesOf({category("user", 0, {user})}),
                       [gate, real](const CleanupRuleSet& rules, const ScanEngine::Plan& plan,
                                    const ScanEngine::ProgressCallback& progress) {
                           auto outcome = real(rules, plan, progress);
                           gate->wait();
                           return outcome;
                       });
        QSignalSpy published(s.get(), &CleanupStore::stateChanged);
        s->startScan();
        ASSERT_TRUE(waitFor([&] { return gate->entered(); }));
        if (useReset)
            s->reset();
        else
            s->cancelScan();
        const int publishedBefore = published.count();
        const int countedBefore = s->state().scanCompletedCount;
        gate->open();
        ASSERT_TRUE(waitFor([&] { return activities->ended.load() == endedBefore + 1; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(published.count(), publishedBefore);
        EXPECT_TRUE(s->state().results.isEmpty());
        EXPECT_TRUE(s->state().checked.isEmpty());
        EXPECT_EQ(s->state().phase, CleanupStore::Phase::home);
        EXPECT_EQ(s->state().scanCompletedCount, countedBefore);  // late progress of the old scan counts for nothing
        EXPECT_TRUE(logLines().isEmpty());
        EXPECT_EQ(activities->begun.load(), activities->ended.load());
    }
}

TEST_F(ScanWorkflowTest, WithoutAnAppCategoryNoDetectionAndNoExclusions)
{
    home.writeFile(QStringLiteral(".cache/a/data"));
    home.writeFile(QStringLiteral(".cache/d/data"));
    RuleAction other = action("other.caches", {homePath("~/.cache", 1)}, true, std::nullopt, ActionType::othercaches);
    other.excludedNames = QStringList{"c", "a"};
    detection.claimedCacheNames = {"b", "d"};
    auto s = store(rulesOf({category("system", 0, {item("other", {other})})}), recordingHandler());
    edit(*s, [](CleanupState& next) { next.detectedAppItems = {item("app.detected.stale", {})}; });
    ASSERT_TRUE(scanToResults(*s));
    EXPECT_EQ(detectorCalls, 0);
    EXPECT_TRUE(s->state().detectedAppItems.isEmpty());  // published, empty
    ASSERT_EQ(handedPlans.size(), 1);
    EXPECT_EQ(handedPlans[0][0].second.excludedNames, (QStringList{"c", "a"}));
    ASSERT_TRUE(s->queries().result("other.caches").has_value());
    EXPECT_EQ(s->queries().result("other.caches")->matches.size(), 1);  // d; a is excluded
}

TEST_F(ScanWorkflowTest, ClaimedCacheNamesExtendOnlyTheRunPlan)
{
    for (const char* name : {"a", "b", "c", "d"})
        home.writeFile(QStringLiteral(".cache/%1/data").arg(name));
    RuleAction other = action("other.caches", {homePath("~/.cache", 1)}, true, std::nullopt, ActionType::othercaches);
    other.excludedNames = QStringList{"c", "a"};
    home.writeFile(QStringLiteral("Library/Plain/p"));
    RuleAction plain = action("plain.cache", {homePath("~/Library/Plain", 1)}, false);
    detection.claimedCacheNames = {"b", "a"};
    HistoryStore history(scratch.filePath("history.json"), quietHistory());
    auto s = store(rulesOf({appCategory({item("other", {other, plain})})}), recordingHandler(), &history);
    ASSERT_TRUE(scanToResults(*s));
    EXPECT_EQ(detectorCalls, 1);
    ASSERT_EQ(handedPlans.size(), 1);
    EXPECT_EQ(handedPlans[0][0].second.excludedNames, (QStringList{"a", "b", "c"}));
    EXPECT_FALSE(handedPlans[0][1].second.excludedNames.has_value());  // only othercaches actions
    EXPECT_EQ(s->state().rules.categories[0].items[0].actions[0].excludedNames, (QStringList{"c", "a"}));
    QStringList matched;
    const auto otherResult = s->queries().result("other.caches");
    ASSERT_TRUE(otherResult.has_value());
    for (const auto& match : otherResult->matches)
        matched << QFileInfo(match.path).fileName();
    EXPECT_EQ(matched, QStringList{"d"});

    // The history sample is signed over the plan as the rule set defines it.
    ASSERT_EQ(history.scans().size(), 1);
    const auto ruleSetPlan = s->queries().scanPlan();
    EXPECT_EQ(ruleSetPlan[0].second.excludedNames, (QStringList{"c", "a"}));
    EXPECT_EQ(history.scans()[0].signature,
              ComparisonSignature::make(ruleSetPlan, s->state().rules, DistributionChannel::direct, false, false,
                                        home.home()));
    EXPECT_NE(history.scans()[0].signature,
              ComparisonSignature::make(handedPlans[0], s->state().rules, DistributionChannel::direct, false, false,
                                        home.home()));
}

TEST_F(ScanWorkflowTest, CompletedScanPreselectsLogsRecordsAndReports)
{
    const QString user = home.writeFile(QStringLiteral("Library/Caches/user/u1"), QByteArray(9000, 'x'));
    const QString unrec = home.writeFile(QStringLiteral("Library/Caches/unrec/x"), QByteArray(100, 'x'));
    const QString mail = home.writeFile(QStringLiteral("Library/Mail/logs/m1"));
    const QString sys = home.writeFile(QStringLiteral("Library/SysLogs/s1"));
    const QString minHigh = home.writeFile(QStringLiteral("Library/MinHigh/f"), QByteArray(3000, 'x'));
    const QString minOk = home.writeFile(QStringLiteral("Library/MinOk/f"), QByteArray(3000, 'x'));
    const QString docker = home.writeFile(QStringLiteral("Library/Docker/d"));
    const QString other = home.writeFile(QStringLiteral(".cache/leftover/data"), QByteArray(20000, 'x'));
    home.writeFile(QStringLiteral("Library/a-file"));

    RuleItem minHighItem = item("min.high", {action("min.high.a", {homePath("~/Library/MinHigh", 1)})});
    minHighItem.detect = DetectRule{std::nullopt, std::nullopt, std::nullopt, allocated(minHigh) + 1};
    RuleItem minOkItem = item("min.ok", {action("min.ok.a", {homePath("~/Library/MinOk", 1)})});
    minOkItem.detect = DetectRule{std::nullopt, std::nullopt, std::nullopt, allocated(minOk)};
    RuleItem dockerItem = item("dev.docker", {action("docker.cache", {homePath("~/Library/Docker", 1)})});
    const QString dockerID = ownBundleID("com.docker.docker");
    dockerItem.detect = DetectRule{dockerID, std::nullopt, std::nullopt, std::nullopt};
    installed.pathsByIdentifier.insert(dockerID, {"/Applications/Docker.app"});
    RuleItem zeroItem = item("zero.item", {action("zero.a", {homePath("~/Library/Nothing", 1)})});
    zeroItem.detect = DetectRule{std::nullopt, std::nullopt, std::nullopt, 0};
    const RuleItem broken =
        item("broken", {action("broken.one", {homePath("~/Library/a-file", 1)}, true, {}, ActionType::othercaches),
                        action("broken.two", {homePath("~/Library/a-file", 1)}, true, {}, ActionType::othercaches)});
    CleanupRuleSet rules = rulesOf({
        category(
            "user", 0,
            {item("user.caches", {action("user.cache", {homePath("~/Library/Caches/user", 1)}),
                                  action("user.unrec", {homePath("~/Library/Caches/unrec", 1)}, false)}),
             item("fda.mail", {action("mail.logs", {homePath("~/Library/Mail/logs", 1)})}, true, PermissionTier::fda),
             item("sys.logs", {action("sys.logs.a", {homePath("~/Library/SysLogs", 1)})}, true, PermissionTier::system),
             minHighItem, minOkItem, dockerItem, zeroItem, broken}),
        appCategory(
            {item("other", {action("other.caches", {homePath("~/.cache", 1)}, true, {}, ActionType::othercaches)})}),
    });
    rules.i18n.insert("en", {{"broken.title", "Broken caches"}});

    HistoryStore history(scratch.filePath("history.json"), quietHistory());
    setTelemetryOptIn(true, *standard, *secrets);
    const int eventsBefore = int(server->received(kEventPath).size());
    auto running = std::make_unique<RunningBundle>(scratch.path(), dockerID);
    auto s = store(rules, recordingHandler(), &history);
    QList<int> counted;  // each value the count took, in order
    QObject::connect(s.get(), &CleanupStore::stateChanged, [&] {
        if (counted.isEmpty() || counted.last() != s->state().scanCompletedCount)
            counted << s->state().scanCompletedCount;
    });
    ASSERT_TRUE(scanToResults(*s));

    EXPECT_EQ(s->state().checked.ids(), (QSet<QString>{"user.cache", "min.ok.a", "other.caches"}));
    EXPECT_EQ(s->state().scanSkippedTitles, (QStringList{"Broken caches", "Broken caches"}));
    EXPECT_EQ(s->state().scanTotalCount, 11);
    EXPECT_EQ(s->state().scanCompletedCount, 11);
    EXPECT_EQ(counted, (QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));  // 0, then one per finished action
    EXPECT_EQ(activities->begun.load(), 1);
    EXPECT_EQ(activities->ended.load(), 1);

    // The other-caches match is the folder "leftover", which takes its own blocks too.
    const qint64 total = allocated(user) + allocated(unrec) + allocated(mail) + allocated(sys) + allocated(minHigh) +
                         allocated(minOk) + allocated(docker) + allocated(other) + allocated(QFileInfo(other).path());
    EXPECT_EQ(s->state().results.size(), 10);  // zero.a found nothing; the broken ones are kept as incomplete
    EXPECT_EQ(logLines(), QStringList{QStringLiteral("scan.completed actions=10 bytes=%1").arg(total)});

    ASSERT_EQ(history.scans().size(), 1);
    const ScanSample& sample = history.scans()[0];
    EXPECT_EQ(s->sourceScanID(), sample.id);
    EXPECT_EQ(sample.observedBytes, total);
    EXPECT_EQ(sample.rulesVersion, "2025.1");
    QStringList itemIDs;
    for (const auto& measured : sample.items)
        itemIDs << measured.itemID;
    EXPECT_EQ(itemIDs, (QStringList{"user.caches", "fda.mail", "sys.logs", "min.high", "min.ok", "dev.docker",
                                    "zero.item", "broken", "other"}));
    EXPECT_EQ(sample.items[7].displayName, "Broken caches");
    EXPECT_EQ(sample.items[7].issues, QList<ScanIssueReason>{ScanIssueReason::readOrAccessFailed});
    EXPECT_TRUE(sample.items[6].issues.isEmpty());
    EXPECT_EQ(sample.items[6].observedBytes, 0);

    // Telemetry: the completion and the rule verdicts (user.unrec hit unrecommended, zero.a recommended but empty).
    ASSERT_TRUE(waitFor([&] { return server->received(kEventPath).size() >= eventsBefore + 3; }));
    QHash<QString, QJsonObject> byEvent;
    QList<QJsonObject> verdicts;
    for (const auto& request : server->received(kEventPath).mid(eventsBefore)) {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        if (body["event"] == "scan.rule")
            verdicts.append(body);
        else
            byEvent.insert(body["event"].toString(), body);
    }
    ASSERT_TRUE(byEvent.contains("scan.completed"));
    EXPECT_EQ(byEvent["scan.completed"]["actions"], "10");
    EXPECT_EQ(byEvent["scan.completed"]["mb"], QString::number(total / 1000000));
    bool msIsNumber = false;
    byEvent["scan.completed"]["ms"].toString().toLongLong(&msIsNumber);
    EXPECT_TRUE(msIsNumber);
    ASSERT_EQ(verdicts.size(), 2);
    QSet<QString> seen;
    for (const auto& body : verdicts)
        seen.insert(body["item"].toString() + '/' + body["action"].toString() + '/' + body["verdict"].toString());
    EXPECT_EQ(seen, (QSet<QString>{"user.caches/user.unrec/hit_unrecommended", "zero.item/zero.a/recommend_zero"}));

    // Once the app has quit, its caches are preselected like any other; the reset probed Full Disk Access
    // again (granted in this fixture), so the mail logs now count too.
    running->stop();
    s->reset();
    ASSERT_TRUE(s->state().fdaGranted);
    ASSERT_TRUE(scanToResults(*s));
    EXPECT_EQ(s->state().checked.ids(),
              (QSet<QString>{"user.cache", "min.ok.a", "other.caches", "docker.cache", "mail.logs"}));
}

TEST_F(ScanWorkflowTest, CleanupPriorityOffBlocksEveryRunningDetectedApp)
{
    home.writeFile(QStringLiteral("Library/Player/p"));
    RuleItem player = item("player", {action("player.cache", {homePath("~/Library/Player", 1)})});
    const QString playerID = ownBundleID("com.example.player");
    player.detect = DetectRule{std::nullopt, QStringList{ownBundleID("com.example.none"), playerID}, std::nullopt, 0};
    RunningBundle running(scratch.path(), playerID);
    auto s = store(rulesOf({category("user", 0, {player})}), recordingHandler());
    EXPECT_TRUE(s->queries().isDetectedAppRunning(player));
    ASSERT_TRUE(scanToResults(*s));
    EXPECT_EQ(s->state().checked.ids(), QSet<QString>{"player.cache"});  // priority on: only dev.docker is held back

    s->setCleanupPriorityEnabled(false);
    s->reset();
    ASSERT_TRUE(scanToResults(*s));
    EXPECT_TRUE(s->state().checked.isEmpty());
    running.stop();
    EXPECT_FALSE(s->queries().isDetectedAppRunning(player));
}

TEST_F(ScanWorkflowTest, AbandonedActionsAreSkippedAndTimedOut)
{
    home.writeFile(QStringLiteral("Library/Caches/user/u1"));
    const RuleItem user = item("user.caches", {action("user.cache", {homePath("~/Library/Caches/user", 1)})});
    const RuleItem stuck = item("stuck", {action("stuck.one", {homePath("~/Library/Caches/user", 1)}),
                                          action("stuck.two", {homePath("~/Library/Caches/user", 1)})});
    auto gate = std::make_shared<Gate>();
    // A handler whose actions named stuck.* never return: the watchdog abandons them.
    auto handler = [gate](const CleanupRuleSet& rules, const ScanEngine::Plan& plan,
                          const ScanEngine::ProgressCallback& progress) {
        auto engine = std::make_shared<ScanEngine>(rules, HomeDirectoryScope::current());
        ScanWatchdogSettings settings;
        settings.lease = std::chrono::milliseconds(300);
        settings.pollInterval = std::chrono::milliseconds(10);
        settings.quietPeriod = std::chrono::milliseconds(300);
        return ScanRun::watchdog(plan, std::chrono::milliseconds(600), progress, settings,
                                 [engine, gate](const RuleItem& i, const RuleAction& a) {
                                     if (a.id.startsWith("stuck."))
                                         gate->wait();
                                     return engine->evaluate(i, a);
                                 });
    };
    HistoryStore history(scratch.filePath("history.json"), quietHistory());
    auto s = store(rulesOf({category("user", 0, {user, stuck})}), handler, &history);
    ASSERT_TRUE(scanToResults(*s));
    gate->open();

    EXPECT_EQ(s->state().scanSkippedTitles, (QStringList{"stuck.title", "stuck.title"}));
    EXPECT_EQ(s->state().checked.ids(), QSet<QString>{"user.cache"});
    EXPECT_EQ(s->state().scanCompletedCount, 1);
    const QStringList lines = logLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], "scan.watchdog 超时遗弃: stuck.one,stuck.two（授权框未响应或目录不可读，已跳过）");
    EXPECT_TRUE(lines[1].startsWith("scan.completed actions=1 bytes="));
    ASSERT_EQ(history.scans().size(), 1);
    EXPECT_EQ(history.scans()[0].items[1].issues, QList<ScanIssueReason>{ScanIssueReason::timedOut});
}

TEST_F(ScanWorkflowTest, AHistoryThatNeedsAResetLeavesNoSourceScan)
{
    home.writeFile(QStringLiteral("Library/Caches/user/u1"));
    QFile broken(scratch.filePath("history.json"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("{ not json");
    broken.close();
    HistoryStore history(scratch.filePath("history.json"), quietHistory());
    ASSERT_EQ(history.storageStatus(), HistoryStore::StorageStatus::needsReset);
    const RuleItem user = item("user.caches", {action("user.cache", {homePath("~/Library/Caches/user", 1)})});
    auto s = store(rulesOf({category("user", 0, {user})}), recordingHandler(), &history);
    ASSERT_TRUE(scanToResults(*s));
    EXPECT_FALSE(s->sourceScanID().has_value());
    EXPECT_EQ(s->state().checked.ids(), QSet<QString>{"user.cache"});
}

TEST_F(ScanWorkflowTest, NoEventsWithoutConsent)
{
    home.writeFile(QStringLiteral("Library/Caches/user/u1"));
    const RuleItem user = item("user.caches", {action("user.cache", {homePath("~/Library/Caches/user", 1)}),
                                               action("user.none", {homePath("~/Library/Caches/none", 1)})});
    auto s = store(rulesOf({category("user", 0, {user})}), recordingHandler());
    const auto before = server->received(kEventPath).size();
    ASSERT_TRUE(scanToResults(*s));

    // With consent the same scan sends two events; they arrive after anything the first scan could have sent.
    setTelemetryOptIn(true, *standard, *secrets);
    s->reset();
    ASSERT_TRUE(scanToResults(*s));
    ASSERT_TRUE(waitFor([&] { return server->received(kEventPath).size() >= before + 2; }));
    QTest::qWait(300);
    EXPECT_EQ(server->received(kEventPath).size(), before + 2);
}

TEST_F(ScanWorkflowTest, SamplingBucketAndRotation)
{
    auto s = store(rulesOf({}), recordingHandler());
    struct Case {
        std::optional<QString> stored;
        int bucket;
    };
    const Case cases[] = {{std::nullopt, 381}, {QString(), 381}, {"abc", 963}, {"é", 513}, {"install-141", 871}};
    for (const Case& c : cases) {
        if (c.stored)
            standard->set(CleanupStore::rulesStableIDKey, *c.stored);
        else
            standard->remove(CleanupStore::rulesStableIDKey);
        EXPECT_EQ(s->scanFlow().telemetrySamplingBucket(), c.bucket);
    }

    QList<int> twelve;
    for (int n = 0; n < 12; ++n)
        twelve << n;
    EXPECT_EQ(rotatedPrefix(twelve, 871, 10), (QList<int>{7, 8, 9, 10, 11, 0, 1, 2, 3, 4}));
    EXPECT_EQ(rotatedPrefix(twelve, 0, 10), (QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(rotatedPrefix(twelve, 12, 12), twelve);
    EXPECT_EQ(rotatedPrefix(QList<int>{1, 2, 3}, 2, 10), (QList<int>{1, 2, 3}));
    EXPECT_TRUE(rotatedPrefix(QList<int>{}, 5, 10).isEmpty());
}

TEST_F(ScanWorkflowTest, TwelveHitsSendTheRotatedTen)
{
    standard->set(CleanupStore::rulesStableIDKey, QStringLiteral("install-141"));  // bucket 871
    setTelemetryOptIn(true, *standard, *secrets);
    QList<RuleAction> actions;
    ScanEngine::Plan plan;
    QList<ScanEngine::ActionResult> results;
    const RuleItem owner = item("hits", {});
    for (int n = 0; n < 12; ++n) {
        const QString id = QStringLiteral("hit.%1").arg(n, 2, 10, QChar('0'));
        plan.append({owner, action(id, {}, false)});
        results.append(resultOf(id, "hits", {1}));
    }
    auto s = store(rulesOf({}), recordingHandler());
    const auto before = server->received(kEventPath).size();
    s->scanFlow().reportRuleVerdicts(plan, results);
    ASSERT_TRUE(waitFor([&] { return server->received(kEventPath).size() >= before + 10; }));
    QTest::qWait(200);
    QSet<QString> sent;
    for (const auto& request : server->received(kEventPath).mid(before))
        sent.insert(QJsonDocument::fromJson(request.body).object()["action"].toString());
    EXPECT_EQ(sent, (QSet<QString>{"hit.07", "hit.08", "hit.09", "hit.10", "hit.11", "hit.00", "hit.01", "hit.02",
                                   "hit.03", "hit.04"}));
}

TEST_F(ScanWorkflowTest, AScanOutlivingItsStoreEndsOnItsOwn)
{
    home.writeFile(QStringLiteral("Library/Caches/user/u1"));
    const RuleItem user = item("user.caches", {action("user.cache", {homePath("~/Library/Caches/user", 1)})});
    auto gate = std::make_shared<Gate>();
    auto real = recordingHandler();
    auto s = store(rulesOf({category("user", 0, {user})}),
                   [gate, real](const CleanupRuleSet& rules, const ScanEngine::Plan& plan,
                                const ScanEngine::ProgressCallback& progress) {
                       auto outcome = real(rules, plan, progress);
                       gate->wait();
                       progress(QStringLiteral("user.cache"));  // reported after the store is gone
                       return outcome;
                   });
    s->startScan();
    ASSERT_TRUE(waitFor([&] { return gate->entered(); }));
    s.reset();
    gate->open();
    ASSERT_TRUE(waitFor([&] { return activities->ended.load() == 1; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(activities->begun.load(), 1);
    EXPECT_TRUE(logLines().isEmpty());
}

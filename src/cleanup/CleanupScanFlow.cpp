/*
 * Runs a cleanup scan as a chain of asynchronous stages: the installed apps are read on a worker,
 * app caches are detected, the plans are built and handed to the scan handler, and its outcome
 * becomes the results. A shared task carries the plans, timer and activity token along the chain.
 * Before touching the state, each later stage checks that the task's generation is current and the
 * phase is still scanning; a stale stage only ends its activity. The final state is published in
 * one piece, after telemetry, log and history.
 */
#include "cleanup/CleanupScanFlow.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPointer>

#include <algorithm>

#include "cleanup/CleanupScanSample.h"
#include "cleanup/CleanupStateHolder.h"
#include "core/OperationLog.h"
#include "history/HistoryStore.h"
#include "core/LanguageStore.h"
#include "platform/home/Defaults.h"
#include "platform/data/Format.h"
#include "apps/InstalledAppsSnapshot.h"
#include "platform/system/ProcessActivity.h"
#include "platform/system/Workers.h"

namespace tarnwick {

namespace {

const QString kAppCategory = QStringLiteral("app");
const QString kScanCategory = QStringLiteral("scan");
const QString kStableIDKey = QStringLiteral("rules.stableID");

}  // namespace

// Continuations of a scan run in the application object's context and look the flow up through a
// QPointer: a continuation whose context object is destroyed first is never finished by Qt 6.4 (and
// asserts in debug builds), while the scan it belongs to still runs on its own.
struct CleanupScanFlow::Task {
    // Value of generation_ when the scan started; a difference later means the scan was cancelled,
    // abandoned or replaced.
    quint64 generation = 0;
    // Marks the scan as user-initiated work for the system; each way out of the chain ends it,
    // also when the flow is gone.
    ActivityToken activity;
    ScanEngine::Plan scanPlan;
    // Same entries and order as scanPlan, with extra excluded names on some actions; this is what
    // the handler runs and what the results are de-duplicated against.
    ScanEngine::Plan runPlan;
    // Started right before the handler is launched, so reading the apps and detecting caches do
    // not count.
    QElapsedTimer started;
};

int telemetrySamplingBucket(const std::optional<QString>& stableID)
{
    if (!stableID || stableID->isEmpty())
        return 381;
    // Unsigned arithmetic wraps on long ids, which is well defined; the cast keeps bytes from 0x80
    // up from turning negative where char is signed. The id "a" gives 5381 * 33 + 97 = 177670, so
    // bucket 670.
    quint64 hash = 5381;
    for (const char byte : stableID->toUtf8())
        hash = hash * 33 + quint64(static_cast<unsigned char>(byte));
    return int(hash % 1000);
}

CleanupScanFlow::CleanupScanFlow(CleanupContext& context, CleanupStateHolder& state, CleanupScanHandler handler,
                                 CleanupHomeAuthorizer homeAuthorizer)
    : context_(context), state_(state), handler_(std::move(handler)),
      homeAuthorizer_(homeAuthorizer ? std::move(homeAuthorizer)
                                     : CleanupHomeAuthorizer([] { return std::optional<QString>(); }))
{
}

CleanupScanFlow::~CleanupScanFlow()
{
    // The reads use the installed-apps source, which need not outlive the flow.
    for (auto& reading : readings_)
        reading.waitForFinished();
}

CleanupQueries CleanupScanFlow::queries() const
{
    return CleanupQueries(state_.state(), context_.facts());
}

void CleanupScanFlow::start()
{
    if (state_.state().phase != CleanupPhase::home)
        return;
    if (context_.isStoreEdition()) {
        const auto home = homeAuthorizer_();
        // A refusal leaves before the generation or the state is touched, so the home phase stays
        // as it was.
        if (!home)
            return;
        context_.authorizedHome = QDir::cleanPath(QDir(*home).absolutePath());
    }
    const quint64 generation = ++generation_;
    context_.sourceScanID.reset();
    const auto home = context_.scanHomeFolder();
    // Results, skipped titles and clean figures of the previous round go in the same update that
    // enters the scanning phase, so no observer sees the new phase with old results.
    state_.update([&](CleanupState& s) {
        s.phase = CleanupPhase::scanning;
        s.results.clear();
        s.scanSkippedTitles.clear();
        s.freeBytesAfterClean.reset();
        s.lastClean = CleanRecord{};
        s.trashEmptiedBytes = 0;
    });

    auto task = std::make_shared<Task>();
    task->generation = generation;
    task->activity = ActivityToken::begin(ActivityToken::userInitiatedAllowingIdleSystemSleep,
                                          QStringLiteral("Disk scan in progress"), context_.services().activities);
    task_ = task;

    // The installed apps are read once for the pass, on a worker; the detection follows, then the run.
    whenReady(readOnWorker(), QCoreApplication::instance(),
              [flow = QPointer<CleanupScanFlow>(this), task](std::shared_ptr<const InstalledAppsSnapshot> apps) {
                  if (flow)
                      flow->detect(task, std::move(apps));
                  else
                      task->activity.end();
              });
}

void CleanupScanFlow::readInstalledApps()
{
    // A scan's own read, taken later, is never replaced by this one.
    whenReady(readOnWorker(), this, [this](std::shared_ptr<const InstalledAppsSnapshot> apps) {
        if (!state_.state().installedApps)
            state_.update([&](CleanupState& s) { s.installedApps = std::move(apps); });
    });
}

QFuture<std::shared_ptr<const InstalledAppsSnapshot>> CleanupScanFlow::readOnWorker()
{
    // The worker captures this pointer rather than the flow, so the source must stay alive until
    // the read ends; the destructor waits on readings_ for that reason.
    const InstalledApps* installed = context_.services().installedApps;
    auto reading = Workers::compute([installed] { return InstalledAppsSnapshot::take(*installed); });
    readings_.removeIf([](const auto& each) { return each.isFinished(); });
    readings_.append(reading);
    return reading;
}

void CleanupScanFlow::detect(std::shared_ptr<Task> task, std::shared_ptr<const InstalledAppsSnapshot> apps)
{
    // The scan may have been cancelled, or cancelled and started again, while the apps were read.
    // In the second case the phase is scanning once more and only the generation tells the two
    // apart.
    if (task->generation != generation_ || state_.state().phase != CleanupPhase::scanning) {
        task->activity.end();
        return;
    }
    state_.update([&](CleanupState& s) { s.installedApps = std::move(apps); });
    const auto home = context_.scanHomeFolder();
    const auto categories = queries().sortedCategories();
    const bool hasAppCategory = std::any_of(categories.begin(), categories.end(),
                                            [](const RuleCategory& category) { return category.id == kAppCategory; });
    // Without a home folder or an "app" category the detection is left out, and run gets an empty
    // one, which also clears the items of an earlier scan.
    if (home && hasAppCategory) {
        whenReady(context_.services().detector(state_.state().rules, *home), QCoreApplication::instance(),
                  [flow = QPointer<CleanupScanFlow>(this), task](AppCacheDetector::Detection detection) {
                      if (flow)
                          flow->run(task, std::move(detection));
                      else
                          task->activity.end();
                  });
    } else {
        run(task, {});
    }
}

void CleanupScanFlow::run(std::shared_ptr<Task> task, AppCacheDetector::Detection detection)
{
    if (task->generation != generation_ || state_.state().phase != CleanupPhase::scanning) {
        task->activity.end();
        return;
    }
    // Stored before the queries are made below, since applicableItems merges the detected items
    // from the state into the plan.
    state_.update([&](CleanupState& s) { s.detectedAppItems = detection.items; });

    // The run plan keeps the generic cache action off the folders the detected items measure.
    QStringList claimed(detection.claimedCacheNames.begin(), detection.claimedCacheNames.end());
    const CleanupQueries q = queries();
    for (const auto& category : q.sortedCategories()) {
        for (const auto& item : q.applicableItems(category)) {
            for (const auto& action : q.plannedActions(item)) {
                task->scanPlan.append({item, action});
                RuleAction run = action;
                // Names the rule already excludes are kept and joined with the claimed ones;
                // sorting makes the list independent of the order the claims arrive in. Excluded
                // "b" with claimed "c" and "a" gives "a", "b", "c".
                if (action.type == ActionType::othercaches && !claimed.isEmpty()) {
                    QStringList names = action.excludedNames.value_or(QStringList{}) + claimed;
                    names.removeDuplicates();
                    std::sort(names.begin(), names.end());
                    run.excludedNames = names;
                }
                task->runPlan.append({item, run});
            }
        }
    }

    task->started.start();
    state_.update([&](CleanupState& s) {
        s.scanTotalCount = int(task->runPlan.size());
        s.scanCompletedCount = 0;
    });

    const quint64 generation = task->generation;
    QPointer<CleanupScanFlow> flow(this);
    // Called on the engine's threads: it only posts to the GUI thread, where the state is looked at.
    ScanEngine::ProgressCallback progress = [flow, generation](const QString& actionID) {
        postToGui(flow, [generation, actionID](CleanupScanFlow& f) { f.progress(generation, actionID); });
    };
    // The lambda takes its own copies of the handler, rules and plan, because the worker can
    // outlast this flow and must not read state the GUI thread may change.
    auto scan = Workers::compute([handler = handler_, rules = state_.state().rules, plan = task->runPlan, progress] {
        return handler(rules, plan, progress);
    });
    whenReady(scan, QCoreApplication::instance(), [flow, task](ScanEngine::WatchdogResult outcome) {
        if (flow)
            flow->complete(task, outcome);
        else
            task->activity.end();
    });
}

void CleanupScanFlow::progress(quint64 generation, const QString& actionID)
{
    // A report posted before a cancel can arrive after it, and one from an older scan would
    // otherwise raise the new scan's count.
    if (generation != generation_ || state_.state().phase != CleanupPhase::scanning)
        return;
    const QString title = queries().itemTitle(actionID);
    state_.update([&](CleanupState& s) {
        s.scanningActionID = actionID;
        s.scanningItemTitle = title;
        ++s.scanCompletedCount;
    });
}

void CleanupScanFlow::complete(const std::shared_ptr<Task>& task, const ScanEngine::WatchdogResult& outcome)
{
    if (task->generation != generation_ || state_.state().phase != CleanupPhase::scanning) {
        task->activity.end();
        return;
    }
    const QList<ScanEngine::ActionResult>& raw = outcome.results;
    const QStringList& hung = outcome.hungActionIDs;
    if (!hung.isEmpty()) {
        context_.log().append(kScanCategory, QStringLiteral("scan.watchdog 超时遗弃: ") + hung.join(u',') +
                                                 QStringLiteral("（授权框未响应或目录不可读，已跳过）"));
    }

    // The outcome is worked out on a copy and published once, with the results phase.
    CleanupState next = state_.state();
    // Reads next, not the published state, so the results assigned to next further down are what
    // preselection sees.
    const CleanupQueries q(next, context_.facts());
    QStringList skippedIDs = hung;
    // A folder that could not be read or followed is named once, with the items it kept from being whole.
    QStringList folders;
    QHash<QString, QStringList> titlesByFolder;
    for (const auto& result : raw) {
        if (!result.isIncomplete)
            continue;
        // With folders to name, the action is reported through them; without, its item's title
        // stands alone in the list, like a hung action's.
        if (result.unreadFolders.isEmpty())
            skippedIDs.append(result.id);
        for (const QString& folder : result.unreadFolders) {
            if (!folders.contains(folder))
                folders.append(folder);
            QStringList& titles = titlesByFolder[folder];
            if (const QString title = q.itemTitle(result.id); !titles.contains(title))
                titles.append(title);
        }
    }
    skippedIDs.removeDuplicates();
    next.scanSkippedTitles.clear();
    for (const QString& id : skippedIDs)
        next.scanSkippedTitles.append(q.itemTitle(id));
    for (const QString& folder : folders)
        next.scanSkippedTitles.append(formatLocalized(context_.languages().localized(QStringLiteral("results.scanSkipped.folder")),
                                                      {folder, titlesByFolder.value(folder).join(QStringLiteral(", "))}));
    // Skipped titles above come from the raw results; the totals, preselection and verdicts below
    // use the de-duplicated ones. The order matters: preselection looks for matches in
    // next.results, so it must follow this assignment.
    next.results = ScanEngine::deduplicate(raw, task->runPlan);
    next.checked = q.preselection();
    const QList<ScanEngine::ActionResult>& itemResults = next.results;

    qint64 total = 0;
    for (const auto& result : itemResults)
        total += matchedBytes(result);

    if (context_.telemetryEnabled()) {
        const qint64 elapsedMs = qint64(double(task->started.nsecsElapsed()) / 1e9 * 1000);
        trackEvent(QStringLiteral("scan.completed"),
                   {{QStringLiteral("actions"), QString::number(itemResults.size())},
                    {QStringLiteral("mb"), QString::number(total / 1000000)},
                    {QStringLiteral("ms"), QString::number(elapsedMs)}},
                   context_.services().telemetry);
    }
    reportRuleVerdicts(task->runPlan, itemResults);
    context_.log().append(kScanCategory,
                          QStringLiteral("scan.completed actions=%1 bytes=%2").arg(itemResults.size()).arg(total));
    // Runs before the publish, so a recorded sample's id is already in sourceScanID when the
    // results phase becomes visible. It gets the plan without the claimed names, and the results
    // both raw and de-duplicated.
    recordScanSample(task->scanPlan, raw, hung, itemResults);
    next.phase = CleanupPhase::results;
    state_.publish(std::move(next));
    task->activity.end();
}

void CleanupScanFlow::cancel()
{
    // The worker is not stopped: raising the generation makes its later reports and outcome stale,
    // and the pending continuation, which holds its own share of the task, ends the activity.
    ++generation_;
    task_.reset();
    state_.update([](CleanupState& s) { s.phase = CleanupPhase::home; });
}

void CleanupScanFlow::abandon()
{
    ++generation_;
    task_.reset();
    context_.sourceScanID.reset();
}

int CleanupScanFlow::telemetrySamplingBucket() const
{
    return tarnwick::telemetrySamplingBucket(context_.standardDefaults().string(kStableIDKey));
}

void CleanupScanFlow::reportRuleVerdicts(const ScanEngine::Plan& plan, const QList<ScanEngine::ActionResult>& results)
{
    QSet<QString> resultIDs;
    for (const auto& result : results)
        resultIDs.insert(result.id);
    const CleanupQueries q = queries();
    QList<ScanEngine::PlanEntry> hits;
    QList<ScanEngine::PlanEntry> zeros;
    for (const auto& entry : plan) {
        const auto& [item, action] = entry;
        // An action whose tier is not available now could not be expected to find anything, so its
        // absence from the results says nothing about the rule.
        if (!q.tierAvailable(item.effectiveTier(action)))
            continue;
        // Both the item and the action must be recommended; a recommended action in an
        // unrecommended item counts as unrecommended.
        const bool recommended = item.recommend && action.recommend;
        if (!recommended && resultIDs.contains(action.id))
            hits.append(entry);
        else if (recommended && !resultIDs.contains(action.id))
            zeros.append(entry);
    }
    if (hits.isEmpty() && zeros.isEmpty())
        return;
    const int bucket = telemetrySamplingBucket();
    QList<std::pair<ScanEngine::PlanEntry, QString>> events;
    // Up to ten entries go out unchanged. Of 25 hits, bucket 381 starts at 381 % 25 = 6 and sends
    // indexes 6 to 15; the same install and list give the same slice, while other buckets can
    // cover the rest.
    for (const auto& entry : rotatedPrefix(hits, bucket, 10))
        events.append({entry, QStringLiteral("hit_unrecommended")});
    for (const auto& entry : rotatedPrefix(zeros, bucket, 10))
        events.append({entry, QStringLiteral("recommend_zero")});
    for (const auto& [entry, verdict] : events) {
        const QHash<QString, QString> properties{{QStringLiteral("item"), entry.first.id},
                                                 {QStringLiteral("action"), entry.second.id},
                                                 {QStringLiteral("verdict"), verdict}};
        if (context_.telemetryEnabled())
            trackEvent(QStringLiteral("scan.rule"), properties, context_.services().telemetry);
    }
}

void CleanupScanFlow::recordScanSample(const ScanEngine::Plan& plan, const QList<ScanEngine::ActionResult>& results,
                                       const QStringList& hungActionIDs,
                                       const QList<ScanEngine::ActionResult>& itemResults)
{
    HistoryStore* history = context_.history();
    if (!history)
        return;
    const CleanupState& now = state_.state();
    const auto sample = makeScanSample(
        plan, results, hungActionIDs, itemResults, now.rules, context_.channel(), now.fdaGranted, now.helperReady,
        context_.scanHomeFolder(), context_.services().now(), context_.homeVolumeReading(), queries().rulesLanguage());
    // Without a sample sourceScanID stays empty, as start cleared it.
    if (!sample)
        return;
    context_.sourceScanID = history->recordScan(*sample);
}

}  // namespace tarnwick

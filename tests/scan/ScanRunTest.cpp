/*
 * Checks how a plan of scan actions runs on several threads: under a watchdog with a deadline and
 * an early stop, without one, and through the gate that limits how many hold a lease at once. Most
 * tests swap the real scan for a runner tied to a shared Stage, which records starts and callbacks
 * and can hold chosen actions back. A test names the actions that hang, starts the run, looks at
 * the outcome and then releases them. Held actions may outlive the watchdog call, so the Stage is
 * shared and its lists are read under its lock.
 */
#include "scan/ScanConcurrencyGate.h"
#include "scan/ScanRun.h"
#include "platform/system/ThreadPriority.h"
#include "ScanFixtures.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

using namespace tarnwick;
using namespace tarnwick::test;
using namespace std::chrono_literals;

namespace {

// Actions whose id is in `hanging` block until released; the others finish at once.
struct Stage {
    // Guards the fields below once a run has started. The tests fill "hanging" before that and
    // leave it alone afterwards.
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    std::set<QString> hanging;
    QStringList started;
    QStringList finishedCallbacks;

    // The flag is never reset, so an action that gets its turn after the release passes straight
    // through instead of blocking.
    void release()
    {
        std::lock_guard guard(lock);
        released = true;
        changed.notify_all();
    }
    // Returns false after five seconds, so a lost callback fails the test instead of hanging it.
    bool waitForCallbacks(qsizetype count)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 5s, [&] { return finishedCallbacks.size() >= count; });
    }
    bool waitForStart(const QString& id)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 5s, [&] { return started.contains(id); });
    }
};

// The runner holds its own share of the Stage, because a stalled action can wake up after the
// watchdog has returned and still needs the lock and the flag.
ScanRun::ActionRunner runnerFor(const std::shared_ptr<Stage>& stage)
{
    return [stage](const RuleItem& item, const RuleAction& action) {
        bool hang = false;
        {
            std::lock_guard guard(stage->lock);
            // Recorded before blocking, so that waitForStart also sees an action that then hangs.
            stage->started.append(action.id);
            hang = stage->hanging.contains(action.id);
            stage->changed.notify_all();
        }
        if (hang) {
            std::unique_lock guard(stage->lock);
            // The wait gives up the lock while it sleeps, so other actions can start and report
            // meanwhile.
            stage->changed.wait(guard, [&] { return stage->released; });
        }
        ScanEngine::ActionResult result;
        result.id = action.id;
        result.itemId = item.id;
        return result;
    };
}

ScanEngine::ProgressCallback callbackFor(const std::shared_ptr<Stage>& stage)
{
    return [stage](const QString& id) {
        std::lock_guard guard(stage->lock);
        stage->finishedCallbacks.append(id);
        stage->changed.notify_all();
    };
}

// The item id is the action id with "item." in front, so a result that mixes the two up is
// noticed.
ScanEngine::Plan planOf(const QStringList& ids)
{
    ScanEngine::Plan plan;
    for (const QString& id : ids)
        plan.append({makeItem(QStringLiteral("item.") + id, {}), makeAction(id, {})});
    return plan;
}

// Pads to two digits, a00, a01 and so on, so that sorting by text keeps the number order. Without
// the padding a10 would come before a2 and the ordered comparisons would fail.
QStringList ids(int count)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list.append(QStringLiteral("a%1").arg(i, 2, 10, QLatin1Char('0')));
    return list;
}

QStringList resultIds(const QList<ScanEngine::ActionResult>& results)
{
    QStringList list;
    for (const auto& result : results)
        list.append(result.id);
    return list;
}

// Short polling and a short quiet period keep the tests quick, while the long lease outlasts the
// runs, so a hung action keeps its slot. The lease limit stays at its default, and the queue tests
// rely on that being four.
ScanWatchdogSettings fast()
{
    ScanWatchdogSettings settings;
    settings.lease = 10s;
    settings.pollInterval = 2ms;
    settings.quietPeriod = 80ms;
    return settings;
}

template <typename F>
std::chrono::milliseconds timed(F&& f)
{
    const auto start = BootClock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(BootClock::now() - start);
}

TEST(ScanRunTest, AllReportedEndsAtOnceSortedByIdWithOneCallbackEach)
{
    auto stage = std::make_shared<Stage>();
    const QStringList plan = {QStringLiteral("c"), QStringLiteral("a"), QStringLiteral("b")};
    ScanEngine::WatchdogResult outcome;
    const auto elapsed =
        timed([&] { outcome = ScanRun::watchdog(planOf(plan), 10s, callbackFor(stage), fast(), runnerFor(stage)); });
    EXPECT_LT(elapsed, 2s);
    EXPECT_EQ(resultIds(outcome.results), (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
    EXPECT_EQ(outcome.results.front().itemId, QStringLiteral("item.a"));
    EXPECT_TRUE(outcome.hungActionIDs.isEmpty());
    std::lock_guard guard(stage->lock);
    // Callbacks come in the order the actions finish, which is not fixed, so a sorted copy is
    // compared. A second callback for one action would make the list longer and fail.
    QStringList callbacks = stage->finishedCallbacks;
    callbacks.sort();
    EXPECT_EQ(callbacks, (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
}

TEST(ScanRunTest, EarlyStopAtNinetyPercentAfterQuiet)
{
    auto stage = std::make_shared<Stage>();
    const QStringList plan = ids(10);
    // Nine of ten is exactly ninety percent, which is enough for the early stop. The run must
    // still sit out the 80 ms of quiet, but must end far ahead of its 20 s deadline.
    stage->hanging = {plan[3]};
    ScanEngine::WatchdogResult outcome;
    const auto elapsed =
        timed([&] { outcome = ScanRun::watchdog(planOf(plan), 20s, callbackFor(stage), fast(), runnerFor(stage)); });
    EXPECT_GE(elapsed, 80ms);
    EXPECT_LT(elapsed, 5s);
    EXPECT_EQ(outcome.results.size(), 9);
    EXPECT_EQ(outcome.hungActionIDs, QStringList{plan[3]});

    // The stalled action finishes later, unobserved, and still reports through the callback.
    stage->release();
    // Nine callbacks came during the run; the tenth belongs to the action already reported as
    // hung.
    EXPECT_TRUE(stage->waitForCallbacks(10));
}

TEST(ScanRunTest, BelowNinetyPercentRunsToTheDeadline)
{
    auto stage = std::make_shared<Stage>();
    const QStringList plan = ids(20);
    // Three of twenty hang, so 17 report. That is 85 percent, so even a long quiet spell must not
    // end the run before its deadline.
    stage->hanging = {plan[0], plan[7], plan[19]};
    ScanWatchdogSettings settings = fast();
    // Room for the whole plan at once, so no action has to queue behind the three that hang.
    settings.leaseLimit = 20;
    ScanEngine::WatchdogResult outcome;
    const auto elapsed = timed(
        [&] { outcome = ScanRun::watchdog(planOf(plan), 400ms, callbackFor(stage), settings, runnerFor(stage)); });
    EXPECT_GE(elapsed, 400ms);
    EXPECT_EQ(outcome.results.size(), 17);
    EXPECT_EQ(outcome.hungActionIDs, (QStringList{plan[0], plan[7], plan[19]}));
    stage->release();
    EXPECT_TRUE(stage->waitForCallbacks(20));
}

TEST(ScanRunTest, QueuedActionsAreAbandonedAtTheDeadline)
{
    auto stage = std::make_shared<Stage>();
    const QStringList plan = ids(5);
    stage->hanging = {plan.begin(), plan.end()};
    const auto outcome = ScanRun::watchdog(planOf(plan), 150ms, callbackFor(stage), fast(), runnerFor(stage));
    EXPECT_TRUE(outcome.results.isEmpty());
    // The list names the four that were stuck and also the fifth, which was still waiting for a
    // slot.
    EXPECT_EQ(outcome.hungActionIDs, plan);
    stage->release();
    EXPECT_TRUE(stage->waitForCallbacks(4));
    // The release frees the four slots. This pause gives a fifth action that was wrongly left in
    // the queue time to start and be noticed.
    std::this_thread::sleep_for(50ms);
    std::lock_guard guard(stage->lock);
    // The fifth never got a lease, so it never scanned.
    EXPECT_EQ(stage->started.size(), 4);
    EXPECT_FALSE(stage->started.contains(plan[4]));
}

TEST(ScanRunTest, ZeroDeadlineAbandonsWhatIsQueued)
{
    auto stage = std::make_shared<Stage>();
    const QStringList plan = ids(6);
    stage->hanging = {plan.begin(), plan.end()};
    // Passes no callback, which a run has to accept. How many actions got a lease before the
    // deadline struck is not fixed, so the check below only sets an upper bound of four.
    const auto outcome = ScanRun::watchdog(planOf(plan), 0s, {}, fast(), runnerFor(stage));
    EXPECT_EQ(outcome.hungActionIDs, plan);
    stage->release();
    std::this_thread::sleep_for(50ms);
    std::lock_guard guard(stage->lock);
    EXPECT_LE(stage->started.size(), 4);
}

TEST(ScanRunTest, EmptyPlanReturnsAtOnce)
{
    const auto outcome = ScanRun::watchdog({}, 10s, {}, fast(), runnerFor(std::make_shared<Stage>()));
    EXPECT_TRUE(outcome.results.isEmpty());
    EXPECT_TRUE(outcome.hungActionIDs.isEmpty());
}

TEST(ScanGateTest, ExpiredLeasesAreDroppedOnlyAtTheNextAcquireOrRelease)
{
    // One slot with a lease of 30 ms. Ids are given out from 1 in the order of the calls. The list
    // is read right after each call without a lock, so the test counts on the gate calling back
    // before that call returns.
    ScanConcurrencyGate gate(1, 30ms);
    std::vector<int> granted;
    const auto record = [&granted](int id) { granted.push_back(id); };
    gate.acquire(record);  // 1 holds
    gate.acquire(record);  // 2 waits
    EXPECT_EQ(granted, std::vector<int>{1});
    EXPECT_EQ(gate.waiterCount(), 1);
    std::this_thread::sleep_for(40ms);
    // No timer: the expired lease still counts until something happens.
    EXPECT_EQ(gate.holderCount(), 1);
    // The newcomer, 3, gets the freed slot ahead of 2, which has waited longer. The waiter moves
    // up only at the release that follows.
    gate.acquire(record);  // drops lease 1 and takes the free slot at once
    EXPECT_EQ(granted, (std::vector<int>{1, 3}));
    gate.release(3);  // lets the waiter in
    EXPECT_EQ(granted, (std::vector<int>{1, 3, 2}));
    gate.acquire(record);  // 4 waits behind 2
    gate.cancelAll();
    // A cancelled waiter is called with -1 in place of its id. The current holder, 2, keeps its
    // lease.
    EXPECT_EQ(granted, (std::vector<int>{1, 3, 2, -1}));
    EXPECT_EQ(gate.waiterCount(), 0);
    EXPECT_EQ(gate.holderCount(), 1);
}

TEST(ScanRunTest, ScanAllRunsEveryActionAndSortsById)
{
    auto stage = std::make_shared<Stage>();
    const QStringList plan = {QStringLiteral("z"), QStringLiteral("m"), QStringLiteral("b"), QStringLiteral("k")};
    const auto results = ScanRun::all(planOf(plan), callbackFor(stage), runnerFor(stage));
    EXPECT_EQ(resultIds(results),
              (QStringList{QStringLiteral("b"), QStringLiteral("k"), QStringLiteral("m"), QStringLiteral("z")}));
    std::lock_guard guard(stage->lock);
    EXPECT_EQ(stage->finishedCallbacks.size(), 4);
}

TEST(ScanRunTest, ActionsAddedOneByOneStartAtOnceWhileEarlierOnesStillRun)
{
    auto stage = std::make_shared<Stage>();
    stage->hanging = {QStringLiteral("b")};
    ScanRun::All run(callbackFor(stage), runnerFor(stage));
    const ScanEngine::Plan pairs = planOf({QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("a")});
    run.add(pairs[0]);
    // Kept in a variable and checked after finish. A fatal check at this point would leave the
    // test with "b" still blocked.
    const bool firstStarted = stage->waitForStart(QStringLiteral("b"));
    // Neither the rest of the plan nor the end of the action still running is waited for.
    run.add(pairs[1]);
    run.add(pairs[2]);
    // "b" is still held here, so two callbacks can only come from the two actions added after it.
    const bool othersDone = stage->waitForCallbacks(2);
    // Must come before finish, which waits for "b" to end.
    stage->release();
    const auto results = run.finish();
    EXPECT_TRUE(firstStarted);
    EXPECT_TRUE(othersDone);
    EXPECT_EQ(resultIds(results), (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
    std::lock_guard guard(stage->lock);
    ASSERT_EQ(stage->finishedCallbacks.size(), 3);
    EXPECT_EQ(stage->finishedCallbacks.last(), QStringLiteral("b"));
}

}  // namespace

#include "support/TempHome.h"

namespace {

TEST(ScanEngineRunTest, WatchdogScanOfRealActionsReportsEachOnce)
{
    tarnwick::test::TempHome home;
    writeFixtureFile(home.path(QStringLiteral(".cache/pip/a")));
    writeFixtureFile(home.path(QStringLiteral(".cache/yarn/b")));
    // Listed as yarn, then pip, so the results have to be sorted to come out as pip, then yarn.
    // Level 1 lists the single file in each folder, hence one match.
    const ScanEngine::Plan plan = {
        {makeItem(QStringLiteral("dev.yarn"), {}),
         makeAction(QStringLiteral("yarn"), {absPath(QStringLiteral("~/.cache/yarn"), 1)})},
        {makeItem(QStringLiteral("dev.pip"), {}),
         makeAction(QStringLiteral("pip"), {absPath(QStringLiteral("~/.cache/pip"), 1)})},
    };
    auto stage = std::make_shared<Stage>();
    ScanEngine engine(rulesWithFilters(), HomeDirectoryScope::current());
    const auto outcome = engine.scan(plan, std::chrono::seconds(30), callbackFor(stage), fast());
    // Fatal on purpose: the checks below index the list and need both entries.
    ASSERT_EQ(resultIds(outcome.results), (QStringList{QStringLiteral("pip"), QStringLiteral("yarn")}));
    EXPECT_EQ(outcome.results[0].matches.size(), 1);
    EXPECT_EQ(outcome.results[1].itemId, QStringLiteral("dev.yarn"));
    EXPECT_TRUE(outcome.hungActionIDs.isEmpty());
    // Gets no callback, so the count below stays at the two from the watchdog run.
    EXPECT_EQ(engine.scanAll(plan), outcome.results);
    std::lock_guard guard(stage->lock);
    EXPECT_EQ(stage->finishedCallbacks.size(), 2);
}

}  // namespace

TEST(ScanRunTest, WatchdogActionsRunAtUtilityPriority)
{
    // Read before the run, so that the last check can tell whether the run changed this thread.
    const int callerNice = ThreadPriority::currentThreadNice();
    std::mutex lock;
    QList<int> seen;
    // Captures locals by reference, unlike runnerFor. None of these actions block, so the run ends
    // with all three reported, long before its deadline.
    ScanRun::ActionRunner runner = [&](const RuleItem&, const RuleAction& action) {
        {
            std::lock_guard guard(lock);
            seen.append(ThreadPriority::currentThreadNice());
        }
        ScanEngine::ActionResult result;
        result.id = action.id;
        return result;
    };
    ScanRun::watchdog(planOf(ids(3)), 10s, {}, fast(), runner);
    std::lock_guard guard(lock);
    ASSERT_EQ(seen.size(), 3);
    // A higher nice value means a lower priority. A caller at 0 requires at least 10 from the
    // workers; a caller already at 15 requires 15, since workers must not rank above it.
    for (int nice : seen)
        EXPECT_GE(nice, std::max(10, callerNice));
    EXPECT_EQ(ThreadPriority::currentThreadNice(), callerNice);  // the caller's own thread is untouched
}

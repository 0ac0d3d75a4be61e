/*
 * Runs the snapshot part of a real DeepCleanStore against a scripted backend, so no system
 * snapshot is listed or deleted. The fixture's members hold the backend's answers; the store's
 * callbacks read them at call time and write back the names they were given. A test sets the
 * answers, takes a store that has listed and selected everything, deletes, and compares the
 * published state and messages. Results arrive after the call that starts the work has returned,
 * so the event loop has to run before they are read.
 */
#include "QtPrinters.h"
#include "core/LanguageStore.h"
#include "deepclean/DeepCleanStore.h"
#include "platform/home/Defaults.h"
#include "platform/data/Format.h"
#include "support/TempHome.h"

#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

using namespace tarnwick;
using SnapshotScanner::LocalSnapshot;
using Deletion = DeepCleanStore::SnapshotBackend::Deletion;

namespace {

QString text(const QString& key, const QVariantList& args = {})
{
    // The arguments go in twice, once for the lookup and once for the formatting, so expectations
    // follow the bundle instead of repeating its wording.
    return formatLocalized(LanguageStore::shared().bundle().textFor(key, args), args);
}

// Oldest to newest. The listings below keep this order, and the list comparisons depend on it.
const LocalSnapshot first{QStringLiteral("com.apple.TimeMachine.2024-01-01-000000.local"),
                          QDateTime(QDate(2024, 1, 1), QTime(0, 0))};
const LocalSnapshot second{QStringLiteral("com.apple.TimeMachine.2024-02-01-000000.local"),
                           QDateTime(QDate(2024, 2, 1), QTime(0, 0))};
const LocalSnapshot third{QStringLiteral("com.apple.TimeMachine.2024-03-01-000000.local"),
                          QDateTime(QDate(2024, 3, 1), QTime(0, 0))};

class DeepCleanSnapshotTest : public ::testing::Test {
protected:
    std::unique_ptr<DeepCleanStore> makeStore()
    {
        // The callbacks capture the fixture, not copies of its values, so a test can change an
        // answer after the store exists. In return, the store must not call them once the fixture
        // is gone.
        DeepCleanStore::Dependencies deps;
        deps.defaults = &defaults;
        deps.home = home.home();
        auto& b = deps.snapshotBackend;
        b.list = [this] { return listing; };
        b.helperEnabled = [this] { return enabled; };
        b.helperVersion = [this] { return version; };
        b.deleteSnapshots = [this](const QStringList& names) -> std::expected<Deletion, QString> {
            // Noted before the failure check, so a call that fails as a whole still shows which
            // names it was given.
            requested = names;
            if (callError)
                return std::unexpected(*callError);
            return deletion;
        };
        b.volumeAvailableBytes = [this](const QStringList& names) -> std::optional<qint64> {
            measured << names;
            // Each reading takes one value off the queue. An empty queue and a queued nullopt both
            // mean that the free space could not be read.
            if (freeReadings.empty())
                return std::nullopt;
            const auto value = freeReadings.front();
            freeReadings.pop_front();
            return value;
        };
        return std::make_unique<DeepCleanStore>(std::move(deps));
    }

    std::unique_ptr<DeepCleanStore> listed()
    {
        auto store = makeStore();
        store->snapshotsFlow().refresh();
        // The selection has to wait for the listing: a new store has no names to select until it
        // arrives.
        EXPECT_TRUE(QTest::qWaitFor([&] { return store->state().snapshots.hasScanned; }, 5000));
        store->snapshotsFlow().selectAll(true);
        return store;
    }

    void remove(DeepCleanStore& store)
    {
        store.snapshotsFlow().deleteSelected();
        // Checked before any wait, because the wait below would also succeed if no deletion had
        // ever started.
        EXPECT_TRUE(store.state().snapshots.isDeleting);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !store.state().snapshots.isDeleting; }, 5000));
    }

    test::TempHome home;
    MemoryDefaults defaults;
    SnapshotScanner::Listing listing{{first, second, third}, std::nullopt};
    bool enabled = true;
    std::optional<qint64> version = 2;
    std::optional<QString> callError;
    Deletion deletion;
    std::deque<std::optional<qint64>> freeReadings;
    QList<QStringList> measured;  // the names whose volumes were read, once a reading
    QStringList requested;
};

TEST_F(DeepCleanSnapshotTest, RefreshPublishesTheListingUnlessCancelled)
{
    listing = {{}, QStringLiteral("tmutil exited with status 1")};
    auto store = listed();
    EXPECT_TRUE(store->state().snapshots.list.isEmpty());
    EXPECT_EQ(store->state().messages.snapshotError,
              QStringLiteral("The system reported: tmutil exited with status 1"));
    EXPECT_FALSE(store->state().snapshots.isScanning);

    listing = {{first}, std::nullopt};
    // hasScanned is still true from the first listing, so finding it false at the end also shows
    // that a refresh clears it.
    store->snapshotsFlow().refresh();
    EXPECT_EQ(store->state().messages.snapshotError, std::nullopt);
    store->cancelAll();
    EXPECT_FALSE(store->state().snapshots.isScanning);
    // Gives a listing that was already under way time to arrive, so that its absence means
    // something.
    QTest::qWait(100);
    EXPECT_FALSE(store->state().snapshots.hasScanned) << "a cancelled listing publishes nothing";
    EXPECT_TRUE(store->state().snapshots.list.isEmpty());
}

TEST_F(DeepCleanSnapshotTest, RefusalsAndAWholeCallErrorDeleteNothing)
{
    struct Case {
        const char* name;
        bool enabled;
        std::optional<qint64> version;
        std::optional<QString> callError;
        QString expected;
    };
    const std::vector<Case> cases{
        {"awaiting approval", false, 2, std::nullopt, text(QStringLiteral("snapshot.helperRequired"))},
        {"no version", true, std::nullopt, std::nullopt, text(QStringLiteral("snapshot.helperOutdated"))},
        {"version 1", true, 1, std::nullopt, text(QStringLiteral("snapshot.helperOutdated"))},
        // The helper client's words are said in the interface language.
        {"call fails", true, 3, QStringLiteral("connection refused by server"),
         QStringLiteral("The helper refused the connection.")},
        {"call fails otherwise", true, 3, QStringLiteral("Bad file descriptor"),
         QStringLiteral("The system reported: Bad file descriptor")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        enabled = c.enabled;
        version = c.version;
        callError = c.callError;
        requested.clear();
        auto store = listed();
        // Refusals pass through the deleting state too: remove() expects isDeleting straight after
        // the call, whatever the helper answers.
        remove(*store);
        EXPECT_EQ(store->state().messages.snapshotError, c.expected);
        EXPECT_EQ(store->state().messages.snapshot, std::nullopt);
        EXPECT_EQ(store->state().snapshots.list.size(), 3);
        EXPECT_EQ(store->state().snapshots.selectedNames.size(), 3);
        // A refusal stops before the backend is asked to delete. Only the two cases with a call
        // error get that far, and there the names are recorded although nothing is deleted.
        EXPECT_EQ(requested.isEmpty(), !c.callError.has_value());
    }
}

// The figure is the gain of the snapshots' own volumes, read before and after the deletion; a gain that cannot be
// read or is none (other writes took it, or the space is still being freed) gives the count alone, never 0 bytes.
TEST_F(DeepCleanSnapshotTest, APartialDeletionThinsTheListAndReportsBoth)
{
    auto store = listed();
    store->snapshotsFlow().selectAll(false);
    store->snapshotsFlow().toggle(first);
    store->snapshotsFlow().toggle(third);
    // One name deleted and one failed with its reason: the first leaves the list, the third stays
    // listed and selected.
    deletion = {{first.name}, {{third.name, QStringLiteral("busy")}}};
    // The gain is 3,500,000 - 1,000,000 = 2,500,000 bytes, which the message gives as 2.5 MB.
    freeReadings = {1'000'000, 3'500'000};
    remove(*store);
    EXPECT_EQ(store->state().snapshots.list, (QList<LocalSnapshot>{second, third}));
    EXPECT_EQ(store->state().snapshots.selectedNames, QSet<QString>{third.name});
    EXPECT_EQ(store->state().messages.snapshot, text(QStringLiteral("snapshot.done"), {1, QStringLiteral("2.5 MB")}));
    EXPECT_EQ(store->state().messages.snapshotError, text(QStringLiteral("snapshot.failed"), {1}));
    ASSERT_EQ(measured.size(), 2);
    // Compared as sets because the selection has no order. The second reading must repeat the
    // first one's names exactly, including the deleted one, or the two figures would cover
    // different volumes.
    EXPECT_EQ(QSet<QString>(measured[0].begin(), measured[0].end()), (QSet<QString>{first.name, third.name}));
    EXPECT_EQ(measured[1], measured[0]);

    const struct {
        const char* name;
        std::deque<std::optional<qint64>> readings;
    } noFigure[] = {
        {"shrank", {5'000'000, 4'000'000}},
        {"unchanged", {5'000'000, 5'000'000}},
        {"not readable before", {std::nullopt, 5'000'000}},
        {"not readable after", {5'000'000, std::nullopt}},
    };
    for (const auto& c : noFigure) {
        SCOPED_TRACE(c.name);
        // A new store lists all three again, so the second snapshot is there to delete in each
        // case.
        store = listed();
        deletion = {{second.name}, {}};
        freeReadings = c.readings;
        remove(*store);
        EXPECT_EQ(store->state().messages.snapshot, text(QStringLiteral("snapshot.doneNoSize"), {1}));
        EXPECT_EQ(store->state().messages.snapshotError, std::nullopt);
    }

    // Nothing deleted and no failures named: every requested name counts as failed.
    store->snapshotsFlow().selectAll(true);
    // The store is the one from the last case, which lost the second snapshot; selecting all
    // therefore requests two names, and both are counted as failed.
    deletion = {{}, {}};
    remove(*store);
    EXPECT_EQ(store->state().messages.snapshotError, text(QStringLiteral("snapshot.failed"), {2}));
    EXPECT_EQ(store->state().messages.snapshot, std::nullopt);
    EXPECT_EQ(store->state().snapshots.list, (QList<LocalSnapshot>{first, third}));

    store->snapshotsFlow().selectAll(false);
    store->snapshotsFlow().deleteSelected();
    EXPECT_FALSE(store->state().snapshots.isDeleting) << "an empty selection starts nothing";
}

}  // namespace

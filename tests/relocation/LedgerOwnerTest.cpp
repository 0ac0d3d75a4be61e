#include "relocation/StoreScene.h"

#include <QProcess>

#include <future>
#include <sys/file.h>
#include <map>

namespace tarnwick::test {
namespace {

using RelocationEngine::ItemKind;
using RelocationEngine::pathKind;
using Op = FaultyOps::Op;

// Two app processes on one ledger (two login sessions of one user): while this process migrates, another
// one loads the same ledger, at the copy, before the copy is moved into place and in the middle of the swap.
class LedgerOwner : public StoreScene {
protected:
    // The other process: a store loaded over the ledger; what it printed, by line key.
    using Seen = std::map<QString, QString>;
    static QString valueOf(const Seen& seen, const char* key)
    {
        const auto found = seen.find(QString::fromLatin1(key));
        return found == seen.end() ? QStringLiteral("<none>") : found->second;
    }
    Seen runPeer(const Case& c)
    {
        QProcess peer;
        peer.start(QStringLiteral(TARNWICK_RELOCATION_PEER), {ledgerOf(c), c.home, disk_->mountPoint(), kDiskUuid});
        EXPECT_TRUE(peer.waitForFinished(60000)) << "the other process did not finish";
        EXPECT_EQ(peer.exitCode(), 0) << peer.readAllStandardError().toStdString();
        Seen seen;
        for (const QString& line : QString::fromUtf8(peer.readAllStandardOutput()).split(u'\n'))
            if (!line.isEmpty())
                seen[line.section(u' ', 0, 0)] = line.section(u' ', 1);
        return seen;
    }
};

TEST_F(LedgerOwner, AnotherProcessLoadingMeanwhileLeavesTheMigrationWhole)
{
    struct Timing {
        const char* name;
        Op op;
        int call;  // the migration stops before this call of `op` until the other process is done
    } timings[] = {
        {"while copying", Op::CopyFileAt, 3},
        {"before the copy is moved into place", Op::Rename, 1},
        {"with the original set aside, before the link", Op::Rename, 3},
    };
    for (const Timing& timing : timings) {
        SCOPED_TRACE(timing.name);
        const Case c = newCase();
        buildDataTree(c.data, 20, false);
        const Manifest before = manifest(c.data);

        std::promise<void> reached, resume;
        std::shared_future<void> resumed = resume.get_future().share();
        bool stopped = false;
        ops_->reset();
        ops_->before = [&](Op op, int n) {
            if (op != timing.op || n != timing.call || stopped)
                return;
            stopped = true;
            reached.set_value();
            resumed.wait();
        };

        RelocationStore store(contextFor(c));
        store.load(true);
        ASSERT_TRUE(settle([&] { return store.state().hasLoaded; }));
        store.useChosenDestination(c.destination);
        ASSERT_TRUE(store.destinationSupported());
        ASSERT_EQ(store.state().appRows.size(), 1u);
        store.openWizard(store.state().appRows.front());
        store.startMigration();
        ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

        const auto peer = runPeer(c);
        resume.set_value();
        ASSERT_TRUE(settle([&] { return !store.state().isWorking; }));
        ops_->reset();

        // The other process saw the work, said so, and left it alone.
        EXPECT_EQ(valueOf(peer, "busy"), QStringLiteral("1")) << valueOf(peer, "error").toStdString();
        EXPECT_EQ(valueOf(peer, "journal"), QStringLiteral("1"));

        // This process's migration is whole: a recorded link to a whole copy, nothing left of the work.
        ASSERT_TRUE(store.state().wizardRecord) << store.state().wizardError.value_or(QString()).toStdString();
        EXPECT_EQ(pathKind(c.data), ItemKind::symlink);
        EXPECT_EQ(linkText(c.data), c.target());
        EXPECT_EQ(manifest(c.target()), before);
        expectNoLeftovers(c);
        const auto contents = RelocationLedger(ledgerOf(c)).read();
        EXPECT_EQ(contents.records.size(), 1u);
        EXPECT_TRUE(contents.journal.empty());

        // Once the work is over the other process is no longer kept out.
        const auto after = runPeer(c);
        EXPECT_EQ(valueOf(after, "busy"), QStringLiteral("0"));
        EXPECT_EQ(valueOf(after, "records"), QStringLiteral("1"));
    }
}

// Work of this process does not start while another process owns the ledger; it says why, and nothing moves.
TEST_F(LedgerOwner, WorkWaitsForNoOtherOwnerAndSaysSo)
{
    const Case c = newCase();
    buildDataTree(c.data, 0, false);
    const Manifest before = manifest(c.data);
    auto context = contextFor(c);
    context.ledgerWait = std::chrono::milliseconds(200);
    RelocationStore store(context);
    store.load(true);
    ASSERT_TRUE(settle([&] { return store.state().hasLoaded; }));
    store.useChosenDestination(c.destination);
    store.openWizard(store.state().appRows.front());

    // The other owner: the same lock file taken through a descriptor of its own, as another process holds it.
    const UniqueFd other = RelocationLedger(ledgerOf(c)).openLock(true);
    ASSERT_TRUE(other);
    ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    store.startMigration();
    ASSERT_TRUE(settle([&] { return !store.state().isWorking; }));
    EXPECT_EQ(store.state().wizardError, RelocationStore::text(QStringLiteral("error.relocation.busyElsewhere")));
    EXPECT_EQ(manifest(c.data), before);
    EXPECT_TRUE(RelocationLedger(ledgerOf(c)).read().journal.empty());
}

}  // namespace
}  // namespace tarnwick::test

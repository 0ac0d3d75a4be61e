#include "relocation/StoreScene.h"

#include "ipc/IpcPeerCheck.h"
#include "relocation/LedgerLock.h"

#include <QProcess>

#include <functional>
#include <future>
#include <map>
#include <sys/stat.h>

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
    Seen runPeer(const Case& c, bool noLocks = false)
    {
        QProcess peer;
        QStringList arguments{ledgerOf(c), c.home, disk_->mountPoint(), kDiskUuid};
        if (noLocks)
            arguments << QStringLiteral("nolocks");
        peer.start(QStringLiteral(TARNWICK_RELOCATION_PEER), arguments);
        EXPECT_TRUE(peer.waitForFinished(60000)) << "the other process did not finish";
        EXPECT_EQ(peer.exitCode(), 0) << peer.readAllStandardError().toStdString();
        Seen seen;
        for (const QString& line : QString::fromUtf8(peer.readAllStandardOutput()).split(u'\n'))
            if (!line.isEmpty())
                seen[line.section(u' ', 0, 0)] = line.section(u' ', 1);
        return seen;
    }

    // Migrates the case, stopped before call `call` of `op` while the other process loads the same ledger: the
    // other process sees the work, says so and leaves it alone, and the migration ends whole.
    void migrateWithPeerMeanwhile(const Case& c, Op op, int call, bool noLocks = false)
    {
        buildDataTree(c.data, 20, false);
        const Manifest before = manifest(c.data);

        std::promise<void> reached, resume;
        std::shared_future<void> resumed = resume.get_future().share();
        bool stopped = false;
        ops_->reset();
        ops_->before = [&](Op seen, int n) {
            if (seen != op || n != call || stopped)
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
        ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << store.state().wizardError.value_or(QString()).toStdString();

        const auto peer = runPeer(c, noLocks);
        resume.set_value();
        ASSERT_TRUE(settle([&] { return !store.state().isWorking; }));
        ops_->reset();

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
        const auto after = runPeer(c, noLocks);
        EXPECT_EQ(valueOf(after, "busy"), QStringLiteral("0"));
        EXPECT_EQ(valueOf(after, "records"), QStringLiteral("1"));
    }

    QString lockOf(const Case& c) const { return RelocationLedger(ledgerOf(c)).lockPath(); }
    QStringList ledgerFolder(const Case& c) const
    {
        return QDir(QFileInfo(ledgerOf(c)).path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
};

// Every lock call answers as on a file system without locks, in this process; the other process is told so.
struct NoLocksHere {
    NoLocksHere()
    {
        LedgerLock::setLockCall([](int, int) {
            errno = ENOLCK;
            return -1;
        });
    }
    ~NoLocksHere() { LedgerLock::setLockCall(nullptr); }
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
        migrateWithPeerMeanwhile(newCase(), timing.op, timing.call);
    }
}

// A lock file that holds nothing (a link to nothing, an empty folder) is replaced by a real one, and the ledger
// is owned by its lock as ever; on a file system without locks an owner file names the owner instead, and one
// left by a process that is gone is taken over.
TEST_F(LedgerOwner, ALockFileInTheWayIsReplacedAndStillKeepsTheOtherProcessOut)
{
    struct Setup {
        const char* name;
        std::function<void(const QString& lock)> make;
        bool noLocks;
    } setups[] = {
        {"a dangling link",
         [](const QString& lock) { ASSERT_EQ(::symlink("gone", QFile::encodeName(lock).constData()), 0); }, false},
        {"an empty folder", [](const QString& lock) { ASSERT_TRUE(QDir().mkpath(lock)); }, false},
        {"no locks on the file system", [](const QString&) {}, true},
        {"no locks, an owner file of a process that is gone",
         [](const QString& lock) {
             // This pid with another start time: the process that wrote it is gone and the pid was given again.
             const auto start = processStartTime(::getpid());
             ASSERT_TRUE(start);
             writeFile(QFileInfo(lock).path() + u'/' +
                           QFile::decodeName(LedgerLock::ownerFileName(QFile::encodeName(QFileInfo(lock).fileName()))),
                       QByteArray::number(::getpid()) + ' ' + QByteArray::number(*start + 1) + '\n');
         },
         true},
    };
    for (const Setup& setup : setups) {
        SCOPED_TRACE(setup.name);
        const Case c = newCase();
        ASSERT_TRUE(QDir().mkpath(QFileInfo(ledgerOf(c)).path()));
        setup.make(lockOf(c));
        std::optional<NoLocksHere> noLocks;
        if (setup.noLocks)
            noLocks.emplace();
        migrateWithPeerMeanwhile(c, Op::CopyFileAt, 3, setup.noLocks);
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(lockOf(c)).constData(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Nothing is left of the replaced entry or of the owner file.
        EXPECT_EQ(ledgerFolder(c),
                  (QStringList{QStringLiteral("relocation-ledger.json"), QStringLiteral("relocation-ledger.lock")}));
    }
}

// A lock file that is something else is never used nor removed: relocation work is refused with a text that
// names it, and nothing moves.
TEST_F(LedgerOwner, ALockFileThatCannotBeUsedRefusesTheWorkAndSaysWhy)
{
    struct Setup {
        const char* name;
        std::function<void(const QString& lock)> make;
        const char* reason;
    } setups[] = {
        {"a folder with a file in it", [](const QString& lock) { writeFile(lock + QStringLiteral("/kept"), "k"); },
         "relocation.lockReason.notAFile"},
        {"a link to a file",
         [](const QString& lock) {
             writeFile(lock + QStringLiteral(".target"), "t");
             ASSERT_EQ(::symlink(QFile::encodeName(lock + QStringLiteral(".target")).constData(),
                                 QFile::encodeName(lock).constData()),
                       0);
         },
         "relocation.lockReason.notAFile"},
        {"a named pipe", [](const QString& lock) { ASSERT_EQ(::mkfifo(QFile::encodeName(lock).constData(), 0600), 0); },
         "relocation.lockReason.notAFile"},
    };
    for (const Setup& setup : setups) {
        SCOPED_TRACE(setup.name);
        const Case c = newCase();
        buildDataTree(c.data, 0, false);
        const Manifest before = manifest(c.data);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(ledgerOf(c)).path()));
        setup.make(lockOf(c));
        const QStringList folderBefore = ledgerFolder(c);
        struct stat lockBefore {};
        ASSERT_EQ(::lstat(QFile::encodeName(lockOf(c)).constData(), &lockBefore), 0);

        RelocationStore store(contextFor(c));
        store.load(true);
        ASSERT_TRUE(settle([&] { return store.state().hasLoaded; }));
        store.useChosenDestination(c.destination);
        store.openWizard(store.state().appRows.front());
        store.startMigration();
        ASSERT_TRUE(settle([&] { return !store.state().isWorking; }));
        EXPECT_FALSE(store.state().wizardRecord);
        ASSERT_TRUE(store.state().wizardError);
        EXPECT_TRUE(store.state().wizardError->contains(lockOf(c))) << store.state().wizardError->toStdString();
        EXPECT_TRUE(store.state().wizardError->contains(RelocationStore::text(QString::fromLatin1(setup.reason))))
            << store.state().wizardError->toStdString();
        EXPECT_EQ(manifest(c.data), before);
        EXPECT_EQ(pathKind(c.destination + u'/' + RelocationEngine::migrationFolderName), ItemKind::missing);
        // The entry in the way is as it was.
        struct stat lockAfter {};
        ASSERT_EQ(::lstat(QFile::encodeName(lockOf(c)).constData(), &lockAfter), 0);
        EXPECT_EQ(lockAfter.st_ino, lockBefore.st_ino);
        EXPECT_EQ(ledgerFolder(c), folderBefore);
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
    const auto other = RelocationLedger(ledgerOf(c)).takeLock();
    ASSERT_TRUE(other);
    store.startMigration();
    ASSERT_TRUE(settle([&] { return !store.state().isWorking; }));
    EXPECT_EQ(store.state().wizardError, RelocationStore::text(QStringLiteral("error.relocation.busyElsewhere")));
    EXPECT_EQ(manifest(c.data), before);
    EXPECT_TRUE(RelocationLedger(ledgerOf(c)).read().journal.empty());
}

}  // namespace
}  // namespace tarnwick::test

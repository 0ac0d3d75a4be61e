#include "relocation/RelocationEngineFixtures.h"

#include "relocation/RelocationRecovery.h"
#include "relocation/RelocationStore.h"
#include "platform/home/Defaults.h"
#include "support/TestChild.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>

namespace tarnwick::test {
namespace {

using Kind = RelocationError::Kind;
using RelocationEngine::ItemKind;
using RelocationEngine::pathKind;
using Clock = std::chrono::steady_clock;

// Stops the process just before its n-th step (never when 0), of one call when `only` names it, and counts
// the steps either way (told from several threads while files are copied or removed).
class StepKiller final : public RelocationStepObserver {
public:
    int killAt = 0;
    const char* only = nullptr;
    std::atomic<int> count{0};
    void willStep(const char* call) override
    {
        if (only && std::strcmp(call, only) != 0)
            return;
        if (++count == killAt)
            ::raise(SIGKILL);
    }
};

// The store's records as the engine's journal, each write a step of its own.
class CountedJournal final : public RelocationJournal {
public:
    CountedJournal(std::shared_ptr<RelocationRecordBook> book, std::shared_ptr<StepKiller> steps)
        : book_(std::move(book)), steps_(std::move(steps))
    {
    }
    std::expected<void, QString> write(const RelocationJournalEntry& entry, const RecordChange& change) override
    {
        steps_->willStep("journal");
        return book_->write(entry, change);
    }
    std::expected<void, QString> erase(const QString& id) override
    {
        steps_->willStep("journal");
        return book_->erase(id);
    }

private:
    std::shared_ptr<RelocationRecordBook> book_;
    std::shared_ptr<StepKiller> steps_;
};

// The real mount table without the mounts below one folder, as a table read a moment too early would be.
class TableWithout final : public MountInfo {
public:
    TableWithout(std::shared_ptr<const MountInfo> inner, QString below)
        : inner_(std::move(inner)), below_(std::move(below))
    {
    }
    std::vector<MountEntry> mounts() const override
    {
        auto all = inner_->mounts();
        std::erase_if(all, [&](const MountEntry& e) { return e.mountPoint.startsWith(below_ + u'/'); });
        return all;
    }
    std::optional<QString> label(const MountEntry& e) const override { return inner_->label(e); }
    std::optional<QString> uuid(const MountEntry& e) const override { return inner_->uuid(e); }
    bool isExternal(const MountEntry& e) const override { return inner_->isExternal(e); }

private:
    std::shared_ptr<const MountInfo> inner_;
    QString below_;
};

// A bind mount of another folder of the home, undone when the object goes.
class BindMount {
public:
    BindMount(const QString& from, const QString& onto) : onto_(QFile::encodeName(onto))
    {
        made_ = QDir().mkdir(onto);
        ok_ = ::mount(QFile::encodeName(from).constData(), onto_.constData(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount()
    {
        if (ok_)
            ::umount2(onto_.constData(), MNT_DETACH);
        if (made_)
            ::rmdir(onto_.constData());
    }
    bool ok() const { return ok_; }

private:
    QByteArray onto_;
    bool made_ = false;
    bool ok_ = false;
};

// A process that keeps a file open for writing, the way a helper of the app or a shell would.
class Writer {
public:
    explicit Writer(const QString& file)
    {
        const QByteArray path = QFile::encodeName(file);
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
            const char byte = fd >= 0 ? '1' : '0';
            (void)!::write(ready[1], &byte, 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        started_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1 && byte == '1';
        ::close(ready[0]);
    }
    ~Writer() { stop(); }
    bool started() const { return started_; }
    void stop()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool started_ = false;
};

enum class Operation { migrate, rollBack };
enum class Ending { atHome, linked };

QString ledgerOfHome(const QString& home)
{
    return QFileInfo(home).path() + QStringLiteral("/data/relocation-ledger.json");
}

// The engine with the ledger as its journal, every step counted (and the process stopped at one).
RelocationEnvironment journalledIn(RelocationEnvironment env, const QString& ledger, std::shared_ptr<StepKiller> steps,
                                   std::shared_ptr<RelocationRecordBook> book = {})
{
    if (!book) {
        book = std::make_shared<RelocationRecordBook>(RelocationLedger(ledger));
        book->reload();
    }
    env.fileOps = std::make_shared<PosixRelocationFileOps>(steps);
    env.journal = std::make_shared<CountedJournal>(book, steps);
    return env;
}

// Runs the operation on the app's data folder below `home`; a migration returns the record, a rollback none.
std::expected<std::optional<RelocationRecord>, RelocationError>
runOperation(Operation op, const QString& home, const QString& data, const QString& destination,
             const RelocationEnvironment& env, const RelocationProgress& progress = {})
{
    CancellationFlag flag;
    if (op == Operation::migrate) {
        auto record = RelocationEngine::migrate(catalogueRule("qq"), data, destination, home, flag, progress, env);
        if (!record)
            return std::unexpected(record.error());
        return std::optional<RelocationRecord>(*record);
    }
    const auto records = RelocationLedger(ledgerOfHome(home)).load();
    if (records.empty())
        return std::unexpected(RelocationError::of(Kind::targetMissing));
    auto restored = RelocationEngine::restore(records.front(), home, flag, progress, env);
    if (!restored)
        return std::unexpected(restored.error());
    return std::optional<RelocationRecord>();
}

// The operation (its name, the step to stop before or 0, the one call counted or all, then home, data folder,
// destination and the disk's mount point), as the scene's environment in a process of its own; reports how
// many microseconds the operation took when it was not stopped.
TEST_CHILD(relocationVictim)
{
    const Operation op = args.at(0) == u"migrate" ? Operation::migrate : Operation::rollBack;
    auto steps = std::make_shared<StepKiller>();
    steps->killAt = args.at(1).toInt();
    const QByteArray only = args.at(2).toUtf8();
    steps->only = only.isEmpty() ? nullptr : only.constData();
    const QString home = args.at(3), data = args.at(4), destination = args.at(5);
    RelocationEnvironment env = sceneEnvironment(args.at(6));
    env.folderUsers = std::make_shared<FakeFolderUsers>();
    const auto start = Clock::now();
    runOperation(op, home, data, destination, journalledIn(env, ledgerOfHome(home), steps));
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

const char* endingName(Ending e)
{
    return e == Ending::atHome ? "at home" : "linked";
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A migration or a rollback killed at every step, at random moments, and met by mounts, writers and an
// unplugged disk; after each, a fresh store loads and settles what was left, and the data folder must be
// whole at the app's place or a recorded healthy link to a whole copy, with nothing of the work left.
class KillScene : public EngineScene {
protected:
    void SetUp() override
    {
        EngineScene::SetUp();
        if (IsSkipped())
            return;
        env_.folderUsers = users_;
    }

    QString ledgerOf(const Case& c) const { return ledgerOfHome(c.home); }

    RelocationEnvironment journalled(const Case& c, std::shared_ptr<StepKiller> steps,
                                     std::shared_ptr<RelocationRecordBook> book = {}) const
    {
        return journalledIn(env_, ledgerOf(c), std::move(steps), std::move(book));
    }

    std::expected<std::optional<RelocationRecord>, RelocationError>
    run(const Case& c, Operation op, const RelocationEnvironment& env, const RelocationProgress& progress = {})
    {
        return runOperation(op, c.home, c.data, c.destination, env, progress);
    }

    // A case ready for the operation: a small data tree, moved out first for a rollback.
    Case arrange(Operation op, int extraFiles = 0)
    {
        Case c = newCase();
        buildDataTree(c.data, extraFiles, false);
        // A pair of hard links, so a kill also meets the copy's linking.
        EXPECT_EQ(::link(QFile::encodeName(c.data + QStringLiteral("/Msg/chat.db")).constData(),
                         QFile::encodeName(c.data + QStringLiteral("/Msg/chat-link.db")).constData()),
                  0);
        before_ = manifest(c.data);
        if (op == Operation::rollBack) {
            const auto moved = run(c, Operation::migrate, journalled(c, std::make_shared<StepKiller>()));
            EXPECT_TRUE(moved) << moved.error().errorDescription().toStdString();
        }
        return c;
    }

    // The operation in a child process, stopped at step `killAt`, or after `delay` (counted from when it
    // starts) when that is set; gives how long the operation took when it ran to its end.
    std::chrono::microseconds runKilled(const Case& c, Operation op, int killAt,
                                        std::optional<std::chrono::microseconds> delay = {}, const char* only = nullptr)
    {
        const auto child = TestChild::start("relocationVictim", {op == Operation::migrate ? "migrate" : "rollBack",
                                                                 QString::number(killAt), QString::fromLatin1(only),
                                                                 c.home, c.data, c.destination, disk_->mountPoint()});
        if (!child) {
            ADD_FAILURE() << "the operation's process did not start";
            return {};
        }
        EXPECT_TRUE(child->waitUntilRunning());
        if (delay) {
            std::this_thread::sleep_for(*delay);
            child->kill();
        }
        const auto ended = child->finish();
        EXPECT_TRUE(ended.exitStatus == 0 || ended.signal == SIGKILL)
            << "status " << ended.exitStatus << ", signal " << ended.signal;
        return std::chrono::microseconds(std::atoll(ended.output.c_str()));
    }

    int stepsOf(Operation op)
    {
        const Case c = arrange(op);
        auto steps = std::make_shared<StepKiller>();
        const auto done = run(c, op, journalled(c, steps));
        EXPECT_TRUE(done) << done.error().errorDescription().toStdString();
        return steps->count;
    }

    std::unique_ptr<RelocationStore> freshStore(const Case& c)
    {
        RelocationStore::Dependencies context;
        context.defaults = &defaults_;
        context.ledgerPath = ledgerOf(c);
        context.home = c.home;
        context.environment = env_;
        context.installedApps = std::make_shared<FileSystemInstalledApps>(QStringList{});
        auto store = std::make_unique<RelocationStore>(context);
        store->load(true);
        EXPECT_TRUE(settle([&] { return store->state().hasLoaded; }));
        return store;
    }

    // The pair of hard links the case has is one file below `root`.
    static void expectPairLinked(const QString& root)
    {
        struct stat a {
        }, b{};
        ASSERT_EQ(::lstat(QFile::encodeName(root + QStringLiteral("/Msg/chat.db")).constData(), &a), 0);
        ASSERT_EQ(::lstat(QFile::encodeName(root + QStringLiteral("/Msg/chat-link.db")).constData(), &b), 0);
        EXPECT_EQ(a.st_ino, b.st_ino) << "the hard links were split";
        EXPECT_EQ(a.st_nlink, 2u);
    }

    // What a loaded store leaves: a whole folder at home, or a recorded healthy link to a whole copy; no
    // staging, restore or set-aside folder, no copy that was not kept, nothing journalled.
    std::optional<Ending> expectWhole(const Case& c, const RelocationStore& store)
    {
        const auto records = store.records();
        std::optional<Ending> ending;
        switch (pathKind(c.data)) {
        case ItemKind::directory:
            ending = Ending::atHome;
            EXPECT_EQ(manifest(c.data), before_);
            expectPairLinked(c.data);
            EXPECT_TRUE(records.empty()) << "a record for a folder at home";
            EXPECT_EQ(pathKind(c.target()), ItemKind::missing) << "a copy that was not kept";
            break;
        case ItemKind::symlink:
            ending = Ending::linked;
            EXPECT_EQ(linkText(c.data), c.target());
            EXPECT_EQ(manifest(c.target()), before_) << "the link points to a partial copy";
            expectPairLinked(c.target());
            EXPECT_EQ(records.size(), 1u) << "a link that is not recorded";
            if (!records.empty()) {
                EXPECT_EQ(RelocationEngine::health(records.front(), env_).kind, RelocationHealth::Kind::ok);
            }
            break;
        default: ADD_FAILURE() << "nothing at the data folder's place"; break;
        }
        expectNoLeftovers(c);
        EXPECT_TRUE(RelocationLedger(ledgerOf(c)).read().journal.empty()) << "work left journalled";
        EXPECT_FALSE(store.state().errorMessage) << store.state().errorMessage->toStdString();
        return ending;
    }

    // From where the work ended, Move (or a retry) and Move Back both work.
    void expectBothWaysFrom(const Case& c, Ending ending)
    {
        const auto book = RelocationRecordBook::shared(RelocationLedger(ledgerOf(c)));
        const auto steps = std::make_shared<StepKiller>();
        const Operation first = ending == Ending::atHome ? Operation::migrate : Operation::rollBack;
        for (Operation op : {first, first == Operation::migrate ? Operation::rollBack : Operation::migrate}) {
            const auto done = run(c, op, journalled(c, steps, book));
            ASSERT_TRUE(done) << done.error().errorDescription().toStdString();
            if (op == Operation::migrate) {
                EXPECT_EQ(manifest(c.target()), before_);
                EXPECT_EQ(RelocationEngine::health(book->records().at(0), env_).kind, RelocationHealth::Kind::ok);
            } else {
                EXPECT_EQ(manifest(c.data), before_);
                EXPECT_TRUE(book->records().empty());
            }
            expectNoLeftovers(c);
            EXPECT_TRUE(book->journal().empty());
        }
    }

    // One row: the fresh store settles it, then both directions work.
    void settleAndCheck(const Case& c, std::map<std::string, int>* endings = nullptr)
    {
        std::optional<Ending> ending;
        {
            const auto store = freshStore(c);
            ending = expectWhole(c, *store);
            if (ending)
                expectBothWaysFrom(c, *ending);
        }
        if (ending && endings)
            ++(*endings)[endingName(*ending)];
    }

    void killTable(Operation op)
    {
        const int steps = stepsOf(op);
        ASSERT_GT(steps, 10);
        std::map<std::string, int> endings;
        for (int n = 1; n <= steps; ++n) {
            SCOPED_TRACE("killed before step " + std::to_string(n) + " of " + std::to_string(steps));
            const Case c = arrange(op);
            runKilled(c, op, n);
            settleAndCheck(c, &endings);
        }

        // Random moments (fifteen of each operation) on a larger tree, so that kills land inside the copy
        // and the verification too.
        const Case timing = arrange(op, 30);
        const auto whole = runKilled(timing, op, 0);
        ASSERT_GT(whole.count(), 0);
        std::mt19937 random(38);
        std::uniform_int_distribution<long> moment(0, long(whole.count()));
        for (int round = 0; round < 15; ++round) {
            SCOPED_TRACE("killed at a random moment, round " + std::to_string(round));
            const Case c = arrange(op, 30);
            runKilled(c, op, 0, std::chrono::microseconds(moment(random)));
            settleAndCheck(c, &endings);
        }
        for (const auto& [ending, count] : endings)
            std::cout << "  ended " << ending << ": " << count << '\n';
    }

    QString relativeToDisk(const QString& path) const { return path.mid(disk_->mountPoint().size() + 1); }

    Manifest before_;
    MemoryDefaults defaults_;
    std::shared_ptr<FakeFolderUsers> users_ = std::make_shared<FakeFolderUsers>();
};

TEST_F(KillScene, MigrationKilledAtEveryStepAndAtRandomMoments)
{
    killTable(Operation::migrate);
}

TEST_F(KillScene, RollbackKilledAtEveryStepAndAtRandomMoments)
{
    killTable(Operation::rollBack);
}

// Kills inside the clean-up itself, while the removal of the set-aside original (or, rolling back, of the
// external copy) runs on several threads over many folders: at the first removal, halfway and at the last.
// The kill leaves the swap done and journalled, and the data whole where the link (or the home) says; the
// next load finishes the removal.
TEST_F(KillScene, KilledWhileTheCleanUpRemovesOnSeveralThreads)
{
    constexpr int files = 120;  // spread over 17 folders
    struct Row {
        Operation op;
        const char* call;
    };
    const Row rows[] = {
        {Operation::migrate, "unlink"},
        {Operation::migrate, "rmdir"},
        {Operation::rollBack, "unlink"},
        {Operation::rollBack, "rmdir"},
    };
    for (const Row& row : rows) {
        // How many of these calls a whole run makes; all of a migration's unlinks are its clean-up's, a
        // rollback's (but the first, the link's) too.
        int calls = 0;
        {
            const Case c = arrange(row.op, files);
            auto steps = std::make_shared<StepKiller>();
            steps->only = row.call;
            ASSERT_TRUE(run(c, row.op, journalled(c, steps)));
            calls = steps->count;
        }
        ASSERT_GT(calls, files / 10);
        const bool migrating = row.op == Operation::migrate;
        for (const int at : {2, calls / 2, calls}) {
            SCOPED_TRACE(std::string(migrating ? "migration" : "rollback") + ", killed before " + row.call + " " +
                         std::to_string(at) + " of " + std::to_string(calls));
            const Case c = arrange(row.op, files);
            runKilled(c, row.op, at, {}, row.call);
            const auto journal = RelocationLedger(ledgerOf(c)).read().journal;
            ASSERT_EQ(journal.size(), 1u);
            EXPECT_EQ(journal.front().step, RelocationJournalEntry::Step::swapped);
            EXPECT_EQ(journal.front().outcome,
                      migrating ? RelocationJournalEntry::Outcome::linked : RelocationJournalEntry::Outcome::atHome);
            // Nothing of the kept side was touched by the removal that was killed.
            if (migrating) {
                EXPECT_EQ(linkText(c.data), c.target());
                EXPECT_EQ(manifest(c.target()), before_);
                EXPECT_EQ(hiddenSiblings(c, ".hollisk-old-").size(), 1u) << "the set-aside original was gone";
            } else {
                EXPECT_EQ(manifest(c.data), before_);
            }
            const auto store = freshStore(c);
            EXPECT_EQ(expectWhole(c, *store), migrating ? Ending::linked : Ending::atHome);
        }
    }
}

// The cases that are no kill, in the same terms: each ends whole, with nothing left over, and both
// directions work afterwards.
TEST_F(KillScene, MountsWritersAndAnUnpluggedDisk)
{
    struct Row {
        const char* name;
        Operation op;
        // Arranges the case; the returned objects live until the row is checked.
        std::function<std::shared_ptr<void>(const Case&, RelocationEnvironment&, RelocationProgress&)> arrange;
        std::vector<Kind> expected;
        std::function<QString(const Case&)> expectedText;
        bool unplugs = false;
    };
    const auto otherFolder = [](const Case& c) {
        const QString other = QFileInfo(c.home).path() + QStringLiteral("/other-home/Documents");
        writeFile(other + QStringLiteral("/keep.txt"), "not the app's");
        return other;
    };
    const auto bind = [&](const Case& c, const QString& inside) -> std::shared_ptr<void> {
        auto mount = std::make_shared<BindMount>(otherFolder(c), inside);
        EXPECT_TRUE(mount->ok()) << "bind mount " << inside.toStdString();
        return mount;
    };
    const auto unplugAt = [&](RelocationPhase at, double fraction) {
        return [=, this](const Case&, RelocationEnvironment&, RelocationProgress& progress) -> std::shared_ptr<void> {
            auto done = std::make_shared<bool>(false);
            progress = [=, this](RelocationPhase phase, double f) {
                if (phase == at && f >= fraction && !*done)
                    *done = disk_->unmount(true);
            };
            return done;
        };
    };
    const std::vector<Row> rows = {
        {"a bind mount inside the data folder",
         Operation::migrate,
         [&](const Case& c, RelocationEnvironment&, RelocationProgress&) {
             return bind(c, c.data + QStringLiteral("/Msg/shared"));
         },
         {Kind::sourceHoldsMount},
         [](const Case& c) { return c.data + QStringLiteral("/Msg/shared"); }},
        {"a bind mount the mount table does not show yet",
         Operation::migrate,
         [&](const Case& c, RelocationEnvironment& env, RelocationProgress&) {
             env.mounts = std::make_shared<TableWithout>(env.mounts, c.data);
             return bind(c, c.data + QStringLiteral("/Msg/shared"));
         },
         {Kind::sourceHoldsMount},
         [](const Case& c) { return c.data + QStringLiteral("/Msg/shared"); }},
        {"a bind mount inside the external copy",
         Operation::rollBack,
         [&](const Case& c, RelocationEnvironment&, RelocationProgress&) {
             return bind(c, c.target() + QStringLiteral("/Msg/shared"));
         },
         {Kind::sourceHoldsMount},
         [](const Case& c) { return c.target() + QStringLiteral("/Msg/shared"); }},
        {"a writer outside any app holds a file open",
         Operation::migrate,
         [&](const Case& c, RelocationEnvironment& env, RelocationProgress&) -> std::shared_ptr<void> {
             env.folderUsers = std::make_shared<ProcFolderUsers>();
             auto writer = std::make_shared<Writer>(c.data + QStringLiteral("/Msg/chat.db"));
             EXPECT_TRUE(writer->started());
             return writer;
         },
         {Kind::folderInUse},
         [](const Case&) { return QStringLiteral("tests_relocation"); }},
        {"a writer opens a file while the copy runs",
         Operation::migrate,
         [&](const Case& c, RelocationEnvironment& env, RelocationProgress& progress) -> std::shared_ptr<void> {
             env.folderUsers = std::make_shared<ProcFolderUsers>();
             auto writer = std::make_shared<std::unique_ptr<Writer>>();
             progress = [writer, file = c.data + QStringLiteral("/Msg/chat.db")](RelocationPhase phase, double) {
                 if (phase == RelocationPhase::copying && !*writer)
                     *writer = std::make_unique<Writer>(file);
             };
             return writer;
         },
         {Kind::folderInUse},
         [](const Case&) { return QStringLiteral("tests_relocation"); }},
        {"a writer holds a file of the external copy open",
         Operation::rollBack,
         [&](const Case& c, RelocationEnvironment& env, RelocationProgress&) -> std::shared_ptr<void> {
             env.folderUsers = std::make_shared<ProcFolderUsers>();
             auto writer = std::make_shared<Writer>(c.target() + QStringLiteral("/Msg/chat.db"));
             EXPECT_TRUE(writer->started());
             return writer;
         },
         {Kind::folderInUse},
         [](const Case&) { return QStringLiteral("tests_relocation"); }},
        {"the disk unplugged while copying",
         Operation::migrate,
         unplugAt(RelocationPhase::copying, 0.0),
         {Kind::volumeDisconnected},
         {},
         true},
        {"the disk unplugged as the swap begins",
         Operation::migrate,
         unplugAt(RelocationPhase::linking, 0.0),
         {Kind::linkFailed},
         {},
         true},
        {"the disk unplugged once the link is in place",
         Operation::migrate,
         unplugAt(RelocationPhase::cleaningUp, 0.5),
         {Kind::linkFailed},
         {},
         true},
        {"the disk unplugged while copying back",
         Operation::rollBack,
         unplugAt(RelocationPhase::copying, 0.0),
         {Kind::volumeDisconnected},
         {},
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!disk_->isMounted()) {
            ASSERT_TRUE(disk_->mountAgain());
        }
        Case c = arrange(row.op);
        RelocationEnvironment env = journalled(c, std::make_shared<StepKiller>());
        RelocationProgress progress;
        auto held = row.arrange(c, env, progress);
        const QString used = row.op == Operation::migrate ? c.data : c.target();
        const Manifest arranged = manifest(used);
        const auto result = run(c, row.op, env, progress);
        ASSERT_FALSE(result);
        EXPECT_NE(std::find(row.expected.begin(), row.expected.end(), result.error().kind), row.expected.end())
            << result.error().errorDescription().toStdString();
        if (row.expectedText) {
            EXPECT_EQ(result.error().text, row.expectedText(c));
        }
        // What was in use, mounted inside included, is still whole where it was; nothing of it was copied.
        if (!row.unplugs) {
            EXPECT_EQ(manifest(used), arranged);
        }
        if (row.expected.front() == Kind::sourceHoldsMount && row.op == Operation::migrate) {
            EXPECT_EQ(pathKind(c.target()), ItemKind::missing);
        }
        held.reset();
        if (!disk_->isMounted()) {
            ASSERT_TRUE(disk_->mountAgain());
        }
        settleAndCheck(c);
    }
}

// A mount that turns up inside a leftover staging folder is not emptied by the clean-up: the leftover
// waits, journalled, until the mount is gone.
TEST_F(KillScene, ACleanUpNeverEntersAMount)
{
    const Case c = arrange(Operation::migrate);
    // Killed while copying (before its third file): a partial staging copy is left.
    runKilled(c, Operation::migrate, 3, {}, "create");
    const auto journal = RelocationLedger(ledgerOf(c)).read().journal;
    ASSERT_EQ(journal.size(), 1u);
    const QString staging = journal.front().stagingPath;
    ASSERT_EQ(pathKind(staging), ItemKind::directory);
    const QString other = QFileInfo(c.home).path() + QStringLiteral("/other-home/Documents");
    writeFile(other + QStringLiteral("/keep.txt"), "not the app's");
    {
        BindMount mount(other, staging + QStringLiteral("/QQ/Msg/shared"));
        ASSERT_TRUE(mount.ok());
        const auto store = freshStore(c);
        EXPECT_EQ(manifest(c.data), before_);
        EXPECT_EQ(readAll(other + QStringLiteral("/keep.txt")), "not the app's");
        EXPECT_EQ(RelocationLedger(ledgerOf(c)).read().journal.size(), 1u) << "the leftover stays journalled";
    }
    settleAndCheck(c);
    EXPECT_EQ(readAll(other + QStringLiteral("/keep.txt")), "not the app's");
}

// Work that is still running in this process is journalled too; a load meanwhile leaves it alone.
TEST_F(KillScene, RecoveryLeavesRunningWorkAlone)
{
    const Case c = arrange(Operation::migrate);
    runKilled(c, Operation::migrate, 3, {}, "create");
    auto book = std::make_shared<RelocationRecordBook>(RelocationLedger(ledgerOf(c)));
    book->reload();
    ASSERT_EQ(book->journal().size(), 1u);
    const QString staging = book->journal().front().stagingPath;
    {
        const auto running = RelocationWorkClaim::claim(c.data);
        ASSERT_TRUE(running);
        EXPECT_FALSE(RelocationWorkClaim::claim(c.data)) << "one work per data folder";
        const auto report = RelocationRecovery::recover(*book, env_, c.home);
        EXPECT_EQ(report.settled, 0);
        EXPECT_EQ(book->journal().size(), 1u);
        EXPECT_EQ(pathKind(staging), ItemKind::directory);
        // The work itself settles what it left before it starts again.
        const auto mine = RelocationRecovery::recover(*book, env_, c.home, &*running);
        EXPECT_EQ(mine.settled, 1);
    }
    EXPECT_EQ(pathKind(staging), ItemKind::missing);
    settleAndCheck(c);
}

// A journal is a stored file like any other: an entry that names paths of other shapes than the ones this
// system draws is dropped, and nothing it names is touched.
TEST_F(KillScene, ForgedJournalEntriesTouchNothing)
{
    const Case c = arrange(Operation::migrate);
    const QString documents = c.home + QStringLiteral("/Documents");
    writeFile(documents + QStringLiteral("/thesis.txt"), "mine");
    const QString outside = disk_->mountPoint() + QStringLiteral("/photos");
    writeFile(outside + QStringLiteral("/2024.jpg"), "also mine");
    const Manifest home = manifest(c.home), disk = manifest(disk_->mountPoint());

    RelocationRecord relocation;
    relocation.appID = QStringLiteral("qq");
    relocation.sourcePath = c.data;
    relocation.targetPath = c.target();
    relocation.targetRelativePath = relativeToDisk(c.target());
    relocation.volumeUUID = kDiskUuid;
    const auto migrate = [&] {
        auto e = RelocationJournalEntry::begin(RelocationJournalEntry::Operation::migrate, relocation);
        e.setAsidePath = RelocationEngine::hiddenSibling(c.data, ".hollisk-old-", QStringLiteral("0A1B2C3D"));
        e.linkPath = RelocationEngine::hiddenSibling(c.data, ".hollisk-link-", QStringLiteral("0A1B2C3D"));
        e.stagingPath = c.destination + u'/' + RelocationEngine::migrationFolderName +
                        QStringLiteral("/.staging-0A1B2C3D-0000-4000-8000-000000000000");
        e.stagingRelativePath = relativeToDisk(e.stagingPath);
        e.outcome = RelocationJournalEntry::Outcome::atHome;
        return e;
    };
    std::vector<std::pair<const char*, RelocationJournalEntry>> forged;
    {
        auto e = migrate();
        e.stagingRelativePath = relativeToDisk(outside);
        forged.push_back({"a staging folder that is another folder of the disk", e});
    }
    {
        auto e = migrate();
        e.setAsidePath = documents;
        e.outcome = RelocationJournalEntry::Outcome::linked;
        forged.push_back({"a set-aside folder that is another folder of the home", e});
    }
    {
        auto e = migrate();
        e.targetRelativePath = relativeToDisk(outside);
        forged.push_back({"a target outside the migration folder", e});
    }
    {
        auto e = migrate();
        e.sourcePath = documents;
        forged.push_back({"a source that is no data folder of the app", e});
    }
    {
        auto e = RelocationJournalEntry::begin(RelocationJournalEntry::Operation::restore, relocation);
        e.restorePath = documents;
        forged.push_back({"a restore folder that is another folder of the home", e});
    }
    {
        auto e = RelocationJournalEntry::begin(RelocationJournalEntry::Operation::restore, relocation);
        e.restorePath = RelocationEngine::hiddenSibling(c.data, ".hollisk-restore-", QStringLiteral("0A1B2C3D"));
        e.targetRelativePath = relativeToDisk(outside);
        e.outcome = RelocationJournalEntry::Outcome::atHome;
        forged.push_back({"a finished rollback whose copy is another folder of the disk", e});
    }
    for (const auto& [name, entry] : forged) {
        SCOPED_TRACE(name);
        RelocationLedger(ledgerOf(c)).write(RelocationLedger::Contents{{}, {entry}, false});
        const auto store = freshStore(c);
        EXPECT_EQ(manifest(c.home), home);
        EXPECT_EQ(manifest(disk_->mountPoint()), disk);
        EXPECT_TRUE(RelocationLedger(ledgerOf(c)).read().journal.empty());
    }
}

}  // namespace
}  // namespace tarnwick::test

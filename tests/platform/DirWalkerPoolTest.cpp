#include "platform/fs/DirWalkerPool.h"
#include "platform/system/ThreadPriority.h"
#include "support/DeepTree.h"
#include "support/RunAsUnprivileged.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <unistd.h>

using namespace tarnwick;

namespace {

// Every folder a walk visited, by path below the root, with what the visit saw in it; a folder seen
// twice is recorded as such.
class Recorder : public DirWalkerPool::Visitor {
public:
    struct Seen {
        std::set<std::string> files;  // name and length, "name:size"
        std::set<std::string> folders;
        int visits = 0;
        std::set<int> nices;
    };

    explicit Recorder(std::string root, std::function<bool(std::string_view)> enter = {}, int stopAfter = -1)
        : root_(std::move(root)), enter_(std::move(enter)), stopAfter_(stopAfter)
    {
    }

    bool visit(const DirWalkerPool::Folder& folder) override
    {
        std::lock_guard lock(mutex_);
        std::string relative(folder.path.substr(root_.size()));
        Seen& seen = seen_[relative.empty() ? "." : relative.substr(1)];
        ++seen.visits;
        seen.nices.insert(ThreadPriority::currentThreadNice());
        for (const auto& file : folder.files)
            seen.files.insert(std::string(file.name) + ':' + std::to_string(file.st.st_size));
        for (const auto name : folder.folders)
            seen.folders.insert(std::string(name));
        return stopAfter_ < 0 || int(seen_.size()) < stopAfter_;
    }

    bool enter(std::string_view name) override { return !enter_ || enter_(name); }

    std::map<std::string, Seen> seen() const
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::string root_;
    std::function<bool(std::string_view)> enter_;
    int stopAfter_;
    mutable std::mutex mutex_;
    std::map<std::string, Seen> seen_;
};

// The same, found by reading each folder on its own, by descriptor so that depth is no limit.
std::map<std::string, Recorder::Seen> expectedFor(const QString& root)
{
    std::map<std::string, Recorder::Seen> expected;
    const std::function<void(int, const std::string&)> list = [&](int fd, const std::string& relative) {
        Recorder::Seen& seen = expected[relative];
        seen.visits = 1;
        DIR* dir = ::fdopendir(fd);
        ASSERT_NE(dir, nullptr);
        std::vector<std::string> folders;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat st {};
            ASSERT_EQ(::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
            if (S_ISDIR(st.st_mode)) {
                seen.folders.insert(name);
                folders.push_back(name);
            } else {
                seen.files.insert(name + ':' + std::to_string(st.st_size));
            }
        }
        for (const std::string& name : folders) {
            const int child = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ASSERT_GE(child, 0);
            list(child, relative == "." ? name : relative + '/' + name);
        }
        ::closedir(dir);
    };
    list(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), ".");
    return expected;
}

std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>>
contents(const std::map<std::string, Recorder::Seen>& seen)
{
    std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>> out;
    for (const auto& [folder, s] : seen)
        out[folder] = {s.files, s.folders};
    return out;
}

// The same as text, one folder a line, for a walk in another process.
std::string describe(const std::map<std::string, Recorder::Seen>& seen)
{
    std::string out;
    for (const auto& [folder, s] : seen) {
        out += folder + ':';
        for (const std::string& file : s.files)
            out += ' ' + file;
        out += " /";
        for (const std::string& name : s.folders)
            out += ' ' + name;
        out += '\n';
    }
    return out;
}

// Walks the two trees at once and tells what each saw.
TEST_CHILD(walkTwoTrees)
{
    const std::string t = QFile::encodeName(args.at(0)).toStdString(), u = QFile::encodeName(args.at(1)).toStdString();
    Recorder seenT(t), seenU(u);
    DirWalkerPool::Tree trees[] = {{t, &seenT, {}}, {u, &seenU, {}}};
    DirWalkerPool::walk(trees);
    return std::string(trees[0].error ? "t:error " : "t:ok ") + (trees[1].error ? "u:error\n" : "u:ok\n") +
           describe(seenT.seen()) + "--\n" + describe(seenU.seen());
}

class DirWalkerPoolTest : public ::testing::Test {
protected:
    QTemporaryDir temp;

    QString path(const QString& relative) const { return temp.path() + u'/' + relative; }
    std::string raw(const QString& relative) const { return QFile::encodeName(path(relative)).toStdString(); }

    void write(const QString& relative, qsizetype size = 1)
    {
        const QString full = path(relative);
        QDir().mkpath(full.left(full.lastIndexOf(u'/')));
        QFile file(full);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(size, 'x'));
    }

    // Wide and uneven: enough folders that the walk is shared out, one long chain.
    void makeTree(const QString& top)
    {
        for (int a = 0; a < 12; ++a)
            for (int b = 0; b < (a + 1) * 3; ++b)
                for (int f = 0; f < 3; ++f)
                    write(QStringLiteral("%1/a%2/b%3/f%4").arg(top).arg(a).arg(b).arg(f), a * 100 + b + f);
        write(top + QStringLiteral("/.hidden/inside"));
        write(top + QStringLiteral("/Tool.app/Contents/binary"));
        ASSERT_TRUE(test::makeDeepChain(path(top), 90, QString(60, u'd'), "deep"));  // beyond PATH_MAX
        ASSERT_EQ(::symlink("/", QFile::encodeName(path(top + QStringLiteral("/to-root"))).constData()), 0);
        ASSERT_EQ(::mkfifo(QFile::encodeName(path(top + QStringLiteral("/fifo"))).constData(), 0600), 0);
    }

    void TearDown() override
    {
        for (const QString& name : QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            test::removeTree(path(name));
    }
};

}  // namespace

TEST_F(DirWalkerPoolTest, ManyTreesAtOnceVisitEveryFolderOnceWithWhatIsInIt)
{
    makeTree(QStringLiteral("one"));
    makeTree(QStringLiteral("two"));
    write(QStringLiteral("plain-file"));
    ASSERT_EQ(::symlink(QFile::encodeName(path("one")).constData(), raw("link-to-one").c_str()), 0);

    const std::map<std::string, Recorder::Seen> expected = expectedFor(path("one"));
    // In one call; then added one by one while the walking threads already walk the first ones, the
    // caller busy elsewhere or walking them itself.
    for (int round = 0; round < 5; ++round) {
        Recorder one(raw("one")), two(raw("two")), missing(raw("missing")), file(raw("plain-file")),
            link(raw("link-to-one"));
        DirWalkerPool::Tree trees[] = {{raw("one"), &one, {}},
                                       {raw("two") + "/", &two, {}},
                                       {raw("missing"), &missing, {}},
                                       {raw("plain-file"), &file, {}},
                                       {raw("link-to-one"), &link, {}}};
        if (round < 3) {
            DirWalkerPool::walk(trees);
        } else {
            DirWalkerPool::Batch batch(round == 3);
            for (DirWalkerPool::Tree& tree : trees) {
                batch.add(tree);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            batch.finish();
        }
        EXPECT_EQ(contents(one.seen()), contents(expected)) << "round " << round;
        EXPECT_EQ(contents(two.seen()), contents(expectedFor(path("two")))) << "round " << round;
        for (const auto& [folder, seen] : one.seen())
            EXPECT_EQ(seen.visits, 1) << folder;
        EXPECT_FALSE(trees[0].error || trees[0].stopped || trees[1].error);
        // What is not a folder is no tree; a link to one is not followed.
        for (int i : {2, 3, 4})
            EXPECT_TRUE(trees[i].error) << i;
        EXPECT_TRUE(missing.seen().empty() && file.seen().empty() && link.seen().empty());
    }
}

// Tasks run ahead of a caller that waits for them in order: each runs once and is done when wait
// returns; with no helper woken the caller runs them itself.
TEST_F(DirWalkerPoolTest, TasksRunAheadRunOnceAndAreDoneWhenWaitedFor)
{
    for (const int helpers : {0, 1, 6}) {
        constexpr int count = 40;
        std::vector<std::atomic<int>> runs(count);
        std::vector<std::function<void()>> tasks;
        for (int i = 0; i < count; ++i)
            tasks.emplace_back([&, i] {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                runs[std::size_t(i)].fetch_add(1);
            });
        {
            DirWalkerPool::Ahead ahead(tasks, helpers);
            for (int i = 0; i < count / 2; ++i) {
                ahead.wait(std::size_t(i));
                EXPECT_EQ(runs[std::size_t(i)].load(), 1) << helpers << " helpers, task " << i;
            }
        }  // the rest is waited for on the way out
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(runs[std::size_t(i)].load(), 1) << helpers << " helpers, task " << i;
    }
}

TEST_F(DirWalkerPoolTest, OptionsAndTheVisitorDecideWhatIsEntered)
{
    makeTree(QStringLiteral("t"));
    const auto walkWith = [&](DirWalkerPool::Options options, std::function<bool(std::string_view)> enter = {}) {
        Recorder recorder(raw("t"), std::move(enter));
        DirWalkerPool::Tree tree{raw("t"), &recorder, options};
        DirWalkerPool::walk(std::span(&tree, 1));
        EXPECT_FALSE(tree.error);
        std::set<std::string> folders;
        for (const auto& [folder, seen] : recorder.seen())
            folders.insert(folder);
        return std::pair(folders, recorder.seen());
    };

    const auto [all, allSeen] = walkWith({});
    EXPECT_TRUE(all.count(".hidden") && all.count("Tool.app") && all.count("Tool.app/Contents"));
    EXPECT_TRUE(allSeen.at(".").folders.count(".hidden"));

    const auto [visible, visibleSeen] = walkWith({.skipHidden = true});
    EXPECT_FALSE(visible.count(".hidden"));
    EXPECT_FALSE(visibleSeen.at(".").folders.count(".hidden")) << "a hidden folder is not delivered either";

    const auto [noPackages, noPackagesSeen] = walkWith({.skipPackageContents = true});
    EXPECT_FALSE(noPackages.count("Tool.app"));
    EXPECT_TRUE(noPackagesSeen.at(".").folders.count("Tool.app")) << "a package is delivered, not entered";

    const auto [refused, refusedSeen] = walkWith({}, [](std::string_view name) { return name != "a3"; });
    EXPECT_TRUE(refused.count("a2/b0") && !refused.count("a3") && !refused.count("a3/b0"));
    EXPECT_EQ(refused.size() + 1 + 4 * 3, all.size()) << "only a3 and its twelve folders are left out";

    // A visitor that stops ends the walk of its tree early.
    Recorder stopping(raw("t"), {}, 5);
    DirWalkerPool::Tree tree{raw("t"), &stopping, {}};
    DirWalkerPool::walk(std::span(&tree, 1));
    EXPECT_TRUE(tree.stopped);
    EXPECT_LT(stopping.seen().size(), all.size() / 2);
}

TEST_F(DirWalkerPoolTest, ConcurrentWalksFromSeveralThreadsEachGetTheirOwnTrees)
{
    for (const char* top : {"p", "q", "r", "s"})
        makeTree(QLatin1String(top));
    std::vector<std::thread> threads;
    std::vector<std::map<std::string, Recorder::Seen>> results(4);
    const char* tops[] = {"p", "q", "r", "s"};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            Recorder recorder(raw(QLatin1String(tops[t])));
            DirWalkerPool::Tree tree{raw(QLatin1String(tops[t])), &recorder, {}};
            DirWalkerPool::walk(std::span(&tree, 1));
            results[t] = recorder.seen();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(contents(results[t]), contents(expectedFor(path(QLatin1String(tops[t]))))) << tops[t];
}

// Counts the files and folders a walk delivers.
class Counter : public DirWalkerPool::Visitor {
public:
    bool visit(const DirWalkerPool::Folder& folder) override
    {
        folders.fetch_add(1);
        files.fetch_add(long(folder.files.size()));
        return true;
    }
    std::atomic<long> folders{0};
    std::atomic<long> files{0};
};

// Many small walks one after another, as a scan measures item after item, on several threads at once:
// threads that ran out of work take the next walk's folders as they wait, and none may be lost or
// walked twice however the hand-over falls.
TEST_F(DirWalkerPoolTest, SmallWalksOneAfterAnotherOnSeveralThreadsCountEveryFolderOnce)
{
    constexpr int trees = 12;
    for (int t = 0; t < trees; ++t)
        for (int d = 0; d < t % 5 + 1; ++d)
            for (int f = 0; f < 6; ++f)
                write(QStringLiteral("small/t%1/d%2/e/f%3").arg(t).arg(d).arg(f));
    const auto expectedFolders = [](int t) { return 1 + 2 * long(t % 5 + 1); };
    const auto expectedFiles = [](int t) { return 6 * long(t % 5 + 1); };
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int caller = 0; caller < 3; ++caller)
        threads.emplace_back([&, caller] {
            for (int round = 0; round < 150; ++round) {
                std::vector<Counter> counters(trees);
                std::vector<DirWalkerPool::Tree> walked;
                for (int t = 0; t < trees; ++t)
                    walked.push_back({raw(QStringLiteral("small/t%1").arg(t)), &counters[std::size_t(t)], {}});
                if ((round + caller) % 3 == 0) {
                    DirWalkerPool::walk(walked);
                } else {
                    DirWalkerPool::Batch batch((round + caller) % 3 == 1);
                    for (DirWalkerPool::Tree& tree : walked)
                        batch.add(tree);
                    batch.finish();
                }
                for (int t = 0; t < trees; ++t) {
                    const Counter& c = counters[std::size_t(t)];
                    if (c.folders != expectedFolders(t) || c.files != expectedFiles(t) || walked[std::size_t(t)].error)
                        ++wrong;
                }
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0) << "walks that lost or repeated folders";
}

// Holds every visit until released, counting the threads it holds.
class Blocker : public DirWalkerPool::Visitor {
public:
    bool visit(const DirWalkerPool::Folder&) override
    {
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        return true;
    }
    bool waitForHeld(int count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return held_ >= count; });
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;
    bool released_ = false;
};

TEST_F(DirWalkerPoolTest, AWalkEndsWhileAnotherWalksOnWithEveryThreadBusy)
{
    // One walk holds every walking thread and its caller in its visits, more of its roots still queued.
    const int busy = DirWalkerPool::threadCount() + 1;
    for (int r = 0; r < busy + 20; ++r)
        QDir().mkpath(path(QStringLiteral("held/r%1").arg(r)));
    makeTree(QStringLiteral("small"));
    Blocker blocker;
    std::vector<DirWalkerPool::Tree> held;
    for (int r = 0; r < busy + 20; ++r)
        held.push_back({raw(QStringLiteral("held/r%1").arg(r)), &blocker, {}});
    std::thread holding([&] { DirWalkerPool::walk(held); });
    const bool allHeld = blocker.waitForHeld(busy);

    // Another walk's caller takes only its own tree, which it walks alone, and does not wait for the first.
    std::atomic<bool> done{false};
    std::map<std::string, Recorder::Seen> seen;
    std::thread other([&] {
        Recorder recorder(raw("small"));
        DirWalkerPool::Tree tree{raw("small"), &recorder, {}};
        DirWalkerPool::walk(std::span(&tree, 1));
        seen = recorder.seen();
        done = true;
    });
    for (int wait = 0; wait < 600 && !done; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool doneWhileHeld = done;
    blocker.release();
    other.join();
    holding.join();
    EXPECT_TRUE(allHeld);
    EXPECT_TRUE(doneWhileHeld) << "the second walk waited for the first";
    EXPECT_EQ(contents(seen), contents(expectedFor(path("small"))));
    for (const DirWalkerPool::Tree& tree : held)
        EXPECT_FALSE(tree.error || tree.stopped);
}

TEST_F(DirWalkerPoolTest, WalkingThreadsTakeThePriorityOfTheWalkTheyServe)
{
    makeTree(QStringLiteral("t"));
    const auto nicesOfWalk = [&] {
        Recorder recorder(raw("t"));
        DirWalkerPool::Tree tree{raw("t"), &recorder, {}};
        DirWalkerPool::walk(std::span(&tree, 1));
        std::set<int> nices;
        for (const auto& [folder, seen] : recorder.seen())
            nices.insert(seen.nices.begin(), seen.nices.end());
        return nices;
    };
    std::set<int> low;
    std::thread([&] {
        ThreadPriority::lowerCurrentThreadToUtility();
        low = nicesOfWalk();
    }).join();
    EXPECT_EQ(low, std::set<int>{10}) << "a background walk runs in the background on every thread";

    // Raising the priority again needs the privilege to.
    if (!test::isRoot())
        GTEST_SKIP() << "needs root to raise a thread's priority";
    std::set<int> normal;
    std::thread([&] { normal = nicesOfWalk(); }).join();
    EXPECT_EQ(normal, std::set<int>{ThreadPriority::currentThreadNice()});
}

TEST_F(DirWalkerPoolTest, AnotherMountBelowTheRootIsNotEntered)
{
    if (!test::isRoot())
        GTEST_SKIP() << "needs root to bind-mount";
    write(QStringLiteral("t/own/file"));
    write(QStringLiteral("elsewhere/inside"));
    QDir().mkpath(path("t/bound"));
    if (::mount(QFile::encodeName(path("elsewhere")).constData(), raw("t/bound").c_str(), nullptr, MS_BIND, nullptr) !=
        0)
        GTEST_SKIP() << "bind mounts are not available here";
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{raw("t/bound")};

    Recorder same(raw("t")), device(raw("t")), any(raw("t"));
    DirWalkerPool::Tree trees[] = {
        {raw("t"), &same, {.sameMount = true}}, {raw("t"), &device, {.sameDevice = true}}, {raw("t"), &any, {}}};
    DirWalkerPool::walk(trees);
    EXPECT_TRUE(same.seen().count("own"));
    EXPECT_FALSE(same.seen().count("bound")) << "a bind mount of the same file system is another mount";
    EXPECT_TRUE(same.seen().at(".").folders.count("bound")) << "it is still listed";
    EXPECT_TRUE(device.seen().count("bound")) << "but on the same device";
    EXPECT_TRUE(any.seen().count("bound"));
}

TEST_F(DirWalkerPoolTest, AFolderThatCannotBeReadMarksOnlyItsTreeAndTheRestIsWalked)
{
    if (!test::isRoot())
        GTEST_SKIP() << "needs root to hand the fixture to another user";
    makeTree(QStringLiteral("t"));
    makeTree(QStringLiteral("u"));
    write(QStringLiteral("t/a5/locked/secret"));
    write(QStringLiteral("t/a7/b2/closed/secret"));
    ASSERT_EQ(::chmod(QFile::encodeName(temp.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(raw("t/a5/locked").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(raw("t/a7/b2/closed").c_str(), 0700), 0);

    // What an unprivileged walk should see: everything but the two locked folders' contents.
    std::map<std::string, Recorder::Seen> expectedT = expectedFor(path("t"));
    expectedT.erase("a5/locked");
    expectedT.erase("a7/b2/closed");
    const std::map<std::string, Recorder::Seen> expectedU = expectedFor(path("u"));

    const auto outcome = test::runAsUnprivileged("walkTwoTrees", {path("t"), path("u")});
    ASSERT_TRUE(outcome.ran);
    EXPECT_EQ(outcome.output, "t:error u:ok\n" + describe(expectedT) + "--\n" + describe(expectedU));
}

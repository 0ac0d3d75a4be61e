#include "history/HistoryFixtures.h"
#include "history/HistoryJson.h"
#include "history/HistoryStore.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tarnwick {
namespace {

// What the child's file holds after it recorded events 0 .. n-1: the newest 200 of them.
QByteArray expectedAfter(quint32 n)
{
    HistoryJson::Payload p;
    for (quint32 i = n > HistoryStore::maxEvents ? n - HistoryStore::maxEvents : 0; i < n; ++i)
        p.cleanupEvents.append(test::makeEvent(test::historyEpoch().addMSecs(i), test::numberedUuid(i)));
    return HistoryJson::encodePayload(p);
}

TEST(HistoryCrashSafety, KilledWriterLeavesOldOrNewContent)
{
    QTemporaryDir dir;
    const QString file = dir.path() + QStringLiteral("/Tarnwick/history.json");
    const QByteArray fileArg = QFile::encodeName(file);
    quint32 recorded = 0;
    int roundsWithProgress = 0;

    for (int round = 0; round < 40; ++round) {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char* args[] = {const_cast<char*>(HISTORY_CRASH_CHILD), const_cast<char*>(fileArg.constData()), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, HISTORY_CRASH_CHILD, &actions, nullptr, args, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);

        char ready[6] = {};
        const ssize_t got = ::read(out[0], ready, sizeof ready);
        ::close(out[0]);
        ASSERT_EQ(got, 6) << "child did not start";
        std::this_thread::sleep_for(std::chrono::microseconds(QRandomGenerator::global()->bounded(50000)));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended by itself: " << status;

        QFile f(file);
        if (!f.exists()) {
            ASSERT_EQ(recorded, 0u);
            continue;
        }
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();

        HistoryStore::Options options;
        options.now = [] { return test::historyEpoch().addDays(1); };
        options.log = [](const QString&, const QString&) {};
        HistoryStore store(file, std::move(options));
        ASSERT_EQ(store.storageStatus(), HistoryStore::StorageStatus::ready) << "round " << round;
        ASSERT_FALSE(store.cleanupEvents().isEmpty());
        const quint32 n = store.cleanupEvents().back().id.data1 + 1;
        ASSERT_GE(n, recorded) << "an event that was on disk was lost";
        ASSERT_EQ(bytes, expectedAfter(n)) << "round " << round;
        if (n > recorded)
            ++roundsWithProgress;
        recorded = n;
    }
    std::printf("events recorded over all rounds: %u\n", recorded);
    EXPECT_GT(recorded, 0u);
    EXPECT_GT(roundsWithProgress, 0) << "the child never wrote between kills";
}

}  // namespace
}  // namespace tarnwick

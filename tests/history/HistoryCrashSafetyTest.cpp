#include "history/HistoryFixtures.h"
#include "history/HistoryJson.h"
#include "history/HistoryStore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <string>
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

// The writer is killed at each step of recording an event, the first one and a later one: the file holds
// the events before it or those with it, whole, and the next writer clears what the killed one left.
TEST(HistoryCrashSafety, KilledWriterLeavesOldOrNewContent)
{
    const struct {
        const char* step;
        bool recorded;  // the event is in the file once the writer dies there
    } steps[] = {{"created", false}, {"written", false}, {"renamed", true}};
    for (const auto& s : steps) {
        for (const quint32 before : {0u, 5u}) {
            SCOPED_TRACE(std::string(s.step) + " after " + std::to_string(before));
            QTemporaryDir dir;
            const QString file = dir.path() + QStringLiteral("/Tarnwick/history.json");
            const QByteArray fileArg = QFile::encodeName(file), after = QByteArray::number(before);
            char* args[] = {const_cast<char*>(HISTORY_CRASH_CHILD), const_cast<char*>(fileArg.constData()),
                            const_cast<char*>(s.step), const_cast<char*>(after.constData()), nullptr};
            pid_t pid = -1;
            ASSERT_EQ(posix_spawn(&pid, HISTORY_CRASH_CHILD, nullptr, nullptr, args, environ), 0);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended by itself: " << status;

            const quint32 n = before + (s.recorded ? 1 : 0);
            QFile f(file);
            if (n == 0) {
                EXPECT_FALSE(f.exists());
            } else {
                ASSERT_TRUE(f.open(QIODevice::ReadOnly));
                EXPECT_EQ(f.readAll(), expectedAfter(n));
            }

            HistoryStore::Options options;
            options.now = [] { return test::historyEpoch().addDays(1); };
            options.log = [](const QString&, const QString&) {};
            HistoryStore store(file, std::move(options));
            ASSERT_EQ(store.storageStatus(), HistoryStore::StorageStatus::ready);
            EXPECT_EQ(quint32(store.cleanupEvents().size()), n);
            ASSERT_TRUE(store.recordCleanup(test::makeEvent(test::historyEpoch().addMSecs(n), test::numberedUuid(n))));
            EXPECT_EQ(
                QDir(QFileInfo(file).absolutePath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                QStringList{"history.json"});
        }
    }
}

}  // namespace
}  // namespace tarnwick

/*
 * Checks processRealUid against small status files written here, and threadsOfThisProcess against
 * the running test itself. The first must return the first number of a complete Uid line, or
 * nothing.
 */
#include "platform/system/ProcStatus.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace tarnwick {
namespace {

TEST(ProcStatus, RealUidIsReadOnlyFromAWholeWellFormedLine)
{
    const struct {
        const char* text;
        std::optional<uid_t> uid;
    } cases[] = {
        {"Uid:\t1000\t1000\t1000\t1000\n", 1000},
        {"Name:\tx\nState:\tS\nUid:\t0\t0\t0\t0\nGid:\t0\n", 0},
        {"Name:\tx\nUid: 42 43\n", 42},
        {"Name:\tx\nGid:\t1000\n", std::nullopt},   // no such line
        {"Name:\tx\nUid:\tabc\n", std::nullopt},    // no number
        {"Name:\tx\nUid:\t1000", std::nullopt},     // cut short where the read ended
        {"Name:\tx\nRealUid:\t7\n", std::nullopt},  // another field's name ending alike
    };
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    for (const auto& row : cases) {
        const QString path = folder.filePath(QStringLiteral("status"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(row.text);
        // Closing flushes QFile's buffer; before that, processRealUid could open the file and find
        // it empty.
        file.close();
        EXPECT_EQ(processRealUid(QFile::encodeName(path)), row.uid) << row.text;
    }
    EXPECT_EQ(processRealUid(QFile::encodeName(folder.filePath(QStringLiteral("missing")))), std::nullopt);
}

TEST(ProcStatus, ThreadsOfThisProcessCountAThreadWhileItRuns)
{
    const std::optional<int> before = threadsOfThisProcess();
    ASSERT_TRUE(before.has_value());
    EXPECT_GE(*before, 1);
    // The first latch holds back the count until the thread runs, the second keeps the thread
    // alive until the count is taken.
    std::latch started(1), release(1);
    std::thread extra([&] {
        started.count_down();
        release.wait();
    });
    started.wait();
    // Not an ASSERT: returning here would destroy a thread that is still joinable, which
    // terminates the process.
    EXPECT_EQ(threadsOfThisProcess(), *before + 1);
    release.count_down();
    extra.join();
}

}  // namespace
}  // namespace tarnwick

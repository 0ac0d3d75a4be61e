#include "platform/fs/FdIo.h"
#include "support/DescriptorLimit.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// The size of this process's descriptor table, as the kernel reports it.
long tableSize()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("FDSize:"))
            return line.mid(7).trimmed().toLong();
    }
    return -1;
}

qsizetype openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd"))
        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
        .size();
}

// What the limit leaves is the limit less those open. The table never shrinks, so each reservation asks for more
// than it already holds; none leaves a descriptor open, and one asked beyond the limit still grows the table as
// far as the limit lets it.
TEST(FdIoDescriptors, CountsWhatTheLimitLeavesAndGrowsTheTableToTheCountOrTheLimit)
{
    const qsizetype open = openDescriptors();
    ASSERT_GT(tableSize(), 0);
    {
        const rlim_t limit = rlim_t(tableSize() + 200);
        const test::DescriptorLimit lowered(limit);
        ASSERT_TRUE(lowered.ok);
        if (lowered.saved.rlim_max < limit)
            GTEST_SKIP() << "the hard limit is below " << limit;
        // The listing that counted them held one of its own.
        EXPECT_EQ(FdIo::descriptorsLeft(), int(limit) - int(open - 1));
        FdIo::reserveDescriptors(1'000'000);
        EXPECT_GE(tableSize(), long(limit));
        EXPECT_EQ(openDescriptors(), open);
    }
    const long before = tableSize();
    FdIo::reserveDescriptors(int(before) + 300);
    EXPECT_GE(tableSize(), before + 300);
    EXPECT_EQ(openDescriptors(), open);
    FdIo::reserveDescriptors(0);
    EXPECT_EQ(openDescriptors(), open);
}

}  // namespace
}  // namespace tarnwick

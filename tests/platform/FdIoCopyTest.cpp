#include "platform/fs/FdIo.h"
#include "platform/fs/UniqueFd.h"
#include "support/ScratchMounts.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarnwick {
namespace {

// Bytes that differ from piece to piece, over two copy pieces and an odd tail, so a piece lost, doubled
// or taken from the wrong place shows.
QByteArray content(qsizetype size = (5 << 19) + 123)
{
    QByteArray bytes(size, Qt::Uninitialized);
    std::uint32_t x = 2463534242u;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return bytes;
}

// The ways one copy can be set up; only the first lets the kernel move the pages.
enum class Ends { fileToFile, fromAPipe, ontoAFileOpenedForAppending };

// A source holding `bytes` and a destination at `target`, as `ends` says. A pipe is fed by a thread of its
// own, joined when the object goes.
struct Copy {
    Copy(Ends ends, const QString& folder, const QString& target, const QByteArray& bytes) : bytes_(bytes)
    {
        if (ends == Ends::fromAPipe) {
            int fds[2];
            EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            in.reset(fds[0]);
            feeder_ = std::thread([this, writeEnd = fds[1]] {
                // A copy that stops early closes the reading end: the writer then gets EPIPE, not a signal.
                sigset_t pipeSignal;
                sigemptyset(&pipeSignal);
                sigaddset(&pipeSignal, SIGPIPE);
                pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
                (void)FdIo::writeAll(writeEnd, bytes_.constData(), size_t(bytes_.size()));
                ::close(writeEnd);
            });
        } else {
            const QByteArray source = QFile::encodeName(folder + QStringLiteral("/source"));
            UniqueFd made(::open(source.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            EXPECT_EQ(FdIo::writeAll(made.get(), bytes_.constData(), size_t(bytes_.size())), 0);
            in.reset(::open(source.constData(), O_RDONLY | O_CLOEXEC));
        }
        const int append = ends == Ends::ontoAFileOpenedForAppending ? O_APPEND : 0;
        out.reset(::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | append,
                         0600));
        EXPECT_TRUE(in && out);
    }
    ~Copy()
    {
        in.reset();
        if (feeder_.joinable())
            feeder_.join();
    }

    UniqueFd in;
    UniqueFd out;

private:
    QByteArray bytes_;
    std::thread feeder_;
};

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

qint64 lengthOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? qint64(st.st_size) : -1;
}

struct Case {
    const char* name;
    Ends ends;
    bool kernelMovesPages;
};

const Case cases[] = {
    {"file to file", Ends::fileToFile, true},
    {"from a pipe", Ends::fromAPipe, false},
    {"onto a file opened for appending", Ends::ontoAFileOpenedForAppending, false},
};

// Whether the kernel itself refuses to move the pages for such ends: where it does, whatever reaches the
// destination came through the reads and writes.
void expectKernelPath(const Case& c, const QString& folder)
{
    Copy probe(c.ends, folder, folder + QStringLiteral("/probe"), QByteArray("x"));
    const ssize_t moved = ::sendfile(probe.out.get(), probe.in.get(), nullptr, 1);
    if (c.kernelMovesPages)
        EXPECT_EQ(moved, 1) << c.name;
    else
        EXPECT_TRUE(moved < 0 && errno == EINVAL) << c.name << ": the kernel copied these ends itself";
}

TEST(FdIoCopy, EveryWayGivesTheSourceBytesInOrder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray bytes = content();
    for (const Case& c : cases) {
        expectKernelPath(c, dir.path());
        const QString target = dir.path() + QStringLiteral("/copy");
        {
            Copy copy(c.ends, dir.path(), target, bytes);
            EXPECT_EQ(FdIo::copyAll(copy.in.get(), copy.out.get()), 0) << c.name;
        }
        EXPECT_TRUE(readAll(target) == bytes) << c.name << ": " << lengthOf(target) << " bytes";
    }
}

TEST(FdIoCopy, ADiskThatFillsPartWayIsReportedEveryWay)
{
    // A tmpfs counts its room to the page, so the same write is cut short on every run.
    QString whyNot;
    auto disk = test::TmpfsMount::create(&whyNot);
    if (!disk)
        GTEST_SKIP() << whyNot.toStdString();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    UniqueFd filler(::open(QFile::encodeName(disk->mountPoint() + QStringLiteral("/filler")).constData(),
                           O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(filler);
    const QByteArray block(1 << 16, 'f');
    while (FdIo::writeAll(filler.get(), block.constData(), size_t(block.size())) == 0) {
    }
    struct stat full {};
    ASSERT_EQ(::fstat(filler.get(), &full), 0);
    off_t fillerLength = full.st_size;
    const QByteArray bytes = content();
    const qint64 room = 3 << 19;  // one piece and a half of the copy's 2.5 MiB
    for (const Case& c : cases) {
        // Each case gets its own room; what the one before wrote stays and fills its own.
        fillerLength -= room;
        ASSERT_EQ(::ftruncate(filler.get(), fillerLength), 0);
        const QString target = disk->mountPoint() + QStringLiteral("/copy-") + QString::number(int(c.ends));
        {
            Copy copy(c.ends, dir.path(), target, bytes);
            EXPECT_EQ(FdIo::copyAll(copy.in.get(), copy.out.get()), ENOSPC) << c.name;
        }
        EXPECT_EQ(lengthOf(target), room) << c.name;
        EXPECT_TRUE(readAll(target) == bytes.left(room)) << c.name;
    }
}

}  // namespace
}  // namespace tarnwick

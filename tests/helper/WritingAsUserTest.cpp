#include "LoopFixtures.h"
#include "support/FileFixtures.h"

#include "helper/WritingAsUser.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <utility>

using namespace tarnwick;
using namespace tarnwick::helper;
using namespace tarnwick::helper::test;

namespace {

constexpr qint64 MiB = 1024 * 1024;

// Writes `bytes` into a new file; the errno of the first write that failed, 0 when every one went.
int writeNew(const QString& path, qint64 bytes)
{
    const int fd = ::open(native(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    const QByteArray chunk(64 * 1024, 'w');
    int error = 0;
    for (qint64 done = 0; done < bytes && error == 0; done += chunk.size()) {
        if (::write(fd, chunk.constData(), size_t(chunk.size())) != chunk.size())
            error = errno != 0 ? errno : EIO;
    }
    ::close(fd);
    return error;
}

// The calling thread's fsuid, and whether CAP_SYS_RESOURCE is in its effective set.
std::pair<uid_t, bool> threadCredentials()
{
    QFile status(QStringLiteral("/proc/thread-self/status"));
    uid_t fsuid = uid_t(-1);
    bool resource = false;
    if (!status.open(QIODevice::ReadOnly))
        return {fsuid, resource};
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("Uid:"))
            fsuid = uid_t(line.mid(4).simplified().split(' ').value(3).toUInt());
        else if (line.startsWith("CapEff:"))
            resource = (line.mid(7).trimmed().toULongLong(nullptr, 16) >> CAP_SYS_RESOURCE) & 1;
    }
    return {fsuid, resource};
}

TEST(WritingAsUser, aThreadWritingForTheUserCannotTakeRootsReserveAndOnlyThatThreadChanges)
{
    SKIP_UNLESS_ROOT();
    OwnDisk disk(64 * MiB, 20);
    if (!disk.ok())
        GTEST_SKIP() << disk.whyNot().toStdString();
    const QString mount = disk.mountPoint();
    // The user's share taken, root's reserve left.
    {
        const int fd = ::open(native(mount + "/taken").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fallocate(fd, 0, 0, disk.userSpace()), 0);
        ::close(fd);
    }
    ASSERT_LT(disk.userSpace(), MiB);
    ASSERT_GT(disk.rootSpace(), 8 * MiB);
    // Root as the test runs it; CAP_SYS_RESOURCE may be missing already, as the helper's unit drops it.
    const auto root = threadCredentials();
    ASSERT_EQ(root.first, 0u);
    // Root as it is still writes there: what a copy running as root takes from the reserve.
    EXPECT_EQ(writeNew(mount + "/as-root", 2 * MiB), 0);
    ::unlink(native(mount + "/as-root").constData());
    ASSERT_TRUE(tarnwick::test::writeOutFileSystem(mount));

    // A thread that was there before: a new one would start with the credentials of its maker.
    std::promise<void> guarded;
    std::pair<uid_t, bool> otherCredentials;
    int otherWrite = -1;
    std::thread other([&, ready = guarded.get_future()]() mutable {
        ready.wait();
        otherCredentials = threadCredentials();
        otherWrite = writeNew(mount + "/other-thread", MiB);
    });
    {
        const WritingAsUser asUser(kUserId, kUserGroup);
        ASSERT_TRUE(asUser.ok());
        EXPECT_EQ(threadCredentials(), std::make_pair(kUserId, false));
        // The disk's own folder is root's: the file is made all the same, for the user, and then refused
        // the space.
        EXPECT_EQ(writeNew(mount + "/as-user", 2 * MiB), ENOSPC);
        const auto made = lstatPath(mount + "/as-user");
        ASSERT_TRUE(made);
        EXPECT_EQ(made->st_uid, kUserId);
        guarded.set_value();
        other.join();
        EXPECT_EQ(otherCredentials, root) << "another thread meanwhile is root as before";
        EXPECT_EQ(otherWrite, 0);
    }
    EXPECT_EQ(threadCredentials(), root) << "the thread is root again once done";
}

}  // namespace

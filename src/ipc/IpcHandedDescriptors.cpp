#include "ipc/IpcHandedDescriptors.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {
namespace {

// A close that waits (a lingering socket, a flush on a stalled FUSE mount) holds one thread; the others
// go on with the queue. Never destroyed: a thread may still wait in a close when the process exits.
constexpr std::size_t kCloserThreads = 4;

// Past this many descriptors waiting for their close, no more are taken in: half of what the process may
// hold, so the connections being served keep theirs.
std::size_t pendingLimit()
{
    struct rlimit r {};
    const rlim_t open = ::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY ? r.rlim_cur : 4096;
    return std::max<std::size_t>(2 * kIpcMaxHandedDescriptors, std::size_t(open / 2));
}

class Closer {
public:
    void close(int fd)
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(fd);
        ++pending_;
        // Each queued descriptor gets a thread of its own, up to the most there may be.
        if (queue_.size() > idle_ && threads_ < kCloserThreads) {
            try {
                std::thread(&Closer::run, this).detach();
                ++threads_;
            } catch (const std::system_error&) {
                // out of threads: it waits in the queue for a running one
            }
        }
        wake_.notify_one();
    }

    // Every closer thread there may be, now: started later, under a task limit, the first one could fail
    // and leave the queue with no thread to close it.
    void startAll()
    {
        std::lock_guard lock(mutex_);
        while (threads_ < kCloserThreads) {
            try {
                std::thread(&Closer::run, this).detach();
                ++threads_;
            } catch (const std::system_error&) {
                return;
            }
        }
    }

    // Room for the most descriptors one receive can bring, held until `release`: waits while other receives
    // hold the room, fails at once when waiting closes fill it.
    bool reserve(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            const std::size_t limit = pendingLimit();
            if (pending_ + kIpcMaxHandedDescriptors > limit)
                return false;
            if (pending_ + reserved_ + kIpcMaxHandedDescriptors <= limit) {
                reserved_ += kIpcMaxHandedDescriptors;
                return true;
            }
            if (roomFreed_.wait_until(lock, deadline) == std::cv_status::timeout)
                return false;
        }
    }

    void release()
    {
        {
            std::lock_guard lock(mutex_);
            reserved_ -= kIpcMaxHandedDescriptors;
        }
        roomFreed_.notify_all();
    }

    bool backedUp()
    {
        std::lock_guard lock(mutex_);
        return pending_ + kIpcMaxHandedDescriptors > pendingLimit();
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return !queue_.empty(); });
            --idle_;
            const int fd = queue_.front();
            queue_.pop_front();
            lock.unlock();
            ::close(fd);
            lock.lock();
            --pending_;
            roomFreed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable roomFreed_;
    std::deque<int> queue_;
    std::size_t pending_ = 0;   // queued or being closed
    std::size_t reserved_ = 0;  // held by receives under way
    std::size_t idle_ = 0;
    std::size_t threads_ = 0;
};

Closer& closer()
{
    static Closer* const instance = new Closer;
    return *instance;
}

}  // namespace

void closeHandedDescriptor(int fd)
{
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
        // An abortive close: what is still unsent is dropped, not waited for.
        const linger none{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &none, sizeof none);
    }
    closer().close(fd);
}

void startHandedDescriptorClosers()
{
    closer().startAll();
}

void closeHandedDescriptors(const msghdr& message)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&message), c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            closeHandedDescriptor(fd);
        }
    }
}

HandedRoom::HandedRoom(std::chrono::steady_clock::time_point deadline) : held_(closer().reserve(deadline)) {}

HandedRoom::~HandedRoom()
{
    if (held_)
        closer().release();
}

ssize_t receiveClosingHanded(int fd, void* data, std::size_t size, int flags)
{
    // The room is held only while a receive runs, never while one waits for bytes.
    if (!(flags & MSG_DONTWAIT)) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, -1) < 0)
            return -1;
    }
    const HandedRoom room(std::chrono::steady_clock::now() + kIpcHandedRoomWait);
    if (!room) {
        errno = EMFILE;
        return -1;
    }
    iovec io{data, size};
    alignas(cmsghdr) char control[kIpcHandedControlBytes];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, flags | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n > 0)
        closeHandedDescriptors(message);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !(flags & MSG_DONTWAIT))
        return receiveClosingHanded(fd, data, size, flags);  // taken by another reader meanwhile
    return n;
}

void closeConnectionSocket(int fd)
{
    if (fd < 0)
        return;
    // Shut down, the peer can add nothing more; what it left is bounded by its send buffer.
    ::shutdown(fd, SHUT_RDWR);
    char data[4096];
    for (;;) {
        const ssize_t n =
            closer().backedUp() ? (errno = EMFILE, -1) : receiveClosingHanded(fd, data, sizeof data, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EMFILE) {
            // Not drained: the kernel drops what the socket still carries as it goes, on a closer thread.
            closer().close(fd);
            return;
        }
        if (n <= 0)
            break;
    }
    ::close(fd);
}

}  // namespace tarnwick

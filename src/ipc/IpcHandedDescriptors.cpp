#include "ipc/IpcHandedDescriptors.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {
namespace {

class Closer {
public:
    ~Closer()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    void close(int fd)
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(fd);
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread(&Closer::run, this);
            } catch (const std::system_error&) {
                return;  // out of threads: it waits in the queue for the next try
            }
        }
        wake_.notify_one();
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            const int fd = queue_.front();
            queue_.pop_front();
            lock.unlock();
            ::close(fd);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<int> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

Closer& closer()
{
    static Closer instance;
    return instance;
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

ssize_t receiveClosingHanded(int fd, void* data, std::size_t size, int flags)
{
    iovec io{data, size};
    alignas(cmsghdr) char control[kIpcHandedControlBytes];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, flags | MSG_CMSG_CLOEXEC);
    if (n > 0)
        closeHandedDescriptors(message);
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
        const ssize_t n = receiveClosingHanded(fd, data, sizeof data, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
    }
    ::close(fd);
}

}  // namespace tarnwick

/*
 * Speaks the kernel's FUSE protocol by hand, so that a test can make a close() hang and let it go
 * again. The constructor mounts and starts a thread; there serve() reads one request at a time and
 * answer() replies from fixed data. A flush that is to wait is only noted by its id in `held_`,
 * and its reply is sent later by release(), from the caller's thread. `mutex_` guards `held_` and
 * `releasing_`, which both threads use.
 */
#pragma once
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <linux/fuse.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tarnwick::helper::test {

// A FUSE file system served by a thread of this process: one empty file, "held" (0444), at the folder `at`
// (made when missing) for the object's life. The flush of that file is left unanswered while `holds` says
// so of the asking thread, so that close() waits there, as on a mount whose daemon has stopped; every other
// request is answered at once. Needs root and /dev/fuse; `whyNot()` says why it could not be mounted.
class HeldFlushMount {
public:
    // `holds` runs on the server thread with `mutex_` locked: it must not call held() or
    // release(), which would deadlock, and while it runs no other request is answered.
    HeldFlushMount(const QString& at, std::function<bool(pid_t)> holds) : at_(at), holds_(std::move(holds))
    {
        QDir().mkpath(at_);
        fuse_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        if (fuse_ < 0 || wake_ < 0) {
            why_ = QStringLiteral("no /dev/fuse: ") + QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        server_ = std::thread([this] { serve(); });
        // `rootmode` is octal, 40000 being S_IFDIR. `allow_other` lets users other than the
        // mounting one in, and `default_permissions` has the kernel check the modes from attrOf()
        // itself.
        const QByteArray options =
            "fd=" + QByteArray::number(fuse_) + ",rootmode=40000,user_id=0,group_id=0,allow_other,default_permissions";
        if (::mount("tarnwick-held", QFile::encodeName(at_).constData(), "fuse", MS_NOSUID | MS_NODEV,
                    options.constData()) != 0) {
            why_ = QStringLiteral("cannot mount FUSE: ") + QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        mounted_ = true;
    }

    ~HeldFlushMount()
    {
        // First, while the descriptor is open and the mount is there: a thread stuck in close()
        // gets its answer, and flushes that come later are no longer held.
        release();
        if (mounted_)
            ::umount2(QFile::encodeName(at_).constData(), MNT_DETACH);
        // The thread may sit in poll() without a time limit, so the eventfd ends it. The
        // descriptors are closed only after the join; otherwise the thread could use a number
        // already given to another file.
        if (server_.joinable()) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t woken = ::write(wake_, &one, sizeof one);
            server_.join();
        }
        for (int fd : {fuse_, wake_})
            if (fd >= 0)
                ::close(fd);
        QDir().rmdir(at_);
    }

    HeldFlushMount(const HeldFlushMount&) = delete;
    HeldFlushMount& operator=(const HeldFlushMount&) = delete;

    // Empty when the mount succeeded.
    QString whyNot() const { return why_; }
    QString file() const { return at_ + QStringLiteral("/held"); }
    // Flushes waiting for an answer now.
    int held() const
    {
        std::lock_guard lock(mutex_);
        return int(held_.size());
    }
    // Answers every held flush and holds none from now on.
    void release()
    {
        std::lock_guard lock(mutex_);
        releasing_ = true;
        for (uint64_t unique : held_)
            reply(unique, 0, nullptr, 0);
        held_.clear();
    }

private:
    // Any node id but FUSE_ROOT_ID, which is 1, would do.
    static constexpr uint64_t kFile = 2;

    void reply(uint64_t unique, int error, const void* data, size_t size) const
    {
        // The kernel wants the total length and a negative errno: ENOENT without data gives length
        // 16 and error -2. Header and data go out in one writev() because each write to the device
        // is taken as one whole reply.
        fuse_out_header header{uint32_t(sizeof header + size), -error, unique};
        iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(data), size}};
        [[maybe_unused]] const ssize_t written = ::writev(fuse_, parts, size ? 2 : 1);
    }

    static fuse_attr attrOf(uint64_t node)
    {
        // What is not set stays zero: size 0 makes the file empty, and uid and gid 0 make root the
        // owner.
        fuse_attr attr{};
        attr.ino = node;
        attr.mode = node == kFile ? (S_IFREG | 0444) : (S_IFDIR | 0755);
        attr.nlink = node == kFile ? 1 : 2;
        attr.blksize = 4096;
        return attr;
    }

    void serve()
    {
        // The kernel refuses a read with a buffer below FUSE_MIN_READ_BUFFER.
        std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 17));
        for (;;) {
            pollfd fds[2] = {{fuse_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if (fds[1].revents)
                return;
            const ssize_t n = ::read(fuse_, buffer.data(), buffer.size());
            // ENOENT means that the request was aborted before it could be read; the next one is
            // waited for.
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT))
                continue;
            if (n < ssize_t(sizeof(fuse_in_header)))
                return;  // unmounted
            const auto* in = reinterpret_cast<const fuse_in_header*>(buffer.data());
            const char* body = buffer.data() + sizeof(fuse_in_header);
            answer(*in, body);
        }
    }

    void answer(const fuse_in_header& in, const char* body)
    {
        switch (in.opcode) {
        case FUSE_INIT: {
            const auto* init = reinterpret_cast<const fuse_init_in*>(body);
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = FUSE_KERNEL_MINOR_VERSION;
            out.max_readahead = init->max_readahead;
            out.max_write = 4096;
            out.time_gran = 1;
            return reply(in.unique, 0, &out, sizeof out);
        }
        case FUSE_GETATTR: {
            fuse_attr_out out{};
            out.attr = attrOf(in.nodeid);
            return reply(in.unique, 0, &out, sizeof out);
        }
        case FUSE_LOOKUP: {
            // The body of a lookup is the name, ended by a zero byte.
            if (in.nodeid != FUSE_ROOT_ID || std::strcmp(body, "held") != 0)
                return reply(in.unique, ENOENT, nullptr, 0);
            fuse_entry_out out{};
            out.nodeid = kFile;
            out.attr = attrOf(kFile);
            return reply(in.unique, 0, &out, sizeof out);
        }
        case FUSE_OPEN:
        case FUSE_OPENDIR: {
            fuse_open_out out{};
            out.fh = 1;
            return reply(in.unique, 0, &out, sizeof out);
        }
        // No bytes means end of file, and for the folder an empty listing: "held" is found by name
        // but never listed.
        case FUSE_READ:
        case FUSE_READDIR: return reply(in.unique, 0, nullptr, 0);
        case FUSE_FLUSH: {
            // The test of `releasing_` and the push share one lock with release(), so a flush is
            // either in the list that release() empties or sees the flag and is answered here.
            // None can slip between and wait for good.
            std::lock_guard lock(mutex_);
            if (!releasing_ && holds_(pid_t(in.pid))) {
                held_.push_back(in.unique);
                return;
            }
            return reply(in.unique, 0, nullptr, 0);
        }
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR: return reply(in.unique, 0, nullptr, 0);
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT: return;  // no answer is expected; an interrupted flush stays held
        default: return reply(in.unique, ENOSYS, nullptr, 0);
        }
    }

    QString at_;
    std::function<bool(pid_t)> holds_;
    QString why_;
    int fuse_ = -1;
    int wake_ = -1;
    bool mounted_ = false;
    // Started in the constructor's body and joined in the destructor's, so the members declared
    // below it exist as long as the thread runs.
    std::thread server_;
    mutable std::mutex mutex_;
    std::vector<uint64_t> held_;
    bool releasing_ = false;
};

}  // namespace tarnwick::helper::test

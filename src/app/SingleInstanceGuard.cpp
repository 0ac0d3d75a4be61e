/*
 * Keeps one copy running per runtime folder: a lock file decides which copy stays, and a local
 * socket lets later copies reach it. The lock comes first and the socket second, because the
 * lock's holder may clear away a leftover socket file. A copy that finds the lock taken sends its
 * message to the holder and reports the handover. Launch dates worked out from /proc order the two
 * copies, but the holder remains the one addressed. The listening object owns the lock, so the
 * lock is kept for as long as that object lives.
 */
#include "app/SingleInstanceGuard.h"

#include "platform/home/AppPaths.h"
#include "platform/fs/StoredFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::SingleInstanceGuard {
namespace {

const QString kLockName = QStringLiteral("instance.lock");
const QString kServerName = QStringLiteral("activate");

// Gives whole seconds since the epoch: in "btime 1700000000" the number starts after the six
// characters of the prefix. A btime line that does not parse is passed over.
std::optional<qint64> bootTimeSeconds(const QString& procRoot)
{
    const auto stat = StoredFile::read(procRoot + QStringLiteral("/stat"), 1 << 20);
    if (!stat)
        return std::nullopt;
    for (const QByteArray& line : stat->split('\n')) {
        if (!line.startsWith("btime "))
            continue;
        bool ok = false;
        const qint64 value = line.mid(6).trimmed().toLongLong(&ok);
        if (ok)
            return value;
    }
    return std::nullopt;
}

// Whether a process holds the lock file: a held QLockFile keeps an exclusive flock on it.
bool isHeld(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A file that does not exist is held by nobody. Other failures to open count as held, so the
    // caller does not remove a file it could not examine.
    if (fd < 0)
        return errno != ENOENT;
    // The non-blocking try fails at once while another open of the file has the lock. When it
    // succeeds, the probe itself owns the lock for a moment, and closing the descriptor gives it
    // back.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

std::unexpected<GuardError> refusal(GuardError::Code code, QString text)
{
    return std::unexpected(GuardError{code, std::move(text)});
}

}  // namespace

// A strict order: a candidate does not precede itself. Launched at 10:00 with pid 900 comes before
// 10:05 with pid 400; the pid counts when the dates are equal or both unknown.
bool precedes(const Candidate& a, const Candidate& b)
{
    if (a.launchDate && b.launchDate) {
        if (*a.launchDate != *b.launchDate)
            return *a.launchDate < *b.launchDate;
        return a.pid < b.pid;
    }
    if (a.launchDate)
        return true;
    if (b.launchDate)
        return false;
    return a.pid < b.pid;
}

std::optional<qsizetype> primaryIndex(const QList<Candidate>& candidates)
{
    if (candidates.isEmpty())
        return std::nullopt;
    // A later entry replaces the current one only when it strictly precedes it, so full ties keep
    // the lower index.
    qsizetype current = 0;
    for (qsizetype i = 1; i < candidates.size(); ++i)
        if (precedes(candidates[i], candidates[current]))
            current = i;
    return current;
}

std::optional<QDateTime> launchDate(qint32 pid, const QString& procRoot)
{
    if (pid <= 0)
        return std::nullopt;
    const auto stat = StoredFile::read(procRoot + u'/' + QString::number(pid) + QStringLiteral("/stat"), 4096);
    if (!stat)
        return std::nullopt;
    // The command name may hold spaces and parentheses; the fields resume after the last ")".
    const qsizetype close = stat->lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    // The first entry here is field 3, so field n sits at index n - 3 and the start time at index
    // 19. simplified() drops the leading space, which would otherwise add an empty entry and shift
    // the rest by one.
    const QList<QByteArray> fields = stat->mid(close + 1).simplified().split(' ');
    // After the name: state is field 3, start time field 22.
    if (fields.size() < 20)
        return std::nullopt;
    bool ok = false;
    const qint64 ticks = fields[19].toLongLong(&ok);
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    const std::optional<qint64> boot = bootTimeSeconds(procRoot);
    if (!ok || ticks < 0 || perSecond <= 0 || !boot)
        return std::nullopt;
    // Ticks count from boot. With a boot time of 1700000000 s, 12345 ticks at 100 per second are
    // 123450 ms, which gives 1700000123450 ms. Multiplying before dividing keeps the fraction of a
    // second.
    return QDateTime::fromMSecsSinceEpoch(*boot * 1000 + ticks * 1000 / perSecond, Qt::UTC);
}

std::expected<void, GuardError> checkPrivateFolder(const QString& path)
{
    using Code = GuardError::Code;
    struct stat st {};
    // lstat describes the path itself; stat would follow a link and hide it from the next test.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return refusal(Code::folderMissing, QStringLiteral("the runtime folder is missing: ") + path);
    if (S_ISLNK(st.st_mode))
        return refusal(Code::folderIsLink, QStringLiteral("the runtime folder is a link: ") + path);
    if (!S_ISDIR(st.st_mode))
        return refusal(Code::notAFolder, QStringLiteral("the runtime folder is not a folder: ") + path);
    if (st.st_uid != ::getuid())
        return refusal(Code::notOurs, QStringLiteral("the runtime folder is not ours: ") + path);
    // Reading by others is accepted: mode 0755 passes, while 0775 is refused for its group write
    // bit.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return refusal(Code::othersMayWrite, QStringLiteral("others may write in the runtime folder: ") + path);
    return {};
}

std::expected<QString, GuardError> runtimeFolder()
{
    const QString xdg = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
    QString base;
    // An empty or relative value leads to the temporary folder. An absolute one that fails the
    // check ends with that error instead of falling back: copies that settled on different folders
    // would take different locks and not notice each other.
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) {
        if (const auto checked = checkPrivateFolder(xdg); !checked)
            return std::unexpected(checked.error());
        base = xdg;
    } else {
        // No session runtime folder: a private one of ours below the temporary folder.
        const auto fallback = AppPaths::privateFolder(QDir::tempPath() + QStringLiteral("/tarnwick-runtime-") +
                                                      QString::number(::getuid()));
        if (!fallback)
            return refusal(GuardError::Code::folderNotMade, fallback.error());
        base = *fallback;
    }
    const auto folder = AppPaths::privateFolder(base + QStringLiteral("/Tarnwick"));
    if (!folder)
        return refusal(GuardError::Code::folderNotMade, folder.error());
    if (const auto checked = checkPrivateFolder(*folder); !checked)
        return std::unexpected(checked.error());
    return *folder;
}

Primary::Primary(std::unique_ptr<QLockFile> lock, QString folder, std::chrono::milliseconds readTimeout)
    : lock_(std::move(lock)), folder_(std::move(folder)), readTimeout_(readTimeout)
{
    // Limits the socket to the user's own access. The option takes effect when the socket is
    // created, so it has to be set before listen().
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    server_.setMaxPendingConnections(8);
    connect(&server_, &QLocalServer::newConnection, this, &Primary::accept);
}

Primary::~Primary()
{
    // Closed before the members are destroyed. They go in reverse order of declaration, so lock_
    // is released last, and no other copy can take the lock while this server still listens.
    server_.close();
}

QString Primary::serverPath() const
{
    return server_.fullServerName();
}

void Primary::accept()
{
    // Several clients may be waiting behind one signal, so the queue is drained. The buffer and
    // the flag are shared by the handlers of one connection.
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        auto decided = std::make_shared<bool>(false);
        QPointer<QLocalSocket> guard(socket);
        // The message counts once the client has finished or the time is up, and only when it is exact.
        auto decide = [this, socket, buffer, decided] {
            // abort() below can emit disconnected, which calls this again. The flag is set before
            // that, so a connection is decided once and asks for activation at most once.
            if (*decided)
                return;
            *decided = true;
            // Reading up to one byte past the limit makes an overlong message visible as 17 bytes.
            // The comparison covers the whole buffer: the 8 bytes of "activate" match, while 9
            // bytes with a newline at the end do not.
            buffer->append(socket->read(kMaxMessageBytes + 1 - buffer->size()));
            const bool exact = *buffer == kActivateMessage;
            socket->abort();
            socket->deleteLater();
            if (exact)
                emit activationRequested();
        };
        connect(socket, &QLocalSocket::readyRead, this, [socket, buffer, decided, decide] {
            if (*decided)
                return;
            buffer->append(socket->read(kMaxMessageBytes + 1 - buffer->size()));
            if (buffer->size() > kMaxMessageBytes) {
                *decided = true;
                socket->abort();
                socket->deleteLater();
            }
        });
        connect(socket, &QLocalSocket::disconnected, this, decide);
        // A client that stays connected is decided when the time is up. With the socket as
        // context, the call is dropped once the socket has been deleted.
        QTimer::singleShot(readTimeout_, socket, decide);
        // A client may have written and left before the handlers were connected. No disconnected
        // signal would follow, so what it sent is judged now.
        if (socket->state() != QLocalSocket::ConnectedState)
            decide();
    }
}

// The timeout applies to each wait separately, so a call can take up to three times as long. True
// means the bytes were written, not that the other copy came forward.
bool sendActivate(const QString& folder, std::chrono::milliseconds timeout)
{
    QLocalSocket socket;
    socket.connectToServer(folder + u'/' + kServerName);
    if (!socket.waitForConnected(int(timeout.count())))
        return false;
    socket.write(kActivateMessage);
    const bool written = socket.waitForBytesWritten(int(timeout.count()));
    // Closing marks the message as complete: the receiver decides on the disconnect instead of
    // waiting out its read timeout.
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(int(timeout.count()));
    return written;
}

std::expected<std::unique_ptr<Primary>, GuardError>
Primary::listen(std::unique_ptr<QLockFile> lock, const QString& folder, std::chrono::milliseconds readTimeout)
{
    // The caller must already hold the lock, since removing the socket file of a live server would
    // make it unreachable. If listening fails, the lock is released together with the discarded
    // object.
    const QString serverPath = folder + u'/' + kServerName;
    QLocalServer::removeServer(serverPath);  // a dead holder's socket file
    std::unique_ptr<Primary> primary(new Primary(std::move(lock), folder, readTimeout));
    if (!primary->server_.listen(serverPath))
        return refusal(GuardError::Code::cannotListen, QStringLiteral("cannot listen on ") + serverPath +
                                                           QStringLiteral(": ") + primary->server_.errorString());
    return primary;
}

// On return exactly one of the outcome's three members is set.
Outcome acquire(const QString& folder, std::chrono::milliseconds readTimeout, std::chrono::milliseconds sendTimeout)
{
    Outcome outcome;
    if (const auto checked = checkPrivateFolder(folder); !checked) {
        outcome.error = checked.error();
        return outcome;
    }
    const QString lockPath = folder + u'/' + kLockName;
    auto lock = std::make_unique<QLockFile>(lockPath);
    // Age never makes a lock stale; only a holder that no longer runs does.
    lock->setStaleLockTime(0);
    // Moves both the lock and the outcome away, so it can run once and its result must be returned
    // directly.
    const auto becomePrimary = [&] {
        auto primary = Primary::listen(std::move(lock), folder, readTimeout);
        if (primary)
            outcome.primary = std::move(*primary);
        else
            outcome.error = primary.error();
        return std::move(outcome);
    };
    if (lock->tryLock(0))
        return becomePrimary();
    // LockFailedError means another holder has the lock, the one case in which a handover makes
    // sense.
    if (lock->error() != QLockFile::LockFailedError) {
        outcome.error =
            GuardError{GuardError::Code::lockFailed, QStringLiteral("cannot take the instance lock in ") + folder};
        return outcome;
    }
    qint64 holderPid = 0;
    QString host, app;
    if (!lock->getLockInfo(&holderPid, &host, &app) || holderPid <= 0) {
        // A lock file cut short (a crash or a full disk while it was written) names no holder; with no
        // process holding it, it would otherwise keep every later copy from starting.
        if (!isHeld(lockPath) && QFile::remove(lockPath) && lock->tryLock(0))
            return becomePrimary();
        outcome.error = GuardError{GuardError::Code::lockUnreadable,
                                   QStringLiteral("the instance lock is held but unreadable in ") + folder};
        return outcome;
    }
    const qint32 self = qint32(QCoreApplication::applicationPid());
    const QList<Candidate> candidates{{qint32(holderPid), launchDate(qint32(holderPid))}, {self, launchDate(self)}};
    // The holder owns the lock and the socket, so it serves even when the order would name this copy
    // (a reused pid or a clock change); the order picks whom to activate.
    const qsizetype primary = primaryIndex(candidates).value_or(0);
    // Index 0 is the holder, index 1 this copy. If the holder is pid 4100 launched at 10:05 and
    // this copy is pid 4200 launched at 10:00, the order names index 1, and the choice goes back
    // to 4100.
    const Candidate& chosen = candidates[primary].pid == self ? candidates[0] : candidates[primary];
    // The message goes to the folder's socket whatever the pid, which is just reported. A failed
    // send still counts as a handover, with `delivered` false.
    outcome.handedOver = HandedOver{chosen.pid, sendActivate(folder, sendTimeout)};
    return outcome;
}

}  // namespace tarnwick::SingleInstanceGuard

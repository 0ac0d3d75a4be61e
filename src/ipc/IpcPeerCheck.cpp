/*
 * Decides whether the process at the other end of a Unix socket may be served, or, on the client's
 * side, whether the server can be believed. checkIpcPeer starts from the kernel's credentials,
 * ties the pid to a running executable, then reads the client's pin and passes it to
 * IpcPeerProcess::attach, which keeps the process held. The tests that need nothing from the
 * client come first, so a peer that fails them is refused without waiting for its pin. Each
 * failure returns a short text naming the test.
 */
#include "ipc/IpcPeerCheck.h"

#include "ipc/IpcPeerPin.h"
#include "ipc/IpcPeerProcess.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <climits>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {

std::optional<IpcPeer> ipcPeerCredentials(int fd)
{
    struct ucred cred {};
    socklen_t len = sizeof cred;
    // The kernel writes back the length it filled, so a different size means the structure can't
    // be relied on. A pid of 0 stands for no process visible from here, and the later /proc
    // lookups need a real one.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred || cred.pid <= 0)
        return std::nullopt;
    IpcPeer peer;
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    return peer;
}

std::optional<unsigned long long> processStartTime(pid_t pid, const QString& procRoot)
{
    QFile file(procRoot + QStringLiteral("/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray stat = file.read(4096);
    // The command name may contain spaces and ")", so count fields from the last ")".
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    // Skipping ")" and the space after it puts field 3 at index 0, so field n is at index n - 3:
    // field 22 is at 19, which takes at least 20 entries.
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // Field 3 (state) is the first after the name; the start time is field 22.
    if (fields.size() < 20)
        return std::nullopt;
    bool ok = false;
    const unsigned long long start = fields.at(19).toULongLong(&ok);
    return ok ? std::optional(start) : std::nullopt;
}

std::expected<IpcPeer, QString> checkIpcPeer(int fd, const IpcPeerRequirement& requirement,
                                             std::chrono::steady_clock::time_point pinDeadline, const QString& procRoot)
{
    const auto peer = ipcPeerCredentials(fd);
    if (!peer)
        return std::unexpected(QStringLiteral("no peer credentials"));
    if (peer->uid == 0 && !requirement.allowRoot)
        return std::unexpected(QStringLiteral("peer is root"));

    // The start time is read on both sides of the readlink and stat below. If the pid passed to
    // another process in between, the two values differ and what was read is refused.
    const auto startBefore = processStartTime(peer->pid, procRoot);
    const QByteArray exeLink = QFile::encodeName(procRoot + QStringLiteral("/%1/exe").arg(peer->pid));
    char target[PATH_MAX];
    const ssize_t n = ::readlink(exeLink.constData(), target, sizeof target - 1);
    // stat goes through the exe link to the file really being run, even when another file now has
    // its path.
    struct stat running {};
    const bool statted = ::stat(exeLink.constData(), &running) == 0;
    const auto startAfter = processStartTime(peer->pid, procRoot);
    if (n <= 0 || !statted)
        return std::unexpected(QStringLiteral("peer executable unreadable"));
    if (!startBefore || !startAfter || *startBefore != *startAfter)
        return std::unexpected(QStringLiteral("peer process changed"));

    const QByteArray required = QFile::encodeName(requirement.executablePath);
    if (QByteArray(target, n) != required)
        return std::unexpected(QStringLiteral("peer executable %1").arg(QFile::decodeName(QByteArray(target, n))));
    struct stat expected {};
    if (::stat(required.constData(), &expected) != 0 || !S_ISREG(expected.st_mode))
        return std::unexpected(QStringLiteral("required executable missing"));
    // Mode 0755 passes, as it shares no bit with 022; 0775 leaves 020 and is refused.
    if (expected.st_uid != 0 || (expected.st_mode & (S_IWGRP | S_IWOTH)))
        return std::unexpected(QStringLiteral("required executable not protected"));
    // Equal paths aren't enough: device and inode must match too, or the process may be running an
    // older file that once stood at this path.
    if (expected.st_dev != running.st_dev || expected.st_ino != running.st_ino)
        return std::unexpected(QStringLiteral("peer executable replaced"));
    // This may block until pinDeadline.
    auto pin = receiveIpcClientPin(fd, pinDeadline);
    if (!pin)
        return std::unexpected(pin.error());
    if (pin->pid() != peer->pid || pin->uid() != peer->uid)
        return std::unexpected(QStringLiteral("peer pin from another process"));
    IpcPeer accepted = *peer;
    accepted.startTime = *startBefore;
    accepted.process =
        IpcPeerProcess::attach(fd, accepted.pid, accepted.startTime, std::move(*pin), procRoot, requirement.pinMode);
    if (!accepted.process)
        return std::unexpected(QStringLiteral("peer process changed"));
    return accepted;
}

std::expected<void, QString> checkIpcServer(int fd, const QString& socketPath)
{
    const auto peer = ipcPeerCredentials(fd);
    if (!peer || peer->uid != 0)
        return std::unexpected(QStringLiteral("server is not root"));
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link to a root-owned socket fails S_ISSOCK.
    if (::lstat(QFile::encodeName(socketPath).constData(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != 0)
        return std::unexpected(QStringLiteral("socket not owned by root"));
    return {};
}

}  // namespace tarnwick

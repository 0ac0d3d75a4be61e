/*
 * Finds the processes of one user that have their working folder or an open file inside a given
 * folder, by reading the links under procRoot_. processesUsing resolves the folder, collects and
 * sorts the process numbers, then checks each process's cwd link and, only if that misses, its fd
 * links. A link that cannot be read counts as no match, so a process that ends midway does not
 * stop the scan.
 */
#include "platform/system/FolderUsers.h"

#include "platform/system/ProcStatus.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <climits>
#include <optional>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>

namespace tarnwick {
namespace {

std::optional<QByteArray> readLink(const QByteArray& path)
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(path.constData(), buffer, sizeof buffer);
    // readlink cuts a long target without an error, so a result that fills the buffer may be
    // incomplete and is refused.
    if (n <= 0 || size_t(n) >= sizeof buffer)
        return std::nullopt;
    QByteArray target(buffer, qsizetype(n));
    // A file removed while open is shown with this mark; it was inside the folder all the same.
    static const QByteArray deleted(" (deleted)");
    if (target.endsWith(deleted))
        target.chop(deleted.size());
    return target;
}

bool inside(const QByteArray& path, const QByteArray& folder)
{
    // The byte after the prefix must be a slash: for the folder /data/ab, /data/abc has 'c' at
    // position 8 and does not match.
    return path == folder || (path.startsWith(folder) && path.size() > folder.size() && path.at(folder.size()) == '/');
}

}  // namespace

ProcFolderUsers::ProcFolderUsers(QString procRoot, uid_t uid, pid_t self)
    : procRoot_(std::move(procRoot)), uid_(uid), self_(self)
{
}

QList<FolderUser> ProcFolderUsers::processesUsing(const QString& folder) const
{
    QList<FolderUser> users;
    char resolved[PATH_MAX];
    // The kernel's links name resolved paths, so the folder must be resolved too before the two
    // are compared as text. A missing folder gives an empty list.
    if (!::realpath(QFile::encodeName(folder).constData(), resolved))
        return users;
    const QByteArray root(resolved);
    const QByteArray proc = QFile::encodeName(procRoot_);
    DIR* dir = ::opendir(proc.constData());
    if (!dir)
        return users;
    QList<QByteArray> pids;
    while (const dirent* entry = ::readdir(dir))
        if (isNumberName(entry->d_name))
            pids.append(QByteArray(entry->d_name));
    ::closedir(dir);
    // Compared as numbers, 999 comes before 1000; as text it would come after.
    std::sort(pids.begin(), pids.end(),
              [](const QByteArray& a, const QByteArray& b) { return a.toLongLong() < b.toLongLong(); });

    for (const QByteArray& pid : pids) {
        if (pid.toLongLong() == self_)
            continue;
        const QByteArray base = proc + '/' + pid;
        if (processRealUid(base + "/status") != uid_)
            continue;
        bool using_ = false;
        if (const auto cwd = readLink(base + "/cwd"); cwd && inside(*cwd, root))
            using_ = true;
        // One match is enough, so the costlier walk over open files is skipped when the working
        // folder already matched.
        if (!using_) {
            if (DIR* fds = ::opendir((base + "/fd").constData())) {
                while (const dirent* entry = ::readdir(fds)) {
                    if (!isNumberName(entry->d_name))
                        continue;
                    const auto target = readLink(base + "/fd/" + entry->d_name);
                    if (target && inside(*target, root)) {
                        using_ = true;
                        break;
                    }
                }
                ::closedir(fds);
            }
        }
        if (!using_)
            continue;
        const auto exe = readLink(base + "/exe");
        FolderUser user;
        user.pid = pid.toLongLong();
        // /usr/bin/vim gives "vim"; when the exe link cannot be read, the process number stands in
        // as the name.
        user.name = exe ? QFile::decodeName(exe->mid(exe->lastIndexOf('/') + 1)) : QString::fromLatin1(pid);
        users.append(user);
    }
    return users;
}

const FolderUsers& FolderUsers::system()
{
    // Built on the first call, and only once even if several threads arrive together.
    static const ProcFolderUsers instance;
    return instance;
}

}  // namespace tarnwick

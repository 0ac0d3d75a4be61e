/*
 * Finds out whether folders in the home can be read by trying to read them. isGranted checks for
 * the sandbox marker first and returns true without touching the home when it is absent; otherwise
 * it settles which home to use and hands its sandbox targets to probe, which stops at the first
 * one that works. No result is kept, so each call tries again.
 */
#include "platform/fs/FullDiskAccess.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/home/AppPaths.h"
#include "platform/fs/FolderFd.h"

namespace tarnwick::FullDiskAccess {

namespace {

bool canReadFile(const QString& path)
{
    // O_NOCTTY keeps a terminal found at this path from becoming the controlling terminal of the
    // process.
    UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.isOpen())
        return false;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    char byte = 0;
    ssize_t got = 0;
    do {
        got = ::read(fd.get(), &byte, 1);
    } while (got < 0 && errno == EINTR);
    // A result of 0 is the end of an empty file, and still proves that reading was allowed.
    return got >= 0;
}

bool canListFolder(const QString& path)
{
    UniqueFd fd(FolderFd::openFolder(QFile::encodeName(path), true));
    if (!fd.isOpen())
        return false;
    bool broke = false;
    return FolderFd::readEntries(fd.get(), &broke).has_value() && !broke;
}

}  // namespace

Targets protectedHomeTargets(const QString& home)
{
    return {home + QStringLiteral("/Library/Application Support/com.apple.TCC/TCC.db"),
            {home + QStringLiteral("/Library/Safari"), home + QStringLiteral("/Library/Mail"),
             home + QStringLiteral("/Library/Messages")}};
}

Targets sandboxHomeTargets(const QString& home)
{
    // With the file left empty, probe goes straight to the folders.
    return {
        QString(),
        {home + QStringLiteral("/.local/share"), home + QStringLiteral("/.cache"), home + QStringLiteral("/.config")}};
}

bool probe(const Targets& targets)
{
    if (!targets.file.isEmpty() && canReadFile(targets.file))
        return true;
    for (const QString& folder : targets.folders) {
        if (canListFolder(folder))
            return true;
    }
    return false;
}

bool isGranted(const Environment& environment)
{
    if (::access(QFile::encodeName(environment.sandboxMarker).constData(), F_OK) != 0)
        return true;
    const QString home = environment.home.isEmpty() ? AppPaths::homeFolder() : environment.home;
    return probe(sandboxHomeTargets(home));
}

}  // namespace tarnwick::FullDiskAccess

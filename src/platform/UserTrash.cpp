#include "platform/FolderFd.h"
#include "platform/Trash.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace tarnwick::Trash {

bool ensureUserTrash(const QString& home)
{
    // The home may itself be reached through a link (a moved /home); nothing below it is.
    UniqueFd folder(FolderFd::openFolder(QFile::encodeName(home), true));
    if (!folder.isOpen())
        return false;
    const auto step = [](int parent, const char* name) {
        if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST)
            return UniqueFd();
        return UniqueFd(FolderFd::openFolderAt(parent, name));
    };
    for (const char* name : {".local", "share", "Trash"}) {
        folder = step(folder.get(), name);
        if (!folder.isOpen())
            return false;
    }
    return step(folder.get(), "files").isOpen() && step(folder.get(), "info").isOpen();
}

}  // namespace tarnwick::Trash

#pragma once
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <chrono>
#include <expected>

#include "platform/fs/UniqueFd.h"

namespace tarnwick::Trash {

// The folder of the user's own Trash, holding files/ and info/: $XDG_DATA_HOME/Trash when XDG_DATA_HOME is an
// absolute path and `home` is this process's own home, else <home>/.local/share/Trash, where trash-cli and
// the file managers look. The environment speaks only for the user whose home it names.
QString userTrashBase(const QString& home);
inline QString userTrashFolder(const QString& home)
{
    return userTrashBase(home) + QStringLiteral("/files");
}
inline QString userTrashInfoFolder(const QString& home)
{
    return userTrashBase(home) + QStringLiteral("/info");
}

// The Trash below the home whatever the environment says: a privileged process acting for a user knows
// only the user's home.
inline QString homeTrashFolder(const QString& home)
{
    return home + QStringLiteral("/.local/share/Trash/files");
}

// Opens userTrashBase(home). The home may be reached through a link; a link further on is followed only
// when what it names lies inside the home (a dotfile manager's ~/.local). With `create`, missing folders
// are made 0700; without it a missing one gives ENOENT, and `deepest` (when given) the last folder reached,
// where the rest would be made. Other errors are the errno of the step that failed.
std::expected<UniqueFd, int> openUserTrash(const QString& home, bool create, UniqueFd* deepest = nullptr);

// Makes the user's own Trash with files/ and info/ where it is missing; false with the errno in `error`
// when some part is not a folder or cannot be made.
bool ensureUserTrash(const QString& home, int* error = nullptr);

// The same for the fixed chain of homeTrashFolder(home), never following a link below the home.
bool ensureHomeTrash(const QString& home, int* error = nullptr);

// The top-directory Trashes of the user `uid` on the mount whose root is `topdir`, as their files/ folders:
// $topdir/.Trash/$uid where .Trash is a real folder with the sticky bit, then $topdir/.Trash-$uid. Each only
// where it and its files/ are real folders, no links, owned by the user.
QStringList topdirTrashFolders(const QString& topdir, uid_t uid);

// Removes the records in the info/ beside the Trash folder `files` whose item is gone from files/, as the
// freedesktop rules have it, once they are older than `settled` (a trasher writes the record just before it
// moves the item in); a record of this program's killed movers goes at once. Only regular files of this
// process's user named "<name>.trashinfo" go. Returns how many.
int removeOrphanRecords(const QString& files, std::chrono::seconds settled = std::chrono::seconds(60));

// The line every record this program's movers write carries: the mover holds the record locked until its item
// is in, so one of these found unlocked without its item was left by a mover that was killed.
inline constexpr char moverRecordLine[] = "X-Tarnwick-Locked=1";
// Removes those records, whatever their age, from the Trash whose files/ and info/ are open; others stay.
// Only the first call for each Trash in a process looks: a killed mover leaves them in an earlier run.
int removeKilledMoversRecords(int filesFd, int infoFd);

}  // namespace tarnwick::Trash

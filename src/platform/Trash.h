#pragma once
#include <QString>

namespace tarnwick::Trash {

// The user's Trash folder: the freedesktop home Trash below the given home folder. Fixed relative to the
// home, since a privileged process acting for the user cannot know the user's XDG_DATA_HOME.
inline QString userTrashFolder(const QString& home) { return home + QStringLiteral("/.local/share/Trash/files"); }

// The record folder that sits beside userTrashFolder(home).
inline QString userTrashInfoFolder(const QString& home) { return home + QStringLiteral("/.local/share/Trash/info"); }

// Makes the user's own Trash chain (~/.local/share/Trash with files/ and info/, new folders 0700) where it is
// missing, without following a link below the home. False when some part is not a folder or cannot be made.
bool ensureUserTrash(const QString& home);

}  // namespace tarnwick::Trash

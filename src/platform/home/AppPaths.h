#pragma once
#include <QString>
#include <QStringList>
#include <expected>
#include <optional>

namespace tarnwick::AppPaths {

// The user's home folder ($HOME, else the password database).
QString homeFolder();

// ~/.local/share/Tarnwick (honouring XDG_DATA_HOME), created 0700. When it cannot be used, a private
// fallback: $XDG_RUNTIME_DIR/Tarnwick, else a per-user 0700 folder in the temporary folder that is
// verified to be ours and not a link. When none can be used, `error` (when given) is why the preferred
// folder could not be: an errno.
std::expected<QString, QString> dataFolder(int* error = nullptr);

// The folders dataFolder() tries, in order.
QStringList dataFolderCandidates();

// The first of those that already exists as a real folder of ours; creates nothing (for readers
// that must leave no trace when there is nothing to read).
std::optional<QString> existingDataFolder();

// The preferred data folder without fallback (for messages and tests).
QString preferredDataFolder();

// Creates `path` (parents as needed) or verifies an existing one: a real folder, owned by us, mode 0700.
// On failure `error` (when given) is the errno of the step that failed: ENOTDIR for something else than a
// folder, EPERM for a folder of another user.
std::expected<QString, QString> privateFolder(const QString& path, int* error = nullptr);

// The per-user configuration folder (~/.config/Tarnwick, honouring XDG_CONFIG_HOME).
QString configFolder();

}  // namespace tarnwick::AppPaths

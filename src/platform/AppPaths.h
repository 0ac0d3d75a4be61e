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
// verified to be ours and not a link.
std::expected<QString, QString> dataFolder();

// The folders dataFolder() tries, in order.
QStringList dataFolderCandidates();

// The first of those that already exists as a real folder of ours; creates nothing (for readers
// that must leave no trace when there is nothing to read).
std::optional<QString> existingDataFolder();

// The preferred data folder without fallback (for messages and tests).
QString preferredDataFolder();

// Creates `path` (parents as needed) or verifies an existing one: a real folder, owned by us, mode 0700.
std::expected<QString, QString> privateFolder(const QString& path);

// The per-user configuration folder (~/.config/Tarnwick, honouring XDG_CONFIG_HOME).
QString configFolder();

}  // namespace tarnwick::AppPaths

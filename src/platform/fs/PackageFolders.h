#pragma once

#include <QString>

#include <string_view>

namespace tarnwick {

// Folders that listings treat as one opaque entry, like application bundles:
// the lower-cased extension of the name is one of the package extensions.
bool isPackageFolderName(const QString& name);
// The same on a name's raw bytes; one whose extension is plain ASCII needs no decoding.
bool isPackageFolderName(std::string_view name);

}  // namespace tarnwick

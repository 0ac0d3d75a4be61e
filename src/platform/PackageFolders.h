#pragma once

#include <QString>

namespace tarnwick {

// Folders that listings treat as one opaque entry, like application bundles:
// the lower-cased extension of the name is one of the package extensions.
bool isPackageFolderName(const QString& name);

}  // namespace tarnwick

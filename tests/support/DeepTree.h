#pragma once
#include <QString>

namespace tarnwick::test {

// Builds `levels` nested folders named `name` below `base` through descriptors, so the chain can be
// longer than PATH_MAX, and writes `leafContent` to a file "leaf" in the deepest one. False on failure.
bool makeDeepChain(const QString& base, int levels, const QString& name, const QByteArray& leafContent);

// Removes `path` and everything below it through descriptors (works beyond PATH_MAX). Missing is fine.
void removeTree(const QString& path);

}  // namespace tarnwick::test

#pragma once

#include <QList>
#include <QString>

#include <optional>

#include "scan/ScanEngine.h"

namespace tarnwick::SpecialScanSupport {

// lstat's directory flag (links are not followed); false when lstat fails.
bool isFolder(const QString& path);

// A match measured in full by the size accountant, exact to the byte.
ScanEngine::MatchedFile measuredMatch(const QString& path, bool isDirectory);
// The same, none when nothing in it but folders takes space (an empty folder, or one of empty folders).
std::optional<ScanEngine::MatchedFile> matchHoldingData(const QString& path, bool isDirectory);
// The same for many paths, their trees measured at once; in the order of `paths`, those left out dropped.
QList<ScanEngine::MatchedFile> matchesHoldingData(const QStringList& paths, bool isDirectory);

// Largest first; equal sizes keep their order.
void sortLargestFirst(QList<ScanEngine::MatchedFile>& matches);

// The folder's direct entries without hidden ones; an existing folder that
// cannot be listed marks the output incomplete.
QStringList listFolder(const ScanEngine& engine, const QString& folder, bool& incomplete);

}  // namespace tarnwick::SpecialScanSupport

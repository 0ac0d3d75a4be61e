/*
 * Answers questions about the lists and selections, computed afresh at each call and without
 * changing or announcing anything. Selections are sets of paths or names, matched against the
 * listed entries, so in the byte totals a selected path that is no longer listed adds nothing.
 */
#include "deepclean/DeepCleanState.h"

#include <algorithm>

namespace tarnwick {

QList<LargeFileScanner::Item> DeepCleanState::LargeFiles::selected() const
{
    QList<LargeFileScanner::Item> chosen;
    for (const auto& item : items) {
        if (selectedPaths.contains(item.path))
            chosen << item;
    }
    return chosen;
}

qint64 DeepCleanState::LargeFiles::selectedBytes() const
{
    qint64 total = 0;
    for (const auto& item : selected())
        total += item.sizeBytes;
    return total;
}

bool DeepCleanState::LargeFiles::allSelected() const
{
    // Comparing counts is enough only while the selected paths are all listed and no path is
    // listed twice. An empty list does not count as fully selected.
    return !items.isEmpty() && selectedPaths.size() == items.size();
}

QStringList DeepCleanState::Duplicates::extraCopyPaths() const
{
    QStringList paths;
    for (const auto& group : groups) {
        // Starts at 1 to leave out the first file: a group of 4 gives 3 paths, an empty group or
        // one of a single file gives none.
        for (qsizetype i = 1; i < group.files.size(); ++i)
            paths << group.files[i].path;
    }
    return paths;
}

QList<DuplicateScanner::FileItem> DeepCleanState::Duplicates::selectedFiles() const
{
    QList<DuplicateScanner::FileItem> chosen;
    for (const auto& group : groups) {
        for (const auto& file : group.files) {
            if (selectedPaths.contains(file.path))
                chosen << file;
        }
    }
    return chosen;
}

qint64 DeepCleanState::Duplicates::selectedBytes() const
{
    qint64 total = 0;
    for (const auto& file : selectedFiles()) {
        if (DuplicateScanner::freesSpace(file))
            total += file.sizeBytes;
    }
    return total;
}

qint64 DeepCleanState::Duplicates::totalWastedBytes() const
{
    qint64 total = 0;
    for (const auto& group : groups)
        total += DuplicateScanner::wastedBytes(group);
    return total;
}

bool DeepCleanState::Snapshots::allSelected() const
{
    // Looks up each name, so leftover selected names do not matter. all_of is true for an empty
    // list, hence the first test.
    return !list.isEmpty() &&
           std::all_of(list.begin(), list.end(), [&](const auto& s) { return selectedNames.contains(s.name); });
}

}  // namespace tarnwick

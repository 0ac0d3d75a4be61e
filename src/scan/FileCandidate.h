#pragma once

#include <QString>
#include <QUrl>

#include <optional>

#include "scan/SizeAccountant.h"

namespace tarnwick {

// The facts of one listed file that filters test.
struct FileCandidate {
    QUrl url;
    QString name;  // last path component
    QString path;
    qint64 sizeKB = 0;        // allocated KiB, rounded down; 0 when not measured
    qint64 logicalKB = 0;     // logical KiB, rounded down; 0 when not measured
    qint64 keptBytes = 0;     // of the allocated bytes, files a name outside it keeps; 0 when not measured
    QList<SizeAccountant::SharedFile> sharedFiles;  // those files, when few enough to list
    qint64 subfileCount = 0;  // direct entries of a folder; 0 for files and when not measured
    qint64 fileAgeDays = 0;   // whole days since the last content change, never negative
    bool isDirectory = false;
    std::optional<QString> bundleId;     // of an application bundle
    std::optional<QString> languageKey;  // of a localisation folder

    bool operator==(const FileCandidate&) const = default;
};

}  // namespace tarnwick

#pragma once
#include "deepclean/LargeFileScanner.h"

#include <QDateTime>
#include <QString>

#include <expected>
#include <functional>
#include <map>

namespace tarnwick {

class CancellationFlag;
class Recycler;

// Copies files to a folder on another disk, verifies every copy by its content read back from the
// disk, and only then moves the source to the Trash.
namespace TransferService {

inline const QString backupFolderName = QStringLiteral("Tarnwick 迁移备份");

struct TransferError {
    enum class Kind { insufficientSpace, copyFailed, verificationFailed, trashFailed, destinationUnavailable };
    Kind kind = Kind::copyFailed;
    QString detail;
    qint64 needed = 0;
    qint64 available = 0;
    bool systemText = false;  // a read error passed through: `detail` is the whole text
    // The localised text, filled like the other deep-clean messages.
    QString description() const;
};

struct Outcome {
    std::map<QString, QString> moved;     // source path to the verified copy's path
    std::map<QString, QString> failures;  // source path to its failure text
    // Source path to what is to be known of its copy: an earlier copy at its name that differs from it.
    std::map<QString, QString> notes;
    // Source path to the name its copy got where the disk refused the file's own name (or a folder's on the way).
    std::map<QString, QString> renamed;
    // What the destination disk could not keep of the copies (their permissions, their times), said once.
    QString diskNote;
    qint64 movedBytes = 0;
    bool cancelled = false;
};

struct Options {
    Recycler* recycler = nullptr;      // required
    std::function<QDateTime()> clock;  // empty: the current local time
    // Free bytes of the destination's volume; empty: the volume's own figure. None skips the check.
    std::function<std::optional<qint64>(const QString&)> availableBytes;
    // Test hooks, each empty by default.
    std::function<void()> afterSpaceCheck;
    std::function<void(int index)> beforeFile;
    // Once the copy is written, before the read-back; before its sync too, but on a FUSE disk, synced first.
    std::function<void(const QString& source, int copyFd)> afterCopy;
    std::function<void(const QString& source)> afterVerify;            // before the Trash
    // Before each call that changes the destination or the source ("mkdir", "create", "write", "sync",
    // "rename", "trash"), so a test can stop the process at any of them.
    std::function<void(const char* call)> beforeStep;
};

using Progress = std::function<void(const QString& label, double fraction)>;

// Moves each file to "<backup folder>/<date>/<its path below home>" on `destination`, one outcome per file.
// Fails them all when the destination is gone or lacks room for them plus 2 %; cancelling starts no more.
Outcome transfer(const QList<LargeFileScanner::Item>& files, const QString& destination, const QString& home,
                 const CancellationFlag& cancellation, const Progress& progress, const Options& options);

// SHA-256 of the file's content, 64 lowercase hexadecimal digits.
std::expected<QString, QString> fileHash(const QString& path);

}  // namespace TransferService

}  // namespace tarnwick

#pragma once
#include <QByteArray>
#include <QString>
#include <expected>
#include <functional>

namespace tarnwick::AtomicWriter {

// Replaces `path` with `data` so that a reader sees either the old or the new content, never a mix:
// a 0600 temp file is created exclusively beside it, written, synced, renamed over the target, and
// the folder is synced. The file carries 0600 from its creation, so no mode change follows the rename.
// `cached` leaves the syncs out: a reader still sees the old or the new content whole, but a crash may cost
// the new one (or leave the file empty). For a file whose loss only costs a shortcut, where a sync is dear
// (a FUSE driver flushes its whole device for each).
enum class Durability { synced, cached };
std::expected<void, QString> write(const QString& path, const QByteArray& data,
                                   Durability durability = Durability::synced);

// Why a write failed: the step ("create", "write" or "rename") and the errno, for callers that show the
// reason in the user's language.
struct Failure {
    const char* step = "create";
    int error = 0;
    QString text() const;  // "<step>: <system text>", what `write` reports
};
// `write` with the failed step and errno kept apart instead of joined in a text.
std::expected<void, Failure> writeReporting(const QString& path, const QByteArray& data,
                                            Durability durability = Durability::synced);

// Test hook, empty by default and set before any write: called at each step of a write ("created",
// "written", "renamed"), so that a test can end the process at that moment.
inline std::function<void(const char* step)> stepHook;

}  // namespace tarnwick::AtomicWriter

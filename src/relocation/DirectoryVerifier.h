#pragma once
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace tarnwick::DirectoryVerifier {

// Returns true once the work is to stop; called from the verifying threads (several at once while the
// contents are hashed) while another may cancel.
using CancellationTest = std::function<bool()>;
// (entries seen so far, regular-file bytes seen so far) of the tree being listed.
using Progress = std::function<void(std::int64_t entries, std::int64_t bytes)>;

// Proves `destination` a faithful copy of `source`: the same entries with the same kinds, sizes, link texts
// and, for regular files, the same SHA-256 of the whole content. Nothing means equal; otherwise the text
// names the first difference met. Destination files are dropped from the page cache before they are read,
// so a copy is judged by what the disk holds (the caller syncs the copy first).
std::optional<QString> verify(const QString& source, const QString& destination, const CancellationTest& isCancelled,
                              const Progress& progress);

}  // namespace tarnwick::DirectoryVerifier

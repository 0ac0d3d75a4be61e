#pragma once

#include <QByteArray>

#include <optional>
#include <sys/types.h>

namespace tarnwick {

// Whether a name in /proc is digits only: a process id, or a descriptor below /proc/<pid>/fd.
bool isNumberName(const char* name);

// The real uid from the "Uid:" line of a process's status file (/proc/<pid>/status); none when the file
// cannot be read or the line is missing or malformed.
std::optional<uid_t> processRealUid(const QByteArray& statusPath);

// How many threads this process has now; none when its status file cannot be read.
std::optional<int> threadsOfThisProcess();

}  // namespace tarnwick

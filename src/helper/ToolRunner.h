#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <expected>

namespace tarnwick::helper {

// One run of a tool at a fixed absolute path: argument vector, stdin from /dev/null, a fixed minimal
// environment, its own process group so a watchdog can stop it and anything it started.
struct ToolRun {
    QByteArray output;
    int status = 0;  // exit status, or the signal number when a signal ended it
};

enum class ToolStderr { Discard, IntoOutput };

// What is kept of a tool's output; the rest is read and dropped, so a tool that floods its pipe cannot
// fill the helper's memory.
inline constexpr qsizetype kMaxToolOutputBytes = 4 * 1024 * 1024;

// How long output is still read after the tool has exited, from anything it left holding the pipe.
inline constexpr std::chrono::milliseconds kToolOutputGrace{1000};

// Its success is its exit status. Fails with the errno of the launch. After `timeout` the watchdog sends SIGTERM to the
// tool's group.
std::expected<ToolRun, int> runTool(const QString& path, const QStringList& arguments, ToolStderr stderrMode,
                                    std::chrono::milliseconds timeout);

}  // namespace tarnwick::helper

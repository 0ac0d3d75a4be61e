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

// Fails with the errno of the launch. After `timeout` the watchdog sends SIGTERM to the tool's group.
std::expected<ToolRun, int> runTool(const QString& path, const QStringList& arguments, ToolStderr stderrMode,
                                    std::chrono::milliseconds timeout);

}  // namespace tarnwick::helper

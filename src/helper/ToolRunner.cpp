#include "helper/ToolRunner.h"

#include "platform/system/ChildProcess.h"

#include <csignal>

namespace tarnwick::helper {

std::expected<ToolRun, int> runTool(const QString& path, const QStringList& arguments, ToolStderr stderrMode,
                                    std::chrono::milliseconds timeout)
{
    ChildProcess::Options options;
    // A fixed minimal environment: nothing of the helper's own reaches the tool.
    options.environment = {QStringLiteral("PATH=/usr/bin:/bin:/usr/sbin:/sbin"), QStringLiteral("LC_ALL=C")};
    options.maxOutputBytes = kMaxToolOutputBytes;
    options.timeout = timeout;
    options.stderrMode =
        stderrMode == ToolStderr::IntoOutput ? ChildProcess::Stderr::IntoOutput : ChildProcess::Stderr::Discard;
    options.timeoutSignal = SIGTERM;
    options.outputGrace = kToolOutputGrace;
    auto run = ChildProcess::run(path, arguments, options);
    if (!run)
        return std::unexpected(run.error());
    ToolRun tool;
    tool.output = std::move(run->output);
    tool.status = run->signal != 0 ? run->signal : run->exitStatus;
    // A run the watchdog had to stop never counts as a success, even when something the tool left behind
    // held the pipe after the tool itself had ended well.
    if (run->timedOut && tool.status == 0)
        tool.status = SIGTERM;
    return tool;
}

}  // namespace tarnwick::helper

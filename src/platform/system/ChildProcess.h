#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <expected>

namespace tarnwick::ChildProcess {

enum class Stderr { Discard, IntoOutput };

// How a child runs: its environment, how much of its output is kept, and when it is stopped.
struct Options {
    QStringList environment;                     // "NAME=value" entries, the child's whole environment
    qsizetype maxOutputBytes = 4 * 1024 * 1024;  // kept of the output; the rest is read and dropped
    std::chrono::milliseconds timeout{15'000};
    Stderr stderrMode = Stderr::Discard;
    int timeoutSignal = 9;                        // sent to the process group when the time-out passes (SIGKILL)
    std::chrono::milliseconds outputGrace{1000};  // output still read after the child has exited
};

// How a child ended and what it wrote.
struct Run {
    QByteArray output;
    bool outputTruncated = false;
    bool timedOut = false;  // the time-out passed and the child's process group was signalled
    int exitStatus = -1;    // when it exited
    int signal = 0;         // when a signal ended it
};

// Runs the program at an absolute path with an argument vector, no shell, stdin from /dev/null, in a
// process group of its own so a time-out stops it and everything it started. Output is read while
// the child runs, so it never blocks on a full pipe; a descendant that keeps the pipe open after
// the child exits is read for `outputGrace` more, then the group is ended. Fails with the errno of the
// launch, or EAGAIN when no watchdog could be started to bound the run (the child is then stopped).
std::expected<Run, int> run(const QString& program, const QStringList& arguments, const Options& options = {});

}  // namespace tarnwick::ChildProcess

#pragma once
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFuture>

#include <optional>

namespace tarnwick::test {

// Waits for a future while this thread keeps delivering events (the work posts back to it); false when
// `timeoutMs` passed first.
template <typename T>
bool awaitFinished(const QFuture<T>& future, int timeoutMs = 30000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!future.isFinished() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return future.isFinished();
}

// The future's result; none when it did not finish in time.
template <typename T>
std::optional<T> await(QFuture<T> future, int timeoutMs = 30000)
{
    if (!awaitFinished(future, timeoutMs))
        return std::nullopt;
    return future.result();
}

}  // namespace tarnwick::test

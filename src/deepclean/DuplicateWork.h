#pragma once
// The scan's threads: each with its own hashing state and buffers, the caller reporting progress while it waits.
#include "core/CancellationFlag.h"
#include "deepclean/ContentComparison.h"
#include "platform/data/Crypto.h"
#include "platform/fs/UniqueFd.h"
#include "platform/system/Workers.h"

#include <QByteArray>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <span>
#include <vector>

namespace tarnwick::DuplicateWork {

// Sets of equal files one thread reads and hashes together: three hash streams keep the processor's SHA
// unit busiest.
constexpr std::size_t setsAtOnce = 3;

struct HashWorker {
    Sha256 sha;
    QByteArray buffer;
    ContentComparison::PieceBuffer sideBySide[setsAtOnce];  // for the sets a thread may compare at once
    // The folder of the file opened last: its neighbours open from it, not through their whole path.
    UniqueFd folder;
    quint32 folderIndex = std::numeric_limits<quint32>::max();

    void forgetFolder()
    {
        folder.reset();
        folderIndex = std::numeric_limits<quint32>::max();
    }
};

// Runs `body(worker, progressed)` on `count` threads (at most one per worker), thread t with `workers[t]`: one
// scan's stages share its workers, so the pages of their buffers are faulted in once. On one thread the body
// runs on the calling thread and `progressed()` calls `report`; otherwise the calling thread calls `report`
// a few times a second while it waits, and `progressed` does nothing.
template <typename Body>
void runWorkers(std::span<HashWorker> workers, int count, const Body& body, const std::function<void()>& report)
{
    count = int(std::min<std::size_t>(std::size_t(std::max(count, 1)), workers.size()));
    if (count <= 1) {
        body(workers[0], report);
        return;
    }
    const std::function<void()> nothing = [] {};
    WorkGroup group;
    for (int t = 0; t < count; ++t)
        group.start([&, t] { body(workers[std::size_t(t)], nothing); });
    for (bool done = false; !done;) {
        done = group.waitFor(std::chrono::milliseconds(50));
        report();
    }
}

// Computes `work(i, worker)` for every index in `order` on as many of `workers` as there are indices, calling
// `onMade` with the number of results made as `runWorkers` reports; false when the flag stopped the work.
template <typename Work>
bool hashAll(const std::vector<quint32>& order, std::span<HashWorker> workers, const CancellationFlag& cancellation,
             const Work& work, const std::function<void(std::size_t)>& onMade)
{
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> made{0};
    const auto body = [&](HashWorker& worker, const std::function<void()>& progressed) {
        for (;;) {
            const std::size_t at = next.fetch_add(1, std::memory_order_relaxed);
            if (at >= order.size() || cancellation.isCancelled())
                break;
            if (work(order[at], worker)) {  // each result slot is written by one thread only
                made.fetch_add(1, std::memory_order_relaxed);
                progressed();
            }
        }
    };
    runWorkers(workers, int(std::min(workers.size(), order.size())), body,
               [&] { onMade(made.load(std::memory_order_relaxed)); });
    return !cancellation.isCancelled();
}

using Index = quint32;

// Sorts `indices` by `less` and calls `run` with each stretch of two or more equal ones.
template <typename Less, typename Run>
void forEqualRuns(std::vector<Index>& indices, const Less& less, const Run& run)
{
    std::stable_sort(indices.begin(), indices.end(), less);
    for (std::size_t start = 0; start < indices.size();) {
        std::size_t end = start + 1;
        while (end < indices.size() && !less(indices[start], indices[end]))
            ++end;
        if (end - start >= 2)
            run(std::span<Index>(indices.data() + start, end - start));
        start = end;
    }
}

}  // namespace tarnwick::DuplicateWork

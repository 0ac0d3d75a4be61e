#pragma once

#include <chrono>

// How many threads a walk of folders pays for: one per core while the folders come from the cache, more
// once the walk waits for the disk.
namespace tarnwick::WalkThreadLimits {

// Threads for a walk of cached folders: it only computes, so more than one per core would take turns.
int computing();
// Threads for a walk that waits for reads: twice as many keep more reads in flight.
int reading();
// Blocks the calling thread has read from the disk so far.
long blocksReadByThisThread();
// Whether a folder this thread listed in `took`, having read `blocksBefore` blocks before it began,
// waited for the disk.
bool waitedForDisk(std::chrono::steady_clock::duration took, long blocksBefore);

}  // namespace tarnwick::WalkThreadLimits

#pragma once

namespace tarnwick::ThreadPriority {

// Lowers the calling thread to background ("utility") priority: nice 10 for this thread only, so
// long file-system walks yield to the interface and other programs.
void lowerCurrentThreadToUtility();

// The calling thread's nice value (for checks).
int currentThreadNice();

}  // namespace tarnwick::ThreadPriority

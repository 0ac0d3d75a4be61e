#pragma once

namespace tarnwick::ThreadPriority {

// Lowers the calling thread to background ("utility") priority: nice 10 for this thread only, so
// long file-system walks yield to the interface and other programs.
void lowerCurrentThreadToUtility();

// The calling thread's nice value (for checks).
int currentThreadNice();

// The calling thread's nice value, 0 when it cannot be read.
int currentNice();
// Gives the calling thread the nice value `nice`, remembered per thread so that a thread already there
// costs nothing; lowering the value again may be refused, and then it stays.
void adoptNice(int nice);

}  // namespace tarnwick::ThreadPriority

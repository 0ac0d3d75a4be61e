#pragma once

namespace tarnwick::test {

// Called by the test mains before anything else: HOME of the whole process (and so its XDG data,
// configuration and cache folders) points into a fresh temporary folder, removed at exit, so that a test
// without a TempHome of its own still never writes into the real home; and every request for a host other
// than loopback fails at once, without a name being looked up.
void isolateTestProcess();

// The same for a child the test program starts as itself (see TestChild.h), which lives in its parent's home.
void isolateChildProcess();

// Called by the test mains after the tests: lets Qt's network threads end whole before the process
// exits, so their OpenSSL state is freed rather than cut off mid-exit (reported as a leak under load).
int finishTestProcess(int status);

}  // namespace tarnwick::test

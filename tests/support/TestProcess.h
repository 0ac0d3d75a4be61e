#pragma once

namespace tarnwick::test {

// Called by the test mains before anything else: HOME of the whole process (and so its XDG data,
// configuration and cache folders) points into a fresh temporary folder, removed at exit, so that a test
// without a TempHome of its own still never writes into the real home; and every request for a host other
// than loopback fails at once, without a name being looked up.
void isolateTestProcess();

}  // namespace tarnwick::test

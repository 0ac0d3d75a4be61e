#pragma once
#include <QByteArray>
#include <QList>

#include <vector>

namespace tarnwick::test {

// argv/envp kept alive for execve in a forked child. Take `get()` before the fork: it allocates.
struct ExecArgs {
    std::vector<QByteArray> storage;
    std::vector<char*> pointers;
    char** get();
};

// Writes `value` in decimal and a NUL at `out` (room for 21 bytes) with nothing but plain stores, so a
// forked child may call it before its exec.
void writeDecimal(char* out, long value);

// This process's environment for a child the test starts, then `extra`, which replaces a variable of the
// same name. HOME and the XDG folders are left out, so a child given a temporary HOME finds its folders there
// and never in the real home; LISTEN_ is left out, so only a child that is handed a socket sees one.
ExecArgs environmentWith(const QList<QByteArray>& extra);

}  // namespace tarnwick::test

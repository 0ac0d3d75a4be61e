#include "support/ChildEnvironment.h"

#include <unistd.h>

namespace tarnwick::test {

char** ExecArgs::get()
{
    pointers.clear();
    for (QByteArray& s : storage)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers.data();
}

ExecArgs environmentWith(const QList<QByteArray>& extra)
{
    ExecArgs env;
    for (char** e = environ; *e; ++e) {
        const QByteArray entry(*e);
        if (entry.startsWith("HOME=") || entry.startsWith("LISTEN_") || entry.startsWith("XDG_"))
            continue;
        env.storage.push_back(entry);
    }
    for (const QByteArray& e : extra)
        env.storage.push_back(e);
    return env;
}

}  // namespace tarnwick::test

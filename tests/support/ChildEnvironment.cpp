#include "support/ChildEnvironment.h"

#include <algorithm>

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

void writeDecimal(char* out, long value)
{
    char digits[20];
    int n = 0;
    unsigned long rest = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[n++] = char('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (value < 0)
        *out++ = '-';
    while (n > 0)
        *out++ = digits[--n];
    *out = '\0';
}

ExecArgs environmentWith(const QList<QByteArray>& extra)
{
    ExecArgs env;
    // A variable given in `extra` replaces this process's: a program reads the first of a name.
    const auto given = [&extra](const QByteArray& entry) {
        const QByteArray name = entry.left(entry.indexOf('=') + 1);
        return std::any_of(extra.begin(), extra.end(), [&name](const QByteArray& e) { return e.startsWith(name); });
    };
    for (char** e = environ; *e; ++e) {
        const QByteArray entry(*e);
        if (entry.startsWith("HOME=") || entry.startsWith("LISTEN_") || entry.startsWith("XDG_") || given(entry))
            continue;
        env.storage.push_back(entry);
    }
    for (const QByteArray& e : extra)
        env.storage.push_back(e);
    return env;
}

}  // namespace tarnwick::test

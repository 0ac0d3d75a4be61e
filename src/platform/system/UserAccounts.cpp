/*
 * Answers questions about login accounts from the password database, from logind and from the
 * UID_MIN line of a login.defs file. The functions share no state, and each turns a failed lookup
 * into a plain answer: no account, false, or 1000.
 */
#include "platform/system/UserAccounts.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <vector>

namespace tarnwick::UserAccounts {

std::optional<UserAccount> lookup(uid_t uid)
{
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size_t(hint > 0 ? hint : 16384));
    struct passwd entry {};
    struct passwd* found = nullptr;
    for (;;) {
        const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        // The entry's strings did not fit, so the buffer doubles and the call repeats: 16384 grows
        // in six steps to 1048576, where a further ERANGE ends in nullopt.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found)
            return std::nullopt;
        break;
    }
    // The entry's strings point into the buffer, so they are copied out before it goes.
    const QString home = QString::fromLocal8Bit(entry.pw_dir ? entry.pw_dir : "");
    if (home.isEmpty())
        return std::nullopt;
    return UserAccount{QString::fromLocal8Bit(entry.pw_name), entry.pw_uid, entry.pw_gid, home};
}

bool sessionTrackingAvailable()
{
    // logind runs only on a system that systemd booted, and keeps this folder while it runs.
    return sd_booted() > 0 && ::access("/run/systemd/seats/", F_OK) == 0;
}

bool hasActiveSession(uid_t uid)
{
    char* state = nullptr;
    if (sd_uid_get_state(uid, &state) < 0 || !state)
        return false;
    // Other states, such as "online" for a user with no session in the foreground, give false.
    const bool active = QByteArray(state) == "active";
    std::free(state);
    return active;
}

uid_t firstLoginUid(const QString& loginDefsPath)
{
    constexpr uid_t kDefault = 1000;
    // A regular file only, read without blocking and only so far: the file is small when it is sound.
    const int fd = ::open(QFile::encodeName(loginDefsPath).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return kDefault;
    QByteArray text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buffer[8192];
        while (text.size() < (1 << 20)) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            text.append(buffer, n);
        }
    }
    ::close(fd);

    std::optional<uid_t> found;
    for (const QByteArray& rawLine : text.split('\n')) {
        // Turns tabs and runs of blanks into one space, so a line with several tabs before 1000
        // becomes "UID_MIN 1000", and "1000" is left after the first eight characters. "#UID_MIN
        // 500" does not match.
        const QByteArray line = rawLine.simplified();
        if (!line.startsWith("UID_MIN "))
            continue;
        const QByteArray value = line.mid(8);
        const bool digits = !value.isEmpty() && value.size() <= 10 &&
                            std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
        const unsigned long long number = digits ? value.toULongLong() : 0;
        // Assigned anew for each matching line, so a bad last one drops an earlier good value and
        // 1000 is returned. Ten digits may still exceed 32 bits: 4294967296 is refused.
        found = digits && number <= 0xffffffffULL ? std::optional(uid_t(number)) : std::nullopt;
    }
    return found.value_or(kDefault);
}

}  // namespace tarnwick::UserAccounts

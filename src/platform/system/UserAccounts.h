#pragma once
#include <QString>

#include <optional>
#include <sys/types.h>

namespace tarnwick {

// One login account of the password database.
struct UserAccount {
    QString name;
    uid_t uid = 0;
    gid_t gid = 0;  // primary group
    QString home;
};

namespace UserAccounts {

// The password-database entry of a uid (getpwuid_r); nothing when there is none or it has no home.
std::optional<UserAccount> lookup(uid_t uid);

// Whether logind tracks sessions on this machine, and whether the uid has an active one there.
bool sessionTrackingAvailable();
bool hasActiveSession(uid_t uid);

// The first uid of login accounts: UID_MIN of a login.defs file (its last such line), 1000 when the file,
// the line or a plain decimal value is missing.
uid_t firstLoginUid(const QString& loginDefsPath = QStringLiteral("/etc/login.defs"));

}  // namespace UserAccounts
}  // namespace tarnwick

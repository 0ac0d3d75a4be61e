#pragma once
#include "helper/Authority.h"
#include "helper/allowlist/HelperPathAllowlist.h"
#include "platform/fs/MountInfo.h"
#include "platform/system/SysLog.h"
#include "platform/system/UserAccounts.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwick::helper {

// The user the helper acts for: the connecting peer's account (never root, never named by a request).
using ConsoleUser = UserAccount;

// Test hooks, each empty by default.
struct HelperHooks {
    // A folder's check before a move has looked at the entry `name` in `dirFd`; its folder is already listed.
    std::function<void(int dirFd, const QByteArray& name)> entryChecked;
    // A folder's copy to another file system has written the entry `name` of `dirFd`; more may follow.
    std::function<void(int dirFd, const QByteArray& name)> entryCopied;
    // An item has been renamed into the Trash under `name`, before it is given to the user.
    std::function<void(const QString& name)> landed;
    // A copy to another file system reached a step: "top made" once its top folder is in the Trash, "entry
    // copied" after each entry.
    std::function<void(const char* step)> copyStep;
};

// Everything the requests take from their surroundings. The daemon builds it with the values below;
// tests hand in fixture folders, a user of their own, a fake tool, a fake authority and a memory log.
struct HelperContext {
    std::function<std::optional<ConsoleUser>()> consoleUser;
    // Asked before any request that acts; polkit on the system bus unless a test says otherwise.
    std::shared_ptr<Authority> authority = systemAuthority();
    // Where the first uid of login accounts (UID_MIN) is read.
    QString loginDefsPath = QStringLiteral("/etc/login.defs");
    std::function<bool(const QString&)> isPathAllowed = isHelperPathAllowed;
    QString tmutilPath = QStringLiteral("/usr/bin/tmutil");
    QString snapperPath = QStringLiteral("/usr/bin/snapper");
    std::chrono::milliseconds snapshotListTimeout{15000};
    std::chrono::milliseconds snapshotDeleteTimeout{30000};
    std::shared_ptr<const MountInfo> mounts = MountInfo::system();
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
    Logger log;
    HelperHooks hooks{};
};

// The account of a connecting uid when the helper may act for it: not root, known to the password
// database with a home, and, where logind tracks sessions, with an active session.
std::optional<ConsoleUser> consoleUserForPeer(uid_t uid);

}  // namespace tarnwick::helper

#pragma once
#include "helper/Authority.h"
#include "helper/HelperContext.h"
#include "helper/allowlist/HelperPathAllowlist.h"
#include "helper/allowlist/TrashPayload.h"
#include "platform/system/SysLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <ostream>
#include <vector>

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace tarnwick::helper::test {

// Answers in place of polkit, and remembers whom it was asked about.
class FakeAuthority : public Authority {
public:
    std::atomic<bool> allow{true};
    // Stands for the time the user takes to answer a prompt; runs before the answer is given.
    std::function<void(const std::function<bool()>& stillWanted)> whileAsking;

    AuthorizationResult checkAuthorization(const AuthorizationSubject& subject, const QString& actionId,
                                           const std::function<bool()>& stillWanted) override
    {
        {
            std::lock_guard lock(mutex_);
            subjects_.push_back(subject);
            actions_.push_back(actionId);
        }
        if (whileAsking)
            whileAsking(stillWanted);
        return allow ? AuthorizationResult{true, {}}
                     : AuthorizationResult{false, QStringLiteral("refused by the test")};
    }
    std::vector<AuthorizationSubject> subjects() const
    {
        std::lock_guard lock(mutex_);
        return subjects_;
    }
    QStringList actions() const
    {
        std::lock_guard lock(mutex_);
        return actions_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<AuthorizationSubject> subjects_;
    QStringList actions_;
};

inline constexpr uid_t kUserId = 65534;
inline constexpr gid_t kUserGroup = 65534;

// A fixture root that stands in for "/": allowlisted locations are recreated below it, and the allowlist
// is asked about the path with the root taken off. The user's home lies below it too.
class HelperFixture {
public:
    HelperFixture() : root_(QFileInfo(dir_.path()).canonicalFilePath()), home_(root_ + QStringLiteral("/home/user"))
    {
        // A home as a desktop session leaves it: the data folders exist, the Trash not yet.
        QDir().mkpath(home_ + QStringLiteral("/.local/share"));
        for (const QString& p : {home_, home_ + QStringLiteral("/.local"), home_ + QStringLiteral("/.local/share")})
            ::chown(QFile::encodeName(p).constData(), kUserId, kUserGroup);
        QDir().mkpath(path("/Library/Caches"));
        QDir().mkpath(path("/var/log"));
    }

    QString root() const { return root_; }
    QString home() const { return home_; }
    QString path(const QString& systemPath) const { return root_ + systemPath; }
    QString trashFiles() const { return home_ + QStringLiteral("/.local/share/Trash/files"); }
    QString trashInfo() const { return home_ + QStringLiteral("/.local/share/Trash/info"); }
    std::shared_ptr<MemoryLogSink> sink() const { return sink_; }
    std::shared_ptr<FakeAuthority> authority() const { return authority_; }

    // The Trash chain below the home, made by the user beforehand.
    void makeUserTrash() const
    {
        QDir().mkpath(trashFiles());
        QDir().mkpath(trashInfo());
        for (const QString& p : {home_ + QStringLiteral("/.local"), home_ + QStringLiteral("/.local/share"),
                                 home_ + QStringLiteral("/.local/share/Trash"), trashFiles(), trashInfo()})
            ::chown(QFile::encodeName(p).constData(), kUserId, kUserGroup);
    }

    ConsoleUser user() const { return ConsoleUser{QStringLiteral("nobody"), kUserId, kUserGroup, home_}; }

    HelperContext context(std::optional<ConsoleUser> user = std::nullopt) const
    {
        HelperContext context;
        const ConsoleUser who = user.value_or(this->user());
        context.consoleUser = [who] { return std::optional(who); };
        const QString root = root_;
        context.isPathAllowed = [root](const QString& p) {
            return p.startsWith(root + u'/') && isHelperPathAllowed(p.mid(root.size()));
        };
        context.log = Logger(sink_, QStringLiteral("helper"));
        context.authority = authority_;
        // The machine's own snapshot tools are never run by these tests.
        context.tmutilPath = root + QStringLiteral("/usr/bin/tmutil");
        context.snapperPath = root + QStringLiteral("/usr/bin/snapper");
        return context;
    }

private:
    QTemporaryDir dir_;
    QString root_;
    QString home_;
    std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
    std::shared_ptr<FakeAuthority> authority_ = std::make_shared<FakeAuthority>();
};

inline bool writeFile(const QString& path, const QByteArray& content = "data")
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

inline std::optional<struct stat> lstatPath(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return st;
}

// The payload the scan would have written for the item as it is now.
inline QString payloadFor(const QString& path)
{
    const auto st = lstatPath(path);
    EXPECT_TRUE(st) << path.toStdString();
    return st ? formatTrashPayload(path, std::int64_t(st->st_dev), std::uint64_t(st->st_ino)) : QString();
}

#define SKIP_UNLESS_ROOT()                                                                                             \
    do {                                                                                                               \
        if (::geteuid() != 0)                                                                                          \
            GTEST_SKIP() << "needs root to hand files to another user";                                                \
    } while (0)

}  // namespace tarnwick::helper::test

#pragma once
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <expected>
#include <memory>
#include <sys/types.h>

namespace tarnwick::test {

// A process of another user that does nothing until it is ended with the object: a subject to ask
// polkit about.
class IdleUserProcess {
public:
    IdleUserProcess(uid_t uid, gid_t gid);
    ~IdleUserProcess();
    IdleUserProcess(const IdleUserProcess&) = delete;
    IdleUserProcess& operator=(const IdleUserProcess&) = delete;

    pid_t pid() const { return pid_; }
    unsigned long long startTime() const { return startTime_; }  // 0 when it did not start

private:
    pid_t pid_ = -1;
    unsigned long long startTime_ = 0;
};

// A real polkitd for tests, which run as root. When the machine's system bus answers with polkit, that
// one is used; otherwise a private system bus (dbus-daemon with a configuration of its own, on a socket in
// a temporary folder) and a polkitd on it are started, and ended with the fixture. The action's .policy is
// installed where polkitd reads actions when it is not there yet, and removed once the last fixture on the
// machine that needed it is gone. Rules are uniquely named files in /etc/polkit-1/rules.d; files left by a
// test process that died are removed by the next fixture.
class PolkitFixture {
public:
    // Fails with what went wrong; needs root, dbus-daemon and polkitd.
    static std::expected<std::unique_ptr<PolkitFixture>, QString> start(const QString& policyFile);
    ~PolkitFixture();
    PolkitFixture(const PolkitFixture&) = delete;
    PolkitFixture& operator=(const PolkitFixture&) = delete;

    // The bus polkitd answers on: for the helper under test, and as DBUS_SYSTEM_BUS_ADDRESS for polkit's
    // own tools (environment()).
    QString busAddress() const { return busAddress_; }
    QProcessEnvironment environment() const;
    bool privateBus() const { return bus_ != nullptr; }

    // A rule granting `actionId` to the user `userName` and nobody else. Both calls return once polkitd
    // acts on the change (checked with a process of that user), or fail after 10 s.
    class Grant {
    public:
        ~Grant();
        Grant(const Grant&) = delete;
        Grant& operator=(const Grant&) = delete;

    private:
        friend class PolkitFixture;
        Grant(const PolkitFixture& fixture, QString file, QString actionId, uid_t uid, gid_t gid);
        const PolkitFixture& fixture_;
        QString file_, actionId_;
        uid_t uid_;
        gid_t gid_;
    };
    std::expected<std::unique_ptr<Grant>, QString> grant(const QString& actionId, const QString& userName, uid_t uid,
                                                         gid_t gid) const;

    // polkit's answer for a process without any interaction (pkcheck): true only when authorised.
    bool isAuthorized(const QString& actionId, pid_t pid, unsigned long long startTime, uid_t uid) const;

private:
    PolkitFixture() = default;
    bool waitForAnswer(const QString& actionId, uid_t uid, gid_t gid, bool authorized) const;
    void stopProcesses();

    QString busAddress_;
    QString holderFile_;
    QString installedPolicy_;
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QProcess> bus_;
    std::unique_ptr<QProcess> polkitd_;
};

}  // namespace tarnwick::test

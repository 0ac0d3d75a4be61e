#pragma once
#include "support/PolkitFixture.h"
#include "support/SystemFolders.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace tarnwick::test {

// The real helper end to end, as a desktop would run it: a login account of its own with a fresh home, the
// helper's socket held by systemd-socket-activate (which starts the helper on the first connection), a real
// polkitd that grants the helper's action only when asked to, and programs run as that account. Needs root;
// everything it creates (account, files, processes, rules) goes with the object.
class HelperHarness {
public:
    // Why the harness cannot run here (not root, a tool missing), or none.
    static std::optional<QString> missingPrerequisite();

    // `helper` is the helper program to start; `policy` the action's .policy file. Sweeps the leftovers of
    // harnesses whose process was killed first.
    static std::expected<std::unique_ptr<HelperHarness>, QString> start(const QString& helper, const QString& policy);

    // What harnesses and tests killed mid-run left: their accounts and temporary folders (a "twk-" account
    // whose home's folder is gone, or is a harness's that no live harness holds), and, when no test holds
    // the shared system folders, the items named like the tests' there and the shared folders they leave
    // empty. Never what a live harness or test holds. Returns what it removed, one entry each.
    static QStringList sweepLeftovers();
    // The part in the shared system folders, with their lock held by the caller.
    static QStringList sweepSystemFolders(const SystemFolders& held);
    // The file in a harness's folder that the harness holds locked while it lives.
    static constexpr const char* kLiveLock = "harness.lock";
    // Marks `folder` as a live harness's until the descriptor returned is closed; -1 when it cannot. Taken
    // before the first account whose home lies in it is made, closed after the last is removed.
    static int holdLiveFolder(const QString& folder);
    // Removes a test account and its group; whether the account is gone.
    static bool removeAccount(const QString& name);
    ~HelperHarness();
    HelperHarness(const HelperHarness&) = delete;
    HelperHarness& operator=(const HelperHarness&) = delete;

    QString base() const { return base_; }  // a 0755 folder for the test's own files
    QString home() const { return home_; }  // the account's home: its own, 0700, empty
    QString userName() const { return userName_; }
    QString tag() const { return tag_; }  // random, unique to this harness
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    QString socketPath() const { return socketPath_; }
    // The environment of a program run as the account: its home, and a runtime folder of its own (0700), so
    // that Qt makes none in the shared temporary folder.
    QList<QByteArray> userEnvironment() const;

    // Another login account (named `prefix` and the tag) with `home` as its home, which is not made; removed
    // with the harness.
    struct Account {
        QString name;
        uid_t uid = 0;
        gid_t gid = 0;
    };
    std::expected<Account, QString> addAccount(const QString& prefix, const QString& home);

    // Grants the helper's action to the account, and to nobody else.
    std::expected<void, QString> grantUser(const QString& actionId);

    // Creates the listening socket (0666, in a root-owned folder); the helper starts on its first connection
    // once the activator runs.
    std::expected<void, QString> listen();
    std::expected<void, QString> startActivator();
    // Whether a connection waits on the listening socket, not yet taken by a helper, within `limit`.
    bool waitForQueuedClient(std::chrono::milliseconds limit) const;
    // Waits for the helper (and with it the activator) to end: its exit status, or -1 when it did not end.
    int waitForActivator(std::chrono::milliseconds limit);
    // The activator, which runs the helper in its own process once it starts it; -1 when none runs.
    pid_t activatorPid() const { return activator_; }

    struct Run {
        int status = -1;
        QString output;  // standard output, trimmed
    };
    // Runs `program` as the account with its home and collects what it prints until it ends or `limit` passed.
    Run runAsUser(const QByteArray& program, const QList<QByteArray>& arguments,
                  std::chrono::milliseconds limit = std::chrono::seconds(60));

    // A program running as the account, read line by line while it runs.
    class UserProcess {
    public:
        ~UserProcess();
        UserProcess(const UserProcess&) = delete;
        UserProcess& operator=(const UserProcess&) = delete;
        // The next line that starts with `prefix`, skipping others; none when the program ended or the time
        // ran out. Every line read is kept for output().
        std::optional<QString> waitForLine(const QString& prefix, std::chrono::milliseconds limit);
        // Reads to the end and waits for the program.
        Run finish(std::chrono::milliseconds limit);

    private:
        friend class HelperHarness;
        UserProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
        bool readSome(std::chrono::milliseconds limit);
        pid_t pid_;
        int fd_;
        QByteArray buffer_;
        QStringList lines_;
    };
    std::unique_ptr<UserProcess> startAsUser(const QByteArray& program, const QList<QByteArray>& arguments);

    // A root-owned log in /var/log, named after the tag, removed afterwards.
    QString makeRootLog(const QString& suffix);
    void removeLater(const QString& file) { createdFiles_ << file; }

private:
    HelperHarness() = default;
    pid_t spawnAsUser(const QByteArray& program, const QList<QByteArray>& arguments, int outputFd);
    QTemporaryDir dir_;
    int liveLock_ = -1;  // kLiveLock in dir_, locked until the accounts are gone
    QString tag_, base_, home_, userName_, socketPath_, helper_;
    std::unique_ptr<PolkitFixture> polkit_;
    std::unique_ptr<PolkitFixture::Grant> grant_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    int listenFd_ = -1;
    pid_t activator_ = -1;
    QStringList createdFiles_;
    QStringList accounts_;  // made by the harness, removed with it
};

}  // namespace tarnwick::test

#pragma once
#include <QDateTime>
#include <QList>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>

namespace tarnwick {

// One running copy of Tarnwick at a time: the first holds a lock in the runtime folder and listens for
// "activate"; a later copy asks it to come forward and quits.
namespace SingleInstanceGuard {

// A running copy of the program, with the launch date that orders the copies.
struct Candidate {
    qint32 pid = 0;
    std::optional<QDateTime> launchDate;
    bool operator==(const Candidate&) const = default;
};

// Whether `a` comes before `b` in the hand-over order: earlier launch first, a known date before an
// unknown one, then the lower process id.
bool precedes(const Candidate& a, const Candidate& b);
// The candidate that stays: the first that no later one precedes; none for an empty list.
std::optional<qsizetype> primaryIndex(const QList<Candidate>& candidates);

// Why the guard could not decide: the cause, and the words the program prints before it stops.
struct GuardError {
    enum class Code {
        folderMissing,   // the runtime folder does not exist
        folderIsLink,    // ... is a link
        notAFolder,      // ... is something else than a folder
        notOurs,         // ... belongs to another user
        othersMayWrite,  // ... is writable by group or others
        folderNotMade,   // no private runtime folder could be made
        cannotListen,    // the activation socket could not be opened
        lockFailed,      // the lock could not be taken, and no holder is the reason
        lockUnreadable,  // the lock is held but names no process
    };
    Code code = Code::lockFailed;
    QString text;
};

// The launch date of a process from /proc/<pid>/stat; none when it cannot be read.
std::optional<QDateTime> launchDate(qint32 pid, const QString& procRoot = QStringLiteral("/proc"));

// "<runtime>/Tarnwick": $XDG_RUNTIME_DIR when it is a real folder of ours that nobody else may write,
// else a private 0700 folder. The returned folder is created 0700 and verified the same way.
std::expected<QString, GuardError> runtimeFolder();
// Checks a folder used for the lock and socket: a real folder (no link), ours, not group/other-writable.
std::expected<void, GuardError> checkPrivateFolder(const QString& path);

inline constexpr char kActivateMessage[] = "activate";
inline constexpr qsizetype kMaxMessageBytes = 16;

// The first copy's end: holds the lock and answers "activate" by emitting `activationRequested`.
class Primary : public QObject {
    Q_OBJECT
public:
    ~Primary() override;
    // Listens in `folder` while holding `lock`.
    static std::expected<std::unique_ptr<Primary>, GuardError>
    listen(std::unique_ptr<QLockFile> lock, const QString& folder, std::chrono::milliseconds readTimeout);
    QString serverPath() const;

signals:
    void activationRequested();

private:
    Primary(std::unique_ptr<QLockFile> lock, QString folder, std::chrono::milliseconds readTimeout);
    void accept();

    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
    QString folder_;
    std::chrono::milliseconds readTimeout_;
};

// This copy asked the running one to come forward and ends.
struct HandedOver {
    qint32 primaryPid = 0;
    bool delivered = false;  // whether "activate" reached the running copy
};

// What acquire decided: this copy stays, it handed over, or neither, and why.
struct Outcome {
    std::unique_ptr<Primary> primary;  // set when this copy stays
    std::optional<HandedOver> handedOver;
    std::optional<GuardError> error;  // neither: why the guard could not decide
};

// Takes the lock in `folder` (a dead holder's is taken over, a live one's never) or hands over to its holder.
Outcome acquire(const QString& folder, std::chrono::milliseconds readTimeout = std::chrono::seconds(1),
                std::chrono::milliseconds sendTimeout = std::chrono::seconds(2));

// Sends "activate" to the server in `folder`; true when it was written.
bool sendActivate(const QString& folder, std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace SingleInstanceGuard
}  // namespace tarnwick

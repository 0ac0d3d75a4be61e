#pragma once

#include <QHashFunctions>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "platform/fs/FileIdentity.h"
#include "rules/CleanupRuleSet.h"
#include "rules/RuleAction.h"
#include "rules/RuleItem.h"
#include "rules/RulePath.h"
#include "scan/FileCandidate.h"
#include "scan/HomeDirectoryScope.h"
#include "scan/SizeAccountant.h"

namespace tarnwick {

class FilterEvaluator;
class ScanFacts;
class XdgBaseFolders;
struct ReconcileEntry;

// Durations of the watchdog run; the defaults are the production values.
struct ScanWatchdogSettings {
    int leaseLimit = 4;
    std::chrono::nanoseconds lease = std::chrono::seconds(90);
    std::chrono::nanoseconds pollInterval = std::chrono::milliseconds(200);
    std::chrono::nanoseconds quietPeriod = std::chrono::seconds(30);
};

// Turns rule actions into matched files. One engine per action in a run; the engine a run is
// called on only coordinates. An engine's state never changes after construction (apart from its
// evaluator's pattern cache, which has its own lock), so its operations may be called from any
// thread; the run operations block until they end and belong off the GUI thread.
class ScanEngine {
public:
    // One matched file or folder. Identity (lists, selections) is `path`; equality covers every field.
    struct MatchedFile {
        using FileIdentity = tarnwick::FileIdentity;

        QUrl url;
        QString path;                 // as the scanner produced it, not resolved through links
        qint64 sizeBytes = 0;         // allocated
        qint64 logicalBytes = 0;      // sum of file lengths
        qint64 reclaimableBytes = 0;  // what cleaning should free; 0 when protected or a repeat
        // Of the allocated bytes, files with a name outside the match: cleaning the match leaves their data.
        qint64 keptByOtherNamesBytes = 0;
        // Those files one by one, so that a selection can tell which it holds every name of; none when
        // there were too many to list (then the figure above stands alone).
        QList<SizeAccountant::SharedFile> sharedFiles;
        bool isDirectory = false;
        std::optional<FileIdentity> fileIdentity;  // lstat at match time; absent when lstat failed
        std::optional<QString> note;
        bool isProtected = false;

        bool operator==(const MatchedFile&) const = default;
    };

    // The outcome of one action. Identity is `id`.
    struct ActionResult {
        QString id;      // the action's id
        QString itemId;  // the owning item's id
        QList<MatchedFile> matches;
        bool isIncomplete = false;  // an existing location could not be listed, or no authorised home
        QStringList unreadFolders;  // folders it could not read or would not follow, as the user names them

        bool operator==(const ActionResult&) const = default;
    };

    // What one action scanner returns.
    struct ScannerOutput {
        QList<MatchedFile> matches;
        bool isIncomplete = false;
        QStringList unreadFolders;
    };

    using PlanEntry = std::pair<RuleItem, RuleAction>;
    using Plan = QList<PlanEntry>;
    // Receives the id of each finished action, on the thread that finished it.
    using ProgressCallback = std::function<void(const QString& actionId)>;

    struct WatchdogResult {
        QList<ActionResult> results;  // ascending by action id
        QStringList hungActionIDs;    // in plan order
    };

    using WatchdogSettings = ScanWatchdogSettings;

    // Where the engine's operation-log lines go (category, message). The default hands them to the
    // shared operation log on its own thread.
    using LogSink = std::function<void(const QString& category, const QString& message)>;
    // Replaces the sink (an empty one restores the default); returns the previous one.
    static LogSink setLogSink(LogSink sink);
    // Hands one line to the current sink.
    static void log(const QString& category, const QString& message);

    // `facts` says where machine facts come from (the running system when absent); every engine
    // of a run shares them.
    ScanEngine(CleanupRuleSet rules, HomeDirectoryScope home, std::stop_token stop = {},
               std::shared_ptr<ScanFacts> facts = {});
    ~ScanEngine();
    ScanEngine(const ScanEngine&) = delete;
    ScanEngine& operator=(const ScanEngine&) = delete;

    const CleanupRuleSet& rules() const { return *rules_; }
    const HomeDirectoryScope& home() const { return home_; }
    // The folder "~" stands for in this engine, with links on the way to it resolved once; absent
    // for an unauthorised scope.
    const std::optional<QString>& homeFolder() const { return homeFolder_; }
    FilterEvaluator& evaluator() const { return *evaluator_; }
    // Shared by every engine of the run this engine belongs to.
    ScanFacts& facts() const { return *facts_; }
    // True once the run that created this engine was asked to stop (recursive listings end early).
    bool isCancelled() const { return stop_.stop_requested(); }

    // ---- run operations ----

    // Every action at once, no gate, no deadline; results ascending by action id.
    QList<ActionResult> scanAll(const Plan& plan, ProgressCallback onActionFinished = {});
    // The same for a plan found a pair at a time: `plan` is called with a function that starts each pair
    // it is given at once, while the plan goes on; the results come once it has returned and all are done.
    using PlanSource = std::function<void(const std::function<void(PlanEntry)>& start)>;
    QList<ActionResult> scanAll(const PlanSource& plan, ProgressCallback onActionFinished = {});

    // Bounded concurrency under leases, ended by the deadline or the early stop. Actions still
    // running at the end keep running unobserved (they own their state) and are never cancelled.
    WatchdogResult scan(const Plan& plan, std::chrono::nanoseconds timeout, ProgressCallback onActionFinished = {},
                        WatchdogSettings settings = {});

    // Every action at once, each result turned into a dry-run report entry (in result order).
    QList<ReconcileEntry> reconcile(const Plan& plan);
    QList<ReconcileEntry> reconcile(const PlanSource& plan);

    // One action; never fails.
    ActionResult evaluate(const RuleItem& item, const RuleAction& action);

    // ---- action scanners ----

    // The scanner of the action's type.
    ScannerOutput scanAction(const RuleAction& action);
    // Actions described by their paths and filters alone (file, dir, appcache, archive).
    ScannerOutput scanPaths(const RuleAction& action);

    // ---- cross-action de-duplication ----

    // Every file claimed once across a finished scan: the most specific action keeps it, broad
    // folders give way to claims inside them, and hard links count their bytes once. Results keep
    // their input order; emptied complete results are left out.
    static QList<ActionResult> deduplicate(const QList<ActionResult>& results, const Plan& pairs);

    // ---- resolution and listing ----

    // Existing locations of one rule path (absolute paths, without a trailing "/"). A "~" path through an
    // XDG base folder that is a link not followed resolves to nothing; `unfollowed` then gets that folder.
    QStringList resolve(const RulePath& path) const { return resolve(path, nullptr); }
    QStringList resolve(const RulePath& path, QStringList* unfollowed) const;
    // The XDG base folders of this engine's home that are links, as resolved once for its run.
    const XdgBaseFolders& xdgBases() const { return *xdgBases_; }
    // `path` below the home in the form the user reads it ("~/..."); other paths as they are.
    QString displayPath(const QString& path) const;
    // "<cache>/<subpath>" then "<tmp>/<subpath>", those that exist. Scopes "C", "T", "both".
    QStringList systemTempDirectories(const QString& scope, const QString& subpath) const;
    // The user's Trash folders on the mounts of the engine's facts.
    QStringList mountedVolumeTrashDirectories() const;
    // level 0: the path itself; > 0: its direct entries; < 0: everything below, depth first.
    // Links are listed, never followed; packages are not entered; hidden names only when asked.
    // `onUnreadable` is called when an existing location (or an entry of a walk) cannot be read.
    QStringList enumerate(const QString& path, qint64 level, bool includeHidden,
                          const std::function<void()>& onUnreadable = {}) const;

    // The facts filters test; none inside an IDE cache or when the entry cannot be read.
    std::optional<FileCandidate> makeCandidate(const QString& path, bool measuringSizes) const
    {
        return makeCandidate(path, measuringSizes, nullptr);
    }
    // The same; a measured folder that could not be read whole names the folder in `unreadable`.
    std::optional<FileCandidate> makeCandidate(const QString& path, bool measuringSizes, QString* unreadable) const;

private:
    std::shared_ptr<const CleanupRuleSet> rules_;
    HomeDirectoryScope home_;
    std::optional<QString> homeFolder_;
    std::unique_ptr<FilterEvaluator> evaluator_;
    std::stop_token stop_;
    std::shared_ptr<ScanFacts> facts_;
    std::shared_ptr<const XdgBaseFolders> xdgBases_;

    ScanEngine(std::shared_ptr<const CleanupRuleSet> rules, HomeDirectoryScope home, std::stop_token stop,
               std::shared_ptr<ScanFacts> facts);
    void noteUnread(MatchedFile& match, const QString& folder, ScannerOutput& output) const;
};

inline size_t qHash(const ScanEngine::MatchedFile::FileIdentity& identity, size_t seed = 0) noexcept
{
    return qHashMulti(seed, identity.device, identity.inode);
}

inline size_t qHash(const ScanEngine::MatchedFile& file, size_t seed = 0) noexcept
{
    return qHashMulti(seed, file.url, file.path, file.sizeBytes, file.logicalBytes, file.reclaimableBytes,
                      file.isDirectory, file.fileIdentity.has_value(),
                      file.fileIdentity ? qHash(*file.fileIdentity) : size_t(0), file.note.has_value(),
                      file.note.value_or(QString()), file.isProtected);
}

}  // namespace tarnwick

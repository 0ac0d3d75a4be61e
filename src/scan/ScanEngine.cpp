#include "scan/ScanEngine.h"

#include "platform/data/Regex.h"
#include "scan/FilterEvaluator.h"
#include "core/LanguageStore.h"
#include "platform/data/Format.h"
#include "core/OperationLog.h"
#include "scan/IosBackupScanner.h"
#include "scan/LanguageScanner.h"
#include "scan/LaunchItemScanner.h"
#include "scan/OtherCachesScanner.h"
#include "scan/ResidueScanner.h"
#include "scan/ScanFacts.h"
#include "scan/ScanPaths.h"
#include "scan/ScanRun.h"
#include "scan/SizeAccountant.h"
#include "scan/XdgBaseFolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <sys/stat.h>

#include <mutex>

namespace tarnwick {

namespace {

std::mutex& logSinkLock()
{
    static std::mutex lock;
    return lock;
}

ScanEngine::LogSink& logSinkSlot()
{
    static ScanEngine::LogSink sink;
    return sink;
}

}  // namespace

ScanEngine::LogSink ScanEngine::setLogSink(LogSink sink)
{
    std::lock_guard lock(logSinkLock());
    return std::exchange(logSinkSlot(), std::move(sink));
}

void ScanEngine::log(const QString& category, const QString& message)
{
    LogSink sink;
    {
        std::lock_guard lock(logSinkLock());
        sink = logSinkSlot();
    }
    if (sink) {
        sink(category, message);
        return;
    }
    // Scans run off the GUI thread.
    OperationLog::shared().post(category, message);
}

ScanEngine::ScanEngine(CleanupRuleSet rules, HomeDirectoryScope home, std::stop_token stop,
                       std::shared_ptr<ScanFacts> facts)
    : ScanEngine(std::make_shared<const CleanupRuleSet>(std::move(rules)), std::move(home), std::move(stop),
                 facts ? std::move(facts) : std::make_shared<ScanFacts>())
{
}

ScanEngine::ScanEngine(std::shared_ptr<const CleanupRuleSet> rules, HomeDirectoryScope home, std::stop_token stop,
                       std::shared_ptr<ScanFacts> facts)
    : rules_(std::move(rules)), home_(std::move(home)),
      // A home reached through a link (a linked /home) is resolved here, once, so that the link
      // refusal of path resolution applies only below it.
      homeFolder_(home_.homeFolder() ? std::optional(ScanPaths::canonicalFolder(*home_.homeFolder())) : std::nullopt),
      stop_(std::move(stop)), facts_(std::move(facts))
{
    // Every engine of a run sees the same resolution of the home's base folders.
    xdgBases_ = homeFolder_ ? facts_->once<XdgBaseFolders>(QStringLiteral("xdgBases:") + *homeFolder_,
                                                          [home = *homeFolder_] { return XdgBaseFolders::of(home); })
                            : std::make_shared<const XdgBaseFolders>();
    // Filter values expand "~" against the same folder; an unauthorised scope has none, and the
    // evaluator then stands in the process's home.
    evaluator_ = std::make_unique<FilterEvaluator>(rules_->filters, homeFolder_, xdgBases_);
}

ScanEngine::~ScanEngine() = default;

QList<ScanEngine::ActionResult> ScanEngine::scanAll(const Plan& plan, ProgressCallback onActionFinished)
{
    return scanAll(
        [&plan](const std::function<void(PlanEntry)>& start) {
            for (const PlanEntry& entry : plan)
                start(entry);
        },
        std::move(onActionFinished));
}

QList<ScanEngine::ActionResult> ScanEngine::scanAll(const PlanSource& plan, ProgressCallback onActionFinished)
{
    ScanRun::All run(
        std::move(onActionFinished),
        [rules = rules_, home = home_, stop = stop_, facts = facts_](const RuleItem& item, const RuleAction& action) {
            ScanEngine engine(rules, home, stop, facts);
            return engine.evaluate(item, action);
        });
    plan([&run](PlanEntry entry) { run.add(std::move(entry)); });
    return run.finish();
}

ScanEngine::WatchdogResult ScanEngine::scan(const Plan& plan, std::chrono::nanoseconds timeout,
                                            ProgressCallback onActionFinished, WatchdogSettings settings)
{
    // Actions of a watchdog run are never cancelled, so they get no stop token.
    return ScanRun::watchdog(
        plan, timeout, onActionFinished, settings,
        [rules = rules_, home = home_, facts = facts_](const RuleItem& item, const RuleAction& action) {
            ScanEngine engine(rules, home, {}, facts);
            return engine.evaluate(item, action);
        });
}

namespace {

bool isHomeRelative(const RuleAction& action)
{
    // Any absolute path below "~" counts, not only the first one.
    for (const RulePath& path : action.paths) {
        if (path.type == PathKind::abs &&
            (path.value == QLatin1String("~") || path.value.startsWith(QLatin1String("~/"))))
            return true;
    }
    return false;
}

// True when some ancestor folder of `path` is in `folders`.
bool isBelowAnyFolder(const QString& path, const QSet<QString>& folders)
{
    for (qsizetype slash = path.lastIndexOf(u'/'); slash > 0; slash = path.lastIndexOf(u'/', slash - 1)) {
        if (folders.contains(QStringView(path).left(slash).toString()))
            return true;
    }
    return false;
}

}  // namespace

// A match whose size could not count all of it says which folder was out of reach, and so does its result.
void ScanEngine::noteUnread(MatchedFile& match, const QString& folder, ScannerOutput& output) const
{
    if (folder.isEmpty())
        return;
    const QString shown = displayPath(folder);
    output.isIncomplete = true;
    if (!output.unreadFolders.contains(shown))
        output.unreadFolders.append(shown);
    match.note = formatLocalized(LanguageStore::shared().localized(QStringLiteral("scan.note.unreadable")), {shown});
}

ScanEngine::ActionResult ScanEngine::evaluate(const RuleItem& item, const RuleAction& action)
{
    ActionResult result;
    result.id = action.id;
    result.itemId = item.id;
    if (home_.isUnauthorized() && isHomeRelative(action)) {
        result.isIncomplete = true;
        return result;
    }
    ScannerOutput output = scanAction(action);
    if (const std::optional<QString> pattern = evaluator_->takeUndecidedPattern())
        log(QStringLiteral("scan"), QStringLiteral("regex.undecided action=%1 pattern=%2").arg(action.id, *pattern));
    result.matches = std::move(output.matches);
    result.isIncomplete = output.isIncomplete || !output.unreadFolders.isEmpty();
    result.unreadFolders = std::move(output.unreadFolders);
    return result;
}

ScanEngine::ScannerOutput ScanEngine::scanAction(const RuleAction& action)
{
    switch (action.type) {
    case ActionType::file:
    case ActionType::dir:
    case ActionType::appcache:
    case ActionType::archive: return scanPaths(action);
    case ActionType::language: return LanguageScanner::scanLanguages(*this, action);
    case ActionType::brokenregister: return LaunchItemScanner::scanBrokenLaunchItems(*this, action);
    case ActionType::othercaches: return OtherCachesScanner::scanOtherCaches(*this, action);
    case ActionType::uninstallresidue: return ResidueScanner::scanUninstallResidue(*this, action);
    case ActionType::iosBackup: return IosBackupScanner::scanIOSBackups(*this, action);
    }
    return {};
}

ScanEngine::ScannerOutput ScanEngine::scanPaths(const RuleAction& action)
{
    ScannerOutput output;
    const bool actionNeedsSizes = evaluator_->needsSizes(action.filters);
    const bool includeHidden = action.cleanHiddenFile.value_or(false);
    const auto markIncomplete = [&output] { output.isIncomplete = true; };
    // Matches whose sizes are still to be measured; measured after the nested-match pass, so a
    // match that a matched folder covers is never walked for nothing.
    QList<bool> unmeasured;
    // Folders that sizes could not count whole, by match.
    QList<QString> unread;

    for (const RulePath& rulePath : action.paths) {
        const bool needSizes = actionNeedsSizes || evaluator_->needsSizes(rulePath.filters);
        // The name pattern is case-sensitive, unlike "match" filters; one that does not compile
        // matches nothing.
        std::optional<std::expected<Regex, QString>> namePattern;
        if (rulePath.filenameRegex)
            namePattern = Regex::compile(*rulePath.filenameRegex, false);

        for (const QString& location : resolve(rulePath, &output.unreadFolders)) {
            const QStringList entries = enumerate(location, rulePath.level, includeHidden, markIncomplete);
            for (const QString& entry : entries) {
                QString unreadable;
                std::optional<FileCandidate> candidate = makeCandidate(entry, needSizes, &unreadable);
                if (!candidate)
                    continue;
                if (namePattern) {
                    if (!namePattern->has_value())
                        continue;
                    const Regex::Outcome named = (*namePattern)->find(candidate->name);
                    if (named == Regex::Outcome::undetermined)
                        evaluator_->noteUndecided(*rulePath.filenameRegex);
                    if (named != Regex::Outcome::match)
                        continue;
                }
                if (rulePath.filters && evaluator_->evaluate(*rulePath.filters, *candidate) != FilterOutcome::yes)
                    continue;
                if (action.filters && evaluator_->evaluate(*action.filters, *candidate) != FilterOutcome::yes)
                    continue;
                MatchedFile match;
                match.url = candidate->url;
                match.path = candidate->path;
                match.sizeBytes = candidate->sizeKB * 1024;
                match.logicalBytes = candidate->logicalKB * 1024;
                match.reclaimableBytes = candidate->sizeKB * 1024;
                match.keptByOtherNamesBytes = candidate->keptBytes;
                match.sharedFiles = candidate->sharedFiles;
                match.isDirectory = candidate->isDirectory;
                match.fileIdentity = ScanPaths::fileIdentity(candidate->path);
                output.matches.append(std::move(match));
                unmeasured.append(!needSizes);
                unread.append(unreadable);
            }
        }
    }

    // A matched folder already covers what lies below it.
    QSet<QString> folders;
    for (const MatchedFile& match : std::as_const(output.matches)) {
        if (match.isDirectory)
            folders.insert(match.path);
    }
    QList<MatchedFile> kept;
    kept.reserve(output.matches.size());
    QStringList toMeasure;
    QList<qsizetype> measuredAt;
    for (qsizetype i = 0; i < output.matches.size(); ++i) {
        MatchedFile& match = output.matches[i];
        if (!folders.isEmpty() && isBelowAnyFolder(match.path, folders))
            continue;
        if (unmeasured[i]) {
            measuredAt.append(kept.size());
            toMeasure.append(match.path);
        }
        noteUnread(match, unread[i], output);
        kept.append(std::move(match));
    }
    // All at once: the matches' trees share the walking threads instead of taking turns.
    const QList<SizeAccountant::Measurement> measured = SizeAccountant::measureAllReporting(toMeasure);
    for (qsizetype j = 0; j < measured.size(); ++j) {
        MatchedFile& match = kept[measuredAt[j]];
        const SizeAccountant::Usage& usage = measured[j].usage;
        match.sizeBytes = usage.allocatedBytes / 1024 * 1024;
        match.logicalBytes = usage.logicalBytes / 1024 * 1024;
        match.reclaimableBytes = match.sizeBytes;
        match.keptByOtherNamesBytes = measured[j].keptByOtherNames;
        match.sharedFiles = measured[j].sharedFiles;
        if (!measured[j].complete && measured[j].item)
            noteUnread(match, measured[j].unreadable, output);
    }
    output.matches = std::move(kept);
    return output;
}

}  // namespace tarnwick

/*
 * Collects launch registrations whose program is gone. Each entry of the action's resolved folders
 * is routed by its file extension: property lists are judged here, desktop entries and service
 * units by LoginItems. A broken entry must still yield a candidate and pass the action's filters
 * before it becomes a match. One set of seen paths spans the whole scan, so a file reached by two
 * rule paths, or both as an entry and as an enabling link, is listed once.
 */
#include "scan/LaunchItemScanner.h"

#include "apps/DesktopEntry.h"
#include "apps/LoginItems.h"
#include "platform/data/Plist.h"
#include "scan/ScanFacts.h"
#include "scan/ScanPaths.h"
#include "scan/FilterEvaluator.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QVariantList>
#include <QVariantMap>

#include <sys/stat.h>

namespace tarnwick::LaunchItemScanner {

namespace {

// stat follows symbolic links, so a link whose target is gone counts as absent, just like a
// missing file.
bool existsFollowingLinks(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0;
}

bool isString(const QVariant& value)
{
    return value.typeId() == QMetaType::QString;
}

// Tries three keys in turn, and a value of the wrong type is passed over as if the key were
// absent. With no Program and ProgramArguments of ["/opt/x/agent", "-d"], the result is
// "/opt/x/agent".
std::optional<QString> programOf(const QVariantMap& job)
{
    if (const QVariant program = job.value(QStringLiteral("Program")); isString(program))
        return program.toString();
    if (const QVariant arguments = job.value(QStringLiteral("ProgramArguments"));
        arguments.typeId() == QMetaType::QVariantList) {
        const QVariantList list = arguments.toList();
        // One element that is not a string rules out the whole list: ["/opt/x/agent", 5] falls
        // through to BundleProgram.
        const bool allStrings = std::all_of(list.begin(), list.end(), isString);
        if (!list.isEmpty() && allStrings)
            return list.first().toString();
    }
    if (const QVariant program = job.value(QStringLiteral("BundleProgram")); isString(program))
        return program.toString();
    return std::nullopt;
}

void addMatch(ScanEngine::ScannerOutput& output, const FileCandidate& candidate, QSet<QString>& seen)
{
    if (seen.contains(candidate.path))
        return;
    seen.insert(candidate.path);
    ScanEngine::MatchedFile match;
    match.url = QUrl::fromLocalFile(candidate.path);
    match.path = candidate.path;
    // Kilobytes to bytes: a sizeKB of 12 becomes 12288, and all of it is counted as reclaimable.
    match.sizeBytes = candidate.sizeKB * 1024;
    match.logicalBytes = 0;
    match.reclaimableBytes = match.sizeBytes;
    match.isDirectory = false;
    match.fileIdentity = ScanPaths::fileIdentity(candidate.path);
    output.matches.append(match);
}

}  // namespace

bool isBrokenLaunchItem(const QString& plistPath, const QString& volumesRoot)
{
    const auto plist = Plist::readFile(plistPath);
    // A list that cannot be read, or whose root is no dictionary, proves nothing about its program
    // and so is not reported.
    if (!plist || plist->typeId() != QMetaType::QVariantMap)
        return false;
    const std::optional<QString> program = programOf(plist->toMap());
    // A bare name or relative path cannot be checked without knowing what it is relative to, so it
    // is left alone.
    if (!program || !program->startsWith(u'/'))
        return false;
    if (program->contains(u'{') || program->contains(u'$'))
        return false;
    // "/Volumes/Data/tool" splits into "Volumes", "Data" and "tool", so parts[1] is the volume
    // name. When that volume is present, the program itself is still checked below.
    if (program->startsWith(QLatin1String("/Volumes/"))) {
        const QStringList parts = program->split(u'/', Qt::SkipEmptyParts);
        if (parts.size() < 2 || !existsFollowingLinks(volumesRoot + u'/' + parts[1]))
            return false;
    }
    return !existsFollowingLinks(*program);
}

ScanEngine::ScannerOutput scanBrokenLaunchItems(const ScanEngine& engine, const RuleAction& action)
{
    return scanBrokenLaunchItems(engine, action, engine.facts().flatpaks());
}

ScanEngine::ScannerOutput scanBrokenLaunchItems(const ScanEngine& engine, const RuleAction& action,
                                                const FlatpakInstallations& flatpaks)
{
    ScanEngine::ScannerOutput output;
    const auto markIncomplete = [&output] { output.isIncomplete = true; };
    const QString home = engine.homeFolder().value_or(QDir::homePath());
    const QStringList searchPath = DesktopEntries::defaultSearchPath() +
                                   QStringList{home + QStringLiteral("/.local/bin"), home + QStringLiteral("/bin")};
    QSet<QString> seen;
    for (const RulePath& rulePath : action.paths) {
        for (const QString& location : engine.resolve(rulePath, &output.unreadFolders)) {
            for (const QString& entry : engine.enumerate(location, rulePath.level, false, markIncomplete)) {
                const QString name = entry.section(u'/', -1);
                const qsizetype dot = name.lastIndexOf(u'.');
                // Skips names without a dot and names whose only dot comes first: ".plist" gives 0
                // and is passed over, while "a.plist" gives 1 and goes on.
                if (dot <= 0)
                    continue;
                // Launch agents as written; beside them what starts a Linux session: autostart entries and
                // the user's enabled systemd units.
                const QString extension = name.mid(dot + 1);
                const bool broken = extension == QLatin1String("plist") ? isBrokenLaunchItem(entry)
                                    : extension == QLatin1String("desktop")
                                        ? LoginItems::isBrokenAutostartEntry(entry, searchPath, flatpaks)
                                    : extension == QLatin1String("service") ? LoginItems::isBrokenUserUnit(entry, home)
                                                                            : false;
                if (!broken)
                    continue;
                const std::optional<FileCandidate> candidate = engine.makeCandidate(entry, true);
                if (!candidate)
                    continue;
                // Any outcome other than yes drops the entry, including one that is not a plain
                // no.
                if (action.filters && engine.evaluator().evaluate(*action.filters, *candidate) != FilterOutcome::yes)
                    continue;
                // The unit is added before its links, so in the output they follow the
                // registration they belong to.
                addMatch(output, *candidate, seen);
                // A unit goes with the links that enable it, which would be left pointing at nothing.
                if (extension == QLatin1String("service"))
                    for (const QString& link : LoginItems::enablingLinks(entry.section(u'/', 0, -2), name))
                        if (const std::optional<FileCandidate> linked = engine.makeCandidate(link, true))
                            addMatch(output, *linked, seen);
            }
        }
    }
    return output;
}

}  // namespace tarnwick::LaunchItemScanner

/*
 * Finds data left behind by applications that are no longer installed. Candidates come from three
 * passes that share one set of seen paths and one output: entries of the action's folders named
 * after a bundle identifier, Flatpak data folders, and folders known to belong to particular
 * applications. The first and last judge by facts about installed applications gathered
 * beforehand, the Flatpak pass by the installations and running applications directly. Whatever
 * the passes collect is then checked for signs of use, and only the survivors are sorted and
 * returned.
 */
#include "scan/ResidueScanner.h"

#include "platform/fs/TreeWalk.h"
#include "platform/fs/UniqueFd.h"
#include "platform/home/AppPaths.h"
#include "apps/DesktopEntry.h"
#include "scan/KnownAppFolders.h"
#include "scan/ScanFacts.h"
#include "scan/ScanPaths.h"
#include "scan/SpecialScanSupport.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::ResidueScanner {

namespace {

bool existsFollowingLinks(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0;
}

// Ten characters, each an upper-case letter or a number: "ABCDE12345" qualifies, "abcde12345" does
// not.
bool isTeamPrefix(QStringView part)
{
    if (part.size() != 10)
        return false;
    for (const QChar c : part) {
        if (!c.isUpper() && !c.isNumber())
            return false;
    }
    return true;
}

// Letters, numbers, "-" and "_", by whole code points.
bool isIdentifierPart(const QString& part)
{
    for (const char32_t c : part.toUcs4()) {
        if (c == U'-' || c == U'_')
            continue;
        if (!QChar::isLetterOrNumber(c))
            return false;
    }
    return true;
}

QString withoutGroupPrefix(const QString& s)
{
    if (s.startsWith(QLatin1String("group.")))
        return s.mid(6);
    if (s.startsWith(QLatin1String("groups.")))
        return s.mid(7);
    return s;
}

}  // namespace

// Identifiers keep their case here, and the later comparisons are case-sensitive. Running
// applications are added so that one started from outside the three roots still counts as
// installed.
QSet<QString> installedBundleIdentifiers(const InstalledApps& apps, const RunningApps& running,
                                         const std::optional<QString>& home)
{
    const QString homeFolder = home.value_or(AppPaths::homeFolder());
    const QStringList roots = {QStringLiteral("/Applications"), QStringLiteral("/System/Applications"),
                               QDir::cleanPath(homeFolder + QStringLiteral("/Applications"))};
    QSet<QString> installed;
    for (const QString& root : roots) {
        for (const QString& id : apps.bundleIdentifiersUnder(root)) {
            if (!id.isEmpty())
                installed.insert(id);
        }
    }
    for (const RunningApp& app : running.list()) {
        if (!app.bundleIdentifier.isEmpty())
            installed.insert(app.bundleIdentifier);
    }
    return installed;
}

// Strips from the outside in, then validates what remains:
// "ABCDE12345.group.com.example.tool.plist" loses ".plist", the team prefix and "group." to become
// "com.example.tool". The team prefix has to go first, because the group prefix is recognised only
// at the start of the string.
std::optional<QString> residueBundleIdentifier(const QString& entryName)
{
    QString s = entryName;
    for (const QLatin1String suffix :
         {QLatin1String(".plist"), QLatin1String(".savedState"), QLatin1String(".binarycookies")}) {
        if (s.endsWith(suffix)) {
            s.chop(suffix.size());
            // At most one suffix is removed.
            break;
        }
    }
    if (const qsizetype dot = s.indexOf(u'.'); dot >= 0 && isTeamPrefix(QStringView(s).left(dot)))
        s = s.mid(dot + 1);
    s = withoutGroupPrefix(s);

    // Empty parts are kept by this split, so "com..example.tool" is rejected below instead of
    // passing as a three-part identifier. Requiring three parts keeps out ordinary file names such
    // as "notes.txt".
    const QStringList parts = s.split(u'.');
    if (parts.size() < 3)
        return std::nullopt;
    for (const QString& part : parts) {
        if (part.isEmpty() || !isIdentifierPart(part))
            return std::nullopt;
    }
    // Taking the first character is valid only because the loop above has rejected empty parts.
    if (!QChar::isLetter(parts.first().toUcs4().first()))
        return std::nullopt;
    return s;
}

// The dot after "com.apple" matters: "com.appleseed.tool" is not taken for a system identifier.
bool isAppleIdentifier(const QString& identifier)
{
    const QString rest = withoutGroupPrefix(identifier);
    return rest == QLatin1String("com.apple") || rest.startsWith(QLatin1String("com.apple.")) ||
           rest.startsWith(QLatin1String("apple.")) || rest.startsWith(QLatin1String("developer.apple."));
}

namespace {

// Leans towards keeping data. For "com.example.tool" the base is "com.example", so an installed
// "com.example.editor" is enough to make it related, even though the tool itself is gone. Longer
// and shorter forms of an installed identifier are related too, with the dot keeping the
// comparison on whole parts.
bool isRelated(const QString& c, const QSet<QString>& installed)
{
    if (installed.contains(c))
        return true;
    const QString base = c.split(u'.', Qt::SkipEmptyParts).mid(0, 2).join(u'.');
    for (const QString& x : installed) {
        if (x.startsWith(c + u'.') || c.startsWith(x + u'.') || x == base || x.startsWith(base + u'.'))
            return true;
    }
    return false;
}

// The path is cleaned first so that the Trash test sees a normal form. A bundle in the Trash does
// not make its application launchable, but another copy elsewhere in the list still does.
bool anyLaunchable(const QStringList& paths)
{
    for (const QString& path : paths) {
        const QString standardised = QDir::cleanPath(path);
        if (standardised.contains(QLatin1String("/.Trash/")))
            continue;
        if (existsFollowingLinks(standardised))
            return true;
    }
    return false;
}

}  // namespace

bool isInstalledOrRelated(const QString& identifier, const QSet<QString>& installed, const InstalledApps& apps)
{
    return isRelated(identifier, installed) || hasLaunchableApp(identifier, apps);
}

// Looks the identifier up in the gathered set, where the other overload queries the application
// look-up on each call that finds no related identifier.
bool isInstalledOrRelated(const QString& identifier, const InstalledFacts& facts)
{
    return isRelated(identifier, facts.installed) || facts.launchable.contains(identifier);
}

bool hasLaunchableApp(const QString& bundleIdentifier, const InstalledApps& apps)
{
    return anyLaunchable(apps.applicationPaths(bundleIdentifier));
}

InstalledFacts gatherInstalledFacts(const InstalledApps& apps, const RunningApps& running,
                                    const std::optional<QString>& home)
{
    InstalledFacts facts;
    facts.installed = installedBundleIdentifiers(apps, running, home);
    // One table of all paths replaces a look-up for each scanned entry. An identifier becomes
    // launchable as soon as one of its paths exists outside a Trash.
    const QHash<QString, QStringList> byIdentifier = apps.applicationPathsByIdentifier();
    for (auto it = byIdentifier.constBegin(); it != byIdentifier.constEnd(); ++it) {
        if (!it.key().isEmpty() && anyLaunchable(it.value()))
            facts.launchable.insert(it.key());
        // An app whose launcher entry is named otherwise is still known by its program's name.
        for (const QString& path : it.value())
            if (path.endsWith(QLatin1String(".desktop")))
                if (const auto entry = DesktopEntries::read(path); entry && !entry->program().isEmpty())
                    facts.programs.insert(entry->program().section(u'/', -1));
    }
    return facts;
}

namespace {

// Browsers and mail programs keep a session lock in their profile: a link (Firefox's "lock", Chromium's
// "Singleton*") that goes when the session ends, or a file that is kept and only locked while it runs.
bool isSessionLock(int dirFd, const QByteArray& name, const struct stat& st)
{
    static const QByteArrayList links = {"lock", "SingletonLock", "SingletonSocket", "SingletonCookie"};
    static const QByteArrayList files = {"lock", ".parentlock", "parent.lock"};
    // A link counts by its presence alone, whatever it points to. A regular file with a lock's
    // name counts only if the probes below find it locked, since such files outlive the session.
    if (S_ISLNK(st.st_mode))
        return links.contains(name);
    if (!S_ISREG(st.st_mode) || !files.contains(name))
        return false;
    // The entry may have changed since it was examined: O_NOFOLLOW refuses a link put in its
    // place, and O_NONBLOCK keeps the open from hanging on a pipe.
    const UniqueFd fd(::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return false;
    // Describes a write lock over the whole file, since a zero start and length reach to its end.
    // A write lock conflicts with both read and write locks, so the query reveals either. It takes
    // no lock itself: the kernel overwrites the probe with a conflicting lock or sets its type to
    // F_UNLCK. The zeroed l_pid is required for this kind of query.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (::fcntl(fd.get(), F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK)
        return true;
    // A whole-file lock of the other kind shows only by trying; a shared one is let go with the descriptor.
    return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

bool writtenSince(const struct stat& st, qint64 since)
{
    return st.st_mtim.tv_sec >= since;
}

}  // namespace

// Returns at the first sign of use. A folder whose parent cannot be opened or whose walk is
// aborted counts as in use, because a wrong yes merely leaves data in place while a wrong no would
// offer live data as leftover.
bool isInUse(const QString& folder, const FolderUsers& users, const QDateTime& now)
{
    const QString clean = QDir::cleanPath(folder);
    const qsizetype slash = clean.lastIndexOf(u'/');
    if (slash < 0)
        return true;
    // For "/x" the slash is at 0 and the text before it is empty, so the root is named explicitly.
    // O_PATH suffices because the descriptor serves only as the starting point of the walk.
    const UniqueFd parent(::open(QFile::encodeName(slash == 0 ? QStringLiteral("/") : clean.left(slash)).constData(),
                                 O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent)
        return true;  // what cannot be looked at is not offered
    // Thirty days are 2,592,000 seconds: with now at 1,700,000,000, entries modified at
    // 1,697,408,000 or later count as recent.
    const qint64 since = now.toSecsSinceEpoch() - 30LL * 24 * 60 * 60;
    TreeWalk walk(parent.get(), QFile::encodeName(clean.mid(slash + 1)));
    while (const std::optional<TreeWalk::Step> step = walk.next()) {
        if (step->kind == TreeWalk::Step::Kind::Aborted)
            return true;
        if (step->kind != TreeWalk::Step::Kind::Entry || step->error != 0)
            continue;
        if (writtenSince(step->st, since) || isSessionLock(step->dirFd, step->name, step->st))
            return true;
        // A folder's own entry is tested before its contents are entered, so a recently changed
        // folder ends the walk at once.
        if (S_ISDIR(step->st.st_mode))
            walk.descend();
    }
    // Processes are looked up only when nothing in the tree has already settled the question.
    return !users.processesUsing(clean).isEmpty();
}

namespace {

// ~/.var/app/<id>: a Flatpak app's own data folder. Its id names the app exactly, so it is left behind
// when no installation holds that app any more and it does not run.
void scanFlatpakContainers(const ScanEngine& engine, const QSet<QString>& excluded,
                           const FlatpakInstallations& flatpaks, const RunningApps& running, QSet<QString>& seen,
                           ScanEngine::ScannerOutput& output)
{
    const std::optional<QString> home = engine.homeFolder();
    if (!home)
        return;
    const QString folder = QDir::cleanPath(*home + QStringLiteral("/.var/app"));
    const QStringList entries = SpecialScanSupport::listFolder(engine, folder, output.isIncomplete);
    if (entries.isEmpty())
        return;
    QSet<QString> runningIds;
    for (const RunningApp& app : running.list())
        for (const QString& id : app.identifiers)
            runningIds.insert(id);
    for (const QString& entry : entries) {
        if (engine.isCancelled())
            break;
        const QString name = entry.section(u'/', -1);
        // The name must already be a bare identifier. "org.example.App" comes back unchanged and
        // passes; "org.example.App.plist" comes back shortened, and a name that is no identifier
        // gives no value, so both differ from the name and are skipped.
        if (excluded.contains(name) || residueBundleIdentifier(name) != name || isAppleIdentifier(name))
            continue;
        // Unlike isInstalledOrRelated, this compares whole ids, so another application of the same
        // vendor does not keep the folder.
        if (flatpaks.holds(name) || runningIds.contains(name) || seen.contains(entry))
            continue;
        seen.insert(entry);
        // The folder itself, never what a link put there names.
        if (auto match = SpecialScanSupport::matchHoldingData(entry, SpecialScanSupport::isFolder(entry)))
            output.matches.append(std::move(*match));
    }
}

// The folders the rule set and the relocation catalogue know for an app (~/.mozilla/firefox for Firefox)
// stay when the app goes: left behind once no build of the app is installed or runs.
void scanKnownFolders(const ScanEngine& engine, const QSet<QString>& excluded, const InstalledFacts& facts,
                      const RunningApps& running, QSet<QString>& seen, ScanEngine::ScannerOutput& output)
{
    const std::optional<QString> home = engine.homeFolder();
    if (!home)
        return;
    // Pools everything an installed or running application may be called: identifiers, program
    // names and the running applications' own ids. One hit in this list is enough to keep all of a
    // known application's folders.
    QStringList present(facts.installed.begin(), facts.installed.end());
    present += QStringList(facts.launchable.begin(), facts.launchable.end());
    present += QStringList(facts.programs.begin(), facts.programs.end());
    for (const RunningApp& app : running.list())
        present << app.bundleIdentifier << app.identifiers;
    for (const KnownApp& app : KnownAppFolders::knownApps(engine.rules())) {
        if (app.isKnownAs(present))
            continue;
        for (const QString& folder : KnownAppFolders::nativeFolders(app, *home)) {
            if (engine.isCancelled())
                return;
            if (excluded.contains(folder.section(u'/', -1)) || seen.contains(folder) ||
                !SpecialScanSupport::isFolder(folder))
                continue;
            seen.insert(folder);
            ScanEngine::MatchedFile match = SpecialScanSupport::measuredMatch(folder, true);
            // A folder measuring zero bytes is not reported, as there would be nothing to gain
            // from it.
            if (match.sizeBytes > 0)
                output.matches.append(match);
        }
    }
}

// The order of steps matters: all three passes fill the output first, then folders in use are
// removed, then the rest is sorted. Both public overloads end here and differ only in where the
// facts come from.
ScanEngine::ScannerOutput scanWith(const ScanEngine& engine, const RuleAction& action, const InstalledFacts& facts,
                                   const FlatpakInstallations& flatpaks, const RunningApps& running,
                                   const FolderUsers& users)
{
    const QStringList excludedList = action.excludedNames.value_or(QStringList());
    const QSet<QString> excluded(excludedList.begin(), excludedList.end());

    QSet<QString> seen;
    ScanEngine::ScannerOutput output;

    for (const RulePath& rulePath : action.paths) {
        for (const QString& folder : engine.resolve(rulePath, &output.unreadFolders)) {
            const QStringList entries = SpecialScanSupport::listFolder(engine, folder, output.isIncomplete);
            for (const QString& entry : entries) {
                if (engine.isCancelled())
                    break;
                if (ScanPaths::isInsideIDECache(QDir::cleanPath(entry)))
                    continue;
                const QString name = entry.section(u'/', -1);
                if (excluded.contains(name))
                    continue;
                const std::optional<QString> id = residueBundleIdentifier(name);
                // The cheap name tests come before any measuring, so entries of installed or
                // related applications cost no walk through their contents.
                if (!id || isAppleIdentifier(*id) || isInstalledOrRelated(*id, facts))
                    continue;
                if (seen.contains(entry))
                    continue;
                seen.insert(entry);
                if (auto match = SpecialScanSupport::matchHoldingData(entry, SpecialScanSupport::isFolder(entry)))
                    output.matches.append(std::move(*match));
            }
        }
    }
    // Passing on the same seen set keeps a folder already handled above from being reported a
    // second time.
    scanFlatpakContainers(engine, excluded, flatpaks, running, seen, output);
    scanKnownFolders(engine, excluded, facts, running, seen, output);
    // The time is taken once so that every match is held to the same 30-day limit. Checking use
    // last confines these tree walks to the few entries that would otherwise be reported.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    output.matches.removeIf([&](const ScanEngine::MatchedFile& match) { return isInUse(match.path, users, now); });
    SpecialScanSupport::sortLargestFirst(output.matches);
    return output;
}

}  // namespace

ScanEngine::ScannerOutput scanUninstallResidue(const ScanEngine& engine, const RuleAction& action)
{
    // Every entry of every residue action of a scan asks the same questions: answered once.
    const std::optional<QString> home = engine.homeFolder();
    ScanFacts& facts = engine.facts();
    // The home folder is part of the key, so facts gathered for one home are not reused for
    // another. The shared pointer keeps them alive while scanWith reads them by reference.
    const std::shared_ptr<const InstalledFacts> installed =
        facts.once<InstalledFacts>(QStringLiteral("installedApps ") + home.value_or(QString()), [&] {
            return gatherInstalledFacts(facts.installedApps(), facts.runningApps(), home);
        });
    return scanWith(engine, action, *installed, facts.flatpaks(), facts.runningApps(), facts.folderUsers());
}

// Gathers the facts anew on each call and leaves the engine's shared facts untouched, so the
// result depends on the applications passed in.
ScanEngine::ScannerOutput scanUninstallResidue(const ScanEngine& engine, const RuleAction& action,
                                               const InstalledApps& apps, const RunningApps& running,
                                               const FlatpakInstallations& flatpaks, const FolderUsers& users)
{
    return scanWith(engine, action, gatherInstalledFacts(apps, running, engine.homeFolder()), flatpaks, running, users);
}

}  // namespace tarnwick::ResidueScanner

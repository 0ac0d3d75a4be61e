/*
 * Builds the list of removable apps on a Linux desktop from four sources and answers whether an
 * app is there. Each source turns what it finds into records with a name, a version, the path to
 * remove and the names its leftover folders may go by. Launcher entries tie three of the sources
 * together: their programs are located on a search path and resolved through links, so that
 * entries, files and the home can be compared as real paths. linuxApps joins the four lists in a
 * fixed order and drops repeated identifiers, while isInstalled and isStillInstalled look at the
 * disk again, without a package manager.
 */
#include "uninstaller/AppInventory.h"

#include "apps/AppBundles.h"
#include "uninstaller/AppImages.h"
#include "apps/DesktopEntry.h"
#include "apps/DesktopEntryIndex.h"
#include "apps/FlatpakInstallations.h"
#include "uninstaller/SystemPackages.h"
#include "platform/home/UserDirs.h"
#include "platform/home/XdgDirs.h"
#include "rules/AppCacheDetector.h"
#include "rules/RuleStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <memory>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tarnwick::AppInventory {
namespace {

// A file's access time, when its mount records one.
std::optional<QDateTime> accessTime(const QString& path)
{
    // A missing file and a mount that keeps no access times both give none. Under noatime the
    // stored time does not follow use, so it would make an app in daily use look idle.
    struct stat st {};
    struct statvfs vfs {};
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &st) != 0 || ::statvfs(native.constData(), &vfs) != 0 || (vfs.f_flag & ST_NOATIME))
        return std::nullopt;
    // Whole milliseconds, the rest cut off: 5 s and 1'999'999 ns become 5001 ms.
    return QDateTime::fromMSecsSinceEpoch(qint64(st.st_atim.tv_sec) * 1000 + st.st_atim.tv_nsec / 1'000'000, Qt::UTC);
}

QString baseName(const QString& path)
{
    return path.section(u'/', -1);
}

void fillNames(AppRecord& record, const QStringList& candidates)
{
    // The order of the candidates is kept and exact repeats are dropped, so callers put the
    // preferred name first.
    for (const QString& name : candidates)
        if (!name.isEmpty() && !record.rawNames.contains(name))
            record.rawNames << name;
    // The normalized form is lower case without punctuation or spaces: "Foo-Bar 2" becomes
    // "foobar2". A name with nothing left is skipped, since an empty entry would make unrelated
    // names look equal.
    for (const QString& name : std::as_const(record.rawNames)) {
        const QString normalized = AppCacheDetector::alphanumericsOnly(name.toLower());
        if (!normalized.isEmpty())
            record.normalizedNames.insert(normalized);
    }
}

QString languageOf(const Options& options)
{
    return options.languageOrDefault();
}

std::unique_ptr<FileFlatpakInstallations> defaultFlatpaks(const QString& home)
{
    // A relative path in the variable counts as unset, because its meaning would change with the
    // working directory.
    QString user = qEnvironmentVariable("FLATPAK_USER_DIR");
    if (user.isEmpty() || !QDir::isAbsolutePath(user))
        user = XdgDirs::forHome(home).dataHome + QStringLiteral("/flatpak");
    QString system = qEnvironmentVariable("FLATPAK_SYSTEM_DIR");
    if (system.isEmpty() || !QDir::isAbsolutePath(system))
        system = QStringLiteral("/var/lib/flatpak");
    // The ids "user" and "system" end up in each record's flatpakInstallation, which tells which
    // installation holds the app.
    return std::make_unique<FileFlatpakInstallations>(QList<FileFlatpakInstallations::Installation>{
        {QStringLiteral("user"), QDir::cleanPath(user)}, {QStringLiteral("system"), QDir::cleanPath(system)}});
}

// Runs `body` with the options' Flatpak installations, or the default ones of the home.
template <typename Body>
auto withFlatpaks(const Options& options, Body body)
{
    // Replaced installations are borrowed from the options and must outlive the call.
    if (options.linuxSources.flatpaks)
        return body(*options.linuxSources.flatpaks);
    // The default installations live only until `body` returns, so its result must not point into
    // them.
    const auto flatpaks = defaultFlatpaks(options.homeOrDefault());
    return body(*flatpaks);
}

QStringList searchPathOf(const Options& options)
{
    // A given search path is taken as it is; the home's own bin folders are not added to it.
    if (!options.linuxSources.searchPath.isEmpty())
        return options.linuxSources.searchPath;
    const QString home = options.homeOrDefault();
    // A program started from a desktop session is not always on this process's $PATH, so the
    // home's bin folders are appended after it.
    return DesktopEntries::defaultSearchPath() +
           QStringList{home + QStringLiteral("/.local/bin"), home + QStringLiteral("/bin")};
}

QStringList systemApplicationFolders(const Options& options)
{
    if (!options.linuxSources.systemApplicationFolders.isEmpty())
        return options.linuxSources.systemApplicationFolders;
    QStringList folders;
    for (const QString& dir : XdgDirs::forHome(options.homeOrDefault()).dataDirs)
        folders << dir + QStringLiteral("/applications");
    return folders;
}

// The launcher entries of the user's own applications folder.
QList<DesktopEntry> userEntries(const Options& options)
{
    return DesktopEntries::readApplicationsFolder(XdgDirs::forHome(options.homeOrDefault()).applicationsFolder());
}

// The entries of several folders, the first of each id.
QList<DesktopEntry> entriesOf(const QStringList& folders)
{
    // Folders are read in the order given, so an entry in an earlier folder shadows the same id in
    // a later one. Visibility is left to the callers: a hidden entry read first still takes the
    // id, and the visible one behind it is not returned.
    QList<DesktopEntry> entries;
    QSet<QString> seen;
    for (const QString& folder : folders)
        for (DesktopEntry& entry : DesktopEntries::readApplicationsFolder(folder))
            if (!seen.contains(entry.id)) {
                // The id is remembered before the entry is moved from, as it may be empty
                // afterwards.
                seen.insert(entry.id);
                entries << std::move(entry);
            }
    return entries;
}

bool isOwnEntry(const DesktopEntry& entry, const QString& program)
{
    // Resolved once for the process. The comparison works on real paths, so `program` must already
    // have its links resolved; the id alone decides when the program was not found.
    static const QString self = resolvedPath(QStringLiteral("/proc/self/exe"));
    return entry.baseId() == ownDesktopId || (!program.isEmpty() && program == self);
}

// The program of an entry with every link resolved; empty when it is nowhere.
QString resolvedProgram(const DesktopEntry& entry, const QStringList& searchPath)
{
    // The existence check follows links, so a dangling link counts as no program. Callers can
    // therefore take a non-empty result as a real path that was there a moment ago.
    const QString located = DesktopEntries::locateProgram(entry.program(), searchPath);
    if (located.isEmpty() || !QFileInfo::exists(located))
        return {};
    return resolvedPath(located);
}

AppRecord entryRecord(const DesktopEntry& entry, const QString& language)
{
    // Fills in only what the launcher entry itself says. The caller still has to set url, kind,
    // version and the names, and the base id serves both as the record's identity and as its first
    // identifier.
    AppRecord record;
    record.bundleID = entry.baseId();
    record.displayName = localizedEntryName(entry.name, entry.localizedNames, language);
    record.source.identifiers = {entry.baseId()};
    record.source.desktopEntry = entry.path;
    record.source.icon = entry.icon;
    return record;
}

// A program is a regular file the user may run; a folder or a document named by Exec is none.
bool isExecutableFile(const QString& path)
{
    // Links are followed to the file. The mode bits must allow running at all and access() must
    // allow it to this user: a 0644 script fails the first test, another user's 0700 program the
    // second.
    struct stat st {};
    const QByteArray native = QFile::encodeName(path);
    return ::stat(native.constData(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) &&
           ::access(native.constData(), X_OK) == 0;
}

qint64 allocatedBytesOfFiles(const QStringList& files)
{
    // Links are measured themselves rather than their targets, and folders and vanished files add
    // nothing.
    qint64 bytes = 0;
    QSet<QPair<quint64, quint64>> seen;
    for (const QString& file : files) {
        struct stat st {};
        if (::lstat(QFile::encodeName(file).constData(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        // Only a file with several names can turn up again under another path, so just those are
        // remembered. A file of 8 blocks listed under three hard links adds 4096 bytes, not 12288.
        if (st.st_nlink > 1) {
            const QPair<quint64, quint64> key{quint64(st.st_dev), quint64(st.st_ino)};
            if (seen.contains(key))
                continue;
            seen.insert(key);
        }
        // st_blocks counts units of 512 bytes whatever the file system's block size, so sparse
        // files count by what they occupy.
        bytes += qint64(st.st_blocks) * 512;
    }
    return bytes;
}

}  // namespace

QStringList AppRecord::allIdentifiers() const
{
    // The bundle identifier comes first and is not repeated, although records made from launcher
    // entries also carry it among their source's identifiers.
    QStringList ids;
    if (!bundleID.isEmpty())
        ids << bundleID;
    for (const QString& id : source.identifiers)
        if (!id.isEmpty() && !ids.contains(id))
            ids << id;
    return ids;
}

QString localizedEntryName(const QString& name, const QMap<QString, QString>& localized, const QString& language)
{
    // Entries write "pt_BR" where the interface says "pt-BR". The exact key is tried first because
    // the looser pass takes the first match in key order, where a plain "pt" would come before
    // "pt_BR".
    const QString wanted = QString(language).replace(u'-', u'_');
    for (auto it = localized.cbegin(); it != localized.cend(); ++it)
        if (it.key() == wanted && !it.value().isEmpty())
            return it.value();
    // "zh_CN@x" and the like: the language (and Chinese script) decides, modifiers and encodings do not.
    for (auto it = localized.cbegin(); it != localized.cend(); ++it) {
        // Cuts the modifier, then the encoding: "sr_RS.UTF-8@latin" is compared as "sr_RS".
        const QString code = it.key().section(u'@', 0, 0).section(u'.', 0, 0);
        if (!it.value().isEmpty() && localizationMatches(code, language))
            return it.value();
    }
    // The untranslated name may itself be empty; flatpakApps puts the app's id in its place.
    return name;
}

namespace {

// What a program in the home may not take as its own folder, gathered once for all the home's programs.
struct ProgramFolders {
    // The home with its links resolved, since the programs compared with it are resolved too.
    QString realHome;
    // Folders that hold what many programs or the user's own files share: never one program's folder.
    QStringList common;
    // What cleaning never reaches into (the user's keys, documents and the like): nothing there, and no
    // folder holding one, is a program's own folder.
    QStringList protectedTrees;

    static ProgramFolders of(const QString& home)
    {
        // Both lists are built as absolute paths, then the real form of each linked folder is
        // added beside it. The loop that does so walks a copy, because it appends to the list it
        // is reading.
        ProgramFolders folders;
        folders.realHome = resolvedPath(home);
        for (const char* relative : {"/.local", "/.local/bin", "/.local/share", "/.local/opt", "/.local/state", "/bin",
                                     "/opt", "/Applications", "/AppImages", "/.config", "/.cache", "/.var", "/.var/app"})
            folders.common << folders.realHome + QLatin1String(relative);
        // The XDG folders are added besides the usual places above, as they may be set to lie
        // elsewhere.
        const XdgDirs xdg = XdgDirs::forHome(folders.realHome);
        folders.common << xdg.configHome << xdg.dataHome << xdg.cacheHome << xdg.stateHome;
        folders.common += UserDirs::folders(home).values();
        // Only folders given relative to the home matter here. Dropping the "~" keeps the slash,
        // so "~/Documents" becomes the real home followed by "/Documents".
        for (const QString& text : RuleStore::dangerousFolders())
            if (text.startsWith(QLatin1String("~/")))
                folders.protectedTrees << folders.realHome + text.mid(1);
        // A folder may be reached through a link inside the home: both forms count.
        for (QStringList* list : {&folders.common, &folders.protectedTrees})
            for (const QString& folder : QStringList(*list))
                if (const QString real = resolvedPath(folder); real != folder)
                    *list << real;
        return folders;
    }

    bool refused(const QString& folder) const
    {
        // The home itself is refused along with everything outside it.
        if (!isStrictlyWithin(folder, realHome))
            return true;
        // The folder is one of them or holds one.
        for (const QString& other : common)
            if (isWithin(other, folder))
                return true;
        // Protected trees are refused in both directions, shared folders only upwards.
        // ~/.local/share/foo may be a program's folder although ~/.local/share may not, but
        // ~/Documents/foo is refused just like ~/Documents.
        for (const QString& tree : protectedTrees)
            if (isWithin(tree, folder) || isWithin(folder, tree))
                return true;
        return false;
    }

    QString itemOf(const QString& program, const QStringList& names) const
    {
        QSet<QString> normalized;
        for (const QString& name : names)
            normalized.insert(AppCacheDetector::alphanumericsOnly(name.toLower()));
        // A folder matches by its exact name or by its normalized form, so "Foo-Bar" belongs to
        // "Foo Bar". Normalized forms under four characters do not count, since such short names
        // agree by chance; a folder "go" needs a name that is exactly "go".
        const auto namedForApp = [&](const QString& folder) {
            const QString name = baseName(folder);
            const QString reduced = AppCacheDetector::alphanumericsOnly(name.toLower());
            return names.contains(name) || (reduced.size() >= 4 && normalized.contains(reduced));
        };
        // For ~/opt/krita/bin/krita the folder is "bin", which is not shared, so the step up gives
        // ~/opt/krita. For ~/.local/bin/krita the "bin" is shared, no step is taken and the next
        // test refuses it.
        QString folder = QFileInfo(program).absolutePath();
        if (baseName(folder) == QLatin1String("bin") && !refused(folder))
            folder = QFileInfo(folder).absolutePath();
        // Without a matching name the program goes alone: ~/tools/krita yields just the file,
        // because "tools" may hold other things. The result is what gets removed, so doubt has to
        // end at the single file.
        return !refused(folder) && namedForApp(folder) ? folder : program;
    }
};

}  // namespace

QString installedItem(const QString& program, const QString& home, const QStringList& names)
{
    // Gathers the folder lists anew on each call; homePrograms gathers them once and calls itemOf
    // directly for its many entries.
    return ProgramFolders::of(home).itemOf(program, names);
}

QList<AppRecord> flatpakApps(const Options& options)
{
    const QString language = languageOf(options);
    const QString home = options.homeOrDefault();
    return withFlatpaks(options, [&](const FlatpakInstallations& flatpaks) {
        QList<AppRecord> records;
        for (const FlatpakApp& app : flatpaks.apps()) {
            AppRecord record;
            record.bundleID = app.id;
            // The app's folder, not one deployed version: isStillInstalled looks for
            // "current/active" beneath it.
            record.url = app.deployPath;
            record.displayName = localizedEntryName(app.name, app.localizedNames, language);
            // An app without a usable name is still listed, under its id.
            if (record.displayName.isEmpty())
                record.displayName = app.id;
            record.version = app.version;
            fillNames(record, {record.displayName, app.name, app.command});
            record.displayPath = displayPath(app.deployPath, home);
            record.source.kind = AppKind::flatpak;
            record.source.identifiers = {app.id};
            record.source.executable = app.command;
            record.source.icon = app.icon;
            // The path is put together from the active deployment's exported files and is not
            // checked for existence.
            if (!app.desktopId.isEmpty())
                record.source.desktopEntry =
                    app.activePath + QStringLiteral("/export/share/applications/") + app.desktopId;
            record.source.flatpakInstallation = app.installation;
            record.source.flatpakRef = app.ref();
            records << record;
        }
        return records;
    });
}

QList<AppRecord> appImageApps(const Options& options)
{
    const QString home = options.homeOrDefault();
    const QString language = languageOf(options);
    const QStringList searchPath = searchPathOf(options);
    // An AppImage that was integrated into the desktop has a launcher entry running it.
    QHash<QString, DesktopEntry> entryOf;
    // Maps real program paths to their entries, the first entry of a program winning. The lookup
    // below matches only because both sides are real paths; an entry that starts the AppImage
    // through a link is found this way too.
    for (const DesktopEntry& entry : userEntries(options))
        if (entry.isVisibleApplication() && entry.flatpakApp.isEmpty())
            if (const QString program = resolvedProgram(entry, searchPath);
                !program.isEmpty() && !entryOf.contains(program))
                entryOf.insert(program, entry);

    QList<AppRecord> records;
    for (const AppImageFile& file : AppImages::find(home, options.linuxSources.appImageFolders)) {
        AppRecord record;
        const auto entry = entryOf.constFind(file.path);
        if (entry != entryOf.cend()) {
            // Replaces the whole record, so it has to come before the other fields are set. The
            // app then takes the launcher's id as its identity instead of the path.
            record = entryRecord(*entry, language);
        } else {
            // Never a file name: no folder entry can be matched by it as an identifier.
            record.bundleID = QStringLiteral("appimage:") + file.path;
            record.displayName = AppImages::nameFromStem(file.stem);
        }
        record.url = file.path;
        // What the entry made for the file says wins over what its name says.
        record.version = entry != entryOf.cend() && !entry->appImageVersion.isEmpty()
                             ? entry->appImageVersion
                             : AppImages::versionFromStem(file.stem);
        // Its folders go by any of its names: the file's without version, the launcher's id, Name and window
        // class.
        QStringList names{record.displayName, AppImages::nameFromStem(file.stem), file.stem};
        if (entry != entryOf.cend())
            names << entry->baseId() << entry->name << entry->startupWMClass;
        fillNames(record, names);
        record.displayPath = displayPath(file.path, home);
        // The AppImage is itself the program, so its own access time tells when it last ran.
        record.lastUsedAt = accessTime(file.path);
        record.source.kind = AppKind::appImage;
        record.source.executable = file.path;
        record.source.extraPaths = file.links;
        records << record;
    }
    return records;
}

QList<AppRecord> homePrograms(const Options& options)
{
    const QString home = options.homeOrDefault();
    // Two forms of the home are needed: the resolved one to test programs against, the given one
    // to shorten paths for display.
    const QString realHome = resolvedPath(home);
    const QString language = languageOf(options);
    const QStringList searchPath = searchPathOf(options);
    const ProgramFolders folders = ProgramFolders::of(home);
    QList<AppRecord> records;
    for (const DesktopEntry& entry : userEntries(options)) {
        if (!entry.isVisibleApplication() || !entry.flatpakApp.isEmpty())
            continue;
        // A link is followed only while it stays inside the home.
        const QString program = resolvedProgram(entry, searchPath);
        // A user's entry for a program in /usr falls out here, as the package manager owns that
        // file. AppImages are left to appImageApps, which would otherwise list the same file a
        // second time.
        if (program.isEmpty() || !isStrictlyWithin(program, realHome) || !isExecutableFile(program) ||
            isOwnEntry(entry, program) || AppImages::hasAppImageMagic(program))
            continue;
        AppRecord record = entryRecord(entry, language);
        fillNames(record, {record.displayName, entry.name, baseName(program)});
        // The names must be filled in first, because the folder is taken only if it is called by
        // one of them. The url is then either that folder or the program file.
        record.url = folders.itemOf(program, record.rawNames);
        record.displayPath = displayPath(record.url, home);
        // Asks the program, not the url, which may be a folder whose access time says nothing
        // about running the app.
        record.lastUsedAt = accessTime(program);
        record.source.kind = AppKind::homeProgram;
        record.source.executable = program;
        records << record;
    }
    return records;
}

QList<AppRecord> packageApps(const Options& options, Report* report)
{
    const QString home = options.homeOrDefault();
    const QString language = languageOf(options);
    const QStringList searchPath = searchPathOf(options);
    // Takes the paths the package manager reports back to the entries already read.
    QHash<QString, DesktopEntry> byPath;
    QStringList paths;
    for (const DesktopEntry& entry : entriesOf(systemApplicationFolders(options))) {
        // Our own entry is left out before the owners are asked for, so our own package does not
        // offer itself for removal.
        if (!entry.isVisibleApplication() || !entry.flatpakApp.isEmpty() ||
            isOwnEntry(entry, resolvedProgram(entry, searchPath)))
            continue;
        byPath.insert(entry.path, entry);
        paths << entry.path;
    }
    const SystemPackages& packages = options.linuxSources.packages
                                         ? *options.linuxSources.packages
                                         : static_cast<const SystemPackages&>(PackageKitClient::system());
    // All paths go in one request, and the answer groups them by package.
    const auto owners = packages.owners(paths);
    // Any failure gives no packages, but just an unavailable package manager is reported as such;
    // other errors leave the report as it was.
    if (!owners) {
        if (report && owners.error().kind == SystemPackages::Error::Kind::unavailable)
            report->packageManagerAnswered = false;
        return {};
    }
    QList<AppRecord> records;
    for (const SystemPackages::Owner& owner : *owners) {
        QList<DesktopEntry> entries;
        for (const QString& path : owner.owned)
            if (byPath.contains(path))
                entries << byPath.value(path);
        if (entries.isEmpty())
            continue;
        // Sorting by id makes the choice of the main entry independent of the order in which the
        // owner lists its files. With b.desktop and a.desktop in one package, the record takes its
        // name, icon and path from a.desktop, and b only adds an identifier and names.
        std::sort(entries.begin(), entries.end(),
                  [](const DesktopEntry& a, const DesktopEntry& b) { return a.id < b.id; });
        const DesktopEntry& main = entries.first();
        AppRecord record = entryRecord(main, language);
        record.url = main.path;
        // A PackageKit id reads "name;version;arch;data", so "foo;1.2-3;x86_64;repo" gives
        // "1.2-3".
        record.version = owner.id.section(u';', 1, 1);
        QStringList names{record.displayName};
        for (const DesktopEntry& entry : entries) {
            names << localizedEntryName(entry.name, entry.localizedNames, language);
            if (!record.source.identifiers.contains(entry.baseId()))
                record.source.identifiers << entry.baseId();
            // The first entry whose program is found supplies the executable; the programs of the
            // others still count as names, since settings folders are often called after them.
            if (const QString program = resolvedProgram(entry, searchPath); !program.isEmpty()) {
                names << baseName(program);
                if (record.source.executable.isEmpty())
                    record.source.executable = program;
            }
        }
        names << SystemPackages::nameOf(owner.id);
        fillNames(record, names);
        record.displayPath = displayPath(main.path, home);
        // Without a located program there is nothing whose access time would tell of use.
        record.lastUsedAt = record.source.executable.isEmpty() ? std::nullopt : accessTime(record.source.executable);
        record.source.kind = AppKind::package;
        record.source.packageId = owner.id;
        record.source.packageBytes = allocatedBytesOfFiles(owner.files);
        records << record;
    }
    return records;
}

QList<AppRecord> linuxApps(const Options& options, QSet<QString> known, Report* report)
{
    // The sources are joined in the order Flatpak, AppImages, home programs, packages, and the
    // first to use an identifier keeps it: an app present as a Flatpak and as a package under the
    // same id appears once, as the Flatpak. `known` is a copy, so the caller's set stays as it
    // was.
    QList<AppRecord> all;
    if (!options.linuxSources.enabled)
        return all;
    for (const QList<AppRecord>& group :
         {flatpakApps(options), appImageApps(options), homePrograms(options), packageApps(options, report)})
        for (const AppRecord& record : group) {
            // A record without an identifier cannot be told from others and is dropped.
            if (record.bundleID.isEmpty() || known.contains(record.bundleID) || record.bundleID == options.ownBundleID)
                continue;
            known.insert(record.bundleID);
            all << record;
        }
    return all;
}

bool isStillInstalled(const AppRecord& record)
{
    // Links are followed, and the type must match exactly: a folder where an AppImage was does not
    // count as the AppImage. An empty path is never there.
    const auto is = [](const QString& path, mode_t type) {
        struct stat st {};
        return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &st) == 0 && (st.st_mode & S_IFMT) == type;
    };
    switch (record.source.kind) {
    case AppKind::bundle: return is(record.url, S_IFDIR);
    // flatpak uninstall takes the deployed branch the "current" link names, whatever it leaves beside it.
    case AppKind::flatpak: return is(record.url + QStringLiteral("/current/active"), S_IFDIR);
    case AppKind::appImage: return is(record.url, S_IFREG);
    case AppKind::homeProgram:
        // Both parts must remain, so losing either the program or its entry counts as removed. A
        // record without an entry is judged by the program alone.
        return isExecutableFile(record.source.executable) &&
               (record.source.desktopEntry.isEmpty() || is(record.source.desktopEntry, S_IFREG));
    // The url of a package's record is its main launcher entry, not a program.
    case AppKind::package: return is(record.url, S_IFREG);
    }
    return false;
}

bool isInstalled(const QString& identifier, const Options& options)
{
    if (identifier.isEmpty())
        return false;
    // The Flatpak installations are not touched when the Linux sources are switched off.
    const bool flatpak = options.linuxSources.enabled &&
                         withFlatpaks(options, [&](const FlatpakInstallations& f) { return f.holds(identifier); });
    if (flatpak)
        return true;
    const QStringList searchPath = searchPathOf(options);
    if (options.linuxSources.enabled) {
        // The user's folder goes first, so that a user's entry stands in for the system's entry of
        // the same id. If that one is hidden or its program is gone, the system's is not
        // consulted.
        QStringList folders{XdgDirs::forHome(options.homeOrDefault()).applicationsFolder()};
        folders += systemApplicationFolders(options);
        // The identifier may be given in either form, the entry's full id or its base id. An entry
        // left behind without its program does not count.
        for (const DesktopEntry& entry : entriesOf(folders))
            if ((entry.baseId() == identifier || entry.id == identifier) && entry.isVisibleApplication() &&
                !resolvedProgram(entry, searchPath).isEmpty())
                return true;
    }
    // Bundles are looked for last and even with the Linux sources off, since they do not depend on
    // them.
    for (const QString& root : options.rootsOrDefault())
        for (const QString& bundle : AppBundles::findBundles(root))
            if (AppBundles::bundleIdentifier(bundle) == identifier)
                return true;
    return false;
}

}  // namespace tarnwick::AppInventory

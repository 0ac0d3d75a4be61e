/*
 * Builds the list of installed apps from three sources: bundles below the application folders,
 * bundles named in a registry tool's dump, and the records linuxApps returns. The bundle
 * identifier is the key throughout: an app already found in a folder is not taken again from the
 * dump, and the identifiers of both are handed on to linuxApps, so the sources must run in that
 * order. Folder and registry bundles alike go through makeRecord, which refuses unwanted ones and
 * gathers names, version and last use. The result is sorted by display name; the remaining
 * functions choose localized names, compare versions and add up sizes.
 */
#include "uninstaller/AppInventory.h"

#include "core/LanguageStore.h"
#include "apps/AppBundle.h"
#include "platform/system/ChildProcess.h"
#include "platform/fs/DirWalker.h"
#include "platform/fs/PackageFolders.h"
#include "rules/AppCacheDetector.h"
#include "scan/SystemCategoriesLoader.h"

#include <QCollator>
#include <QDir>
#include <QHash>
#include <QLocale>
#include <QMap>
#include <QStringDecoder>

#include <algorithm>
#include <sys/stat.h>

namespace tarnwick::AppInventory {
namespace {

// The registry's dump of a large system runs to some megabytes; beyond this it is cut.
constexpr qsizetype maxDumpBytes = 64 * 1024 * 1024;

QString withoutAppExtension(const QString& path)
{
    // Only the last extension goes, so "Foo.bar.app" gives "Foo.bar". A name whose only dot comes
    // first is kept whole, as it would otherwise become empty.
    QString name = path.section(u'/', -1);
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot > 0)
        name.truncate(dot);
    return name;
}

QString lowerExtension(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

}  // namespace

QString Options::homeOrDefault() const
{
    return home.isEmpty() ? QDir::homePath() : home;
}

QStringList Options::rootsOrDefault() const
{
    // Roots that are given replace the standard folders; they are not added to them.
    if (!roots.isEmpty())
        return roots;
    return {QStringLiteral("/Applications"), homeOrDefault() + QStringLiteral("/Applications")};
}

QString Options::languageOrDefault() const
{
    return language ? *language : LanguageStore::shared().effectiveLanguage();
}

QList<AppRecord> installedApps(const Options& options, Report* report)
{
    // The language is settled once here, so the folder scan, the registry pass and linuxApps all
    // name their apps in the same one.
    Options resolved = options;
    resolved.language = options.languageOrDefault();
    QList<AppRecord> records = appsInFolders(resolved);
    addRegisteredApps(records, registeredAppURLs(options.registryTool, options.registryTimeout), resolved);
    // Collected only after the registry pass, so that it covers the apps of both earlier sources.
    QSet<QString> known;
    for (const AppRecord& record : std::as_const(records))
        known.insert(record.bundleID);
    records += linuxApps(resolved, known, report);
    sortByDisplayName(records);
    return records;
}

QString displayPath(const QString& path, const QString& home)
{
    const QString homePath = home.isEmpty() ? QDir::homePath() : home;
    // The slash in the test keeps a sibling folder apart: with the home "/home/u", the path
    // "/home/u2/x" must not turn into "~2/x".
    if (!homePath.isEmpty() && (path == homePath || path.startsWith(homePath + u'/')))
        return u'~' + path.mid(homePath.size());
    return path;
}

QList<AppRecord> appsInFolders(const Options& options)
{
    const QString home = options.homeOrDefault();
    const QString language = options.languageOrDefault();
    // Shared by all roots: when two bundles carry the same identifier, the one met first, in the
    // order of the roots, is listed.
    QSet<QString> seen;
    QList<AppRecord> records;
    for (const QString& root : options.rootsOrDefault())
        collectApps(root, 0, options.ownBundleID, home, language, seen, records);
    sortByDisplayName(records);
    return records;
}

void collectApps(const QString& folder, int depth, const QString& ownBundleID, const QString& home,
                 const QString& language, QSet<QString>& seen, QList<AppRecord>& records)
{
    // Roots are depth 0, and a folder at deepestLevel itself is still listed. A folder that cannot
    // be listed ends only its own branch.
    if (depth > deepestLevel)
        return;
    auto entries = DirWalker::list(folder, {.skipHidden = true});
    if (!entries)
        return;
    // The order in which a directory is read is not fixed. Sorting makes it predictable which of
    // two bundles with the same identifier is met first and so kept.
    std::sort(entries->begin(), entries->end(),
              [](const DirWalker::Entry& a, const DirWalker::Entry& b) { return a.name < b.name; });
    for (const DirWalker::Entry& child : *entries) {
        // Tested before the folder check, so a link named ".app" is tried as a bundle too. Whether
        // or not a record results, the search does not go inside, and apps nested in a bundle are
        // not listed by this walk.
        if (lowerExtension(child.name) == QLatin1String("app")) {
            if (auto record = makeRecord(child.path, ownBundleID, home, language, seen))
                records << std::move(*record);
            continue;
        }
        // lstat of the entry: a link is never a folder here.
        if (S_ISDIR(child.st.st_mode) && !isPackageFolderName(child.name))
            collectApps(child.path, depth + 1, ownBundleID, home, language, seen, records);
    }
}

std::optional<AppRecord> makeRecord(const QString& url, const QString& ownBundleID, const QString& home,
                                    const QString& language, QSet<QString>& seen)
{
    const auto bundle = AppBundle::open(url);
    if (!bundle)
        return std::nullopt;
    const QString identifier = bundle->identifier().value_or(QString());
    if (identifier.isEmpty() || identifier == ownBundleID || identifier.startsWith(QLatin1String("com.apple.")) ||
        seen.contains(identifier))
        return std::nullopt;
    // Entered only after every refusal above has been passed, so a refused bundle does not block a
    // later one with the same identifier.
    seen.insert(identifier);

    const QString bundleName = bundle->text(QStringLiteral("CFBundleName")).value_or(QString());
    const QString executableName = bundle->text(QStringLiteral("CFBundleExecutable")).value_or(QString());
    const QString fileName = withoutAppExtension(url);

    AppRecord record;
    record.bundleID = identifier;
    record.url = url;
    record.displayName = localizedName(*bundle, fileName, language);
    // The display name comes first and exact repeats are left out; spellings that differ only in
    // case both stay here.
    for (const QString& name : {record.displayName, bundleName, fileName, executableName})
        if (!name.isEmpty() && !record.rawNames.contains(name))
            record.rawNames << name;
    record.version = bundle->text(QStringLiteral("CFBundleShortVersionString")).value_or(QString());
    for (const QString& name : std::as_const(record.rawNames)) {
        // Lowercased before it is reduced, so names that differ only in case share one normalized
        // form. A name with nothing left after that is skipped, since an empty form would identify
        // no app.
        const QString normalized = AppCacheDetector::alphanumericsOnly(name.toLower());
        if (!normalized.isEmpty())
            record.normalizedNames.insert(normalized);
    }
    record.displayPath = displayPath(url, home);
    record.lastUsedAt = lastUsedDate(*bundle);
    return record;
}

QStringList registeredAppURLs(const QString& tool, std::chrono::milliseconds timeout)
{
    ChildProcess::Options options;
    // The C locale keeps the tool's output independent of the user's language; the parser looks
    // for fixed text in it.
    options.environment = {QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("LC_ALL=C")};
    options.maxOutputBytes = maxDumpBytes;
    options.timeout = timeout;
    const auto run = ChildProcess::run(tool, {QStringLiteral("-dump")}, options);
    if (!run)
        return {};
    // Stateless makes an incomplete sequence at the end an error rather than something held back
    // for a next call. The conversion itself runs when the result is assigned to the QString, so
    // hasError() has to be asked after that. One invalid sequence discards the whole dump, with
    // the same empty list as a run that failed.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(run->output);
    if (decoder.hasError())
        return {};
    return parseRegisterDump(text);
}

// Reduces a line such as "path:   /Applications/Foo.app (0x1a2c)" to "/Applications/Foo.app". The
// same app may appear several times in the result; addRegisteredApps settles that by identifier.
QStringList parseRegisterDump(const QString& text)
{
    QStringList urls;
    for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts)) {
        if (!line.startsWith(QLatin1String("path:")) || !line.contains(QLatin1String(".app ")))
            continue;
        QString value = line.mid(5);
        qsizetype start = 0;
        qsizetype end = value.size();
        while (start < end && (value[start] == u' ' || value[start] == u'\t'))
            ++start;
        while (end > start && (value[end - 1] == u' ' || value[end - 1] == u'\t'))
            --end;
        value = value.mid(start, end - start);
        // The last occurrence is taken, so a path that itself contains " (0x" loses only the
        // suffix added by the dump.
        const qsizetype marker = value.lastIndexOf(QLatin1String(" (0x"));
        if (marker >= 0)
            value.truncate(marker);
        // Drops apps that live inside another one, such as
        // "/Applications/A.app/Contents/Helpers/B.app".
        if (value.endsWith(QLatin1String(".app")) && !value.contains(QLatin1String(".app/Contents/")))
            urls << value;
    }
    return urls;
}

// Works in two passes: the first picks one bundle for each new identifier, the second turns the
// picks into records. An identifier already in the records is skipped even if the dump knows a
// newer version of it.
void addRegisteredApps(QList<AppRecord>& records, const QStringList& urls, const Options& options)
{
    QSet<QString> known;
    for (const AppRecord& record : std::as_const(records))
        known.insert(record.bundleID);
    const QString home = options.homeOrDefault();
    const QString language = options.languageOrDefault();
    // These count only at the start of a path, while the parts below are refused wherever they
    // occur in it.
    const QStringList refusedPrefixes = {QStringLiteral("/System/"),
                                         QStringLiteral("/Volumes/"),
                                         QStringLiteral("/Library/Apple/"),
                                         QStringLiteral("/Library/Developer/"),
                                         QStringLiteral("/Library/Caches/"),
                                         home + QStringLiteral("/Library/Developer/"),
                                         home + QStringLiteral("/Library/Caches/")};
    static const QStringList refusedParts = {QStringLiteral("/.Trash/"),
                                             QStringLiteral("/.cache/"),
                                             QStringLiteral("/.noindex/"),
                                             QStringLiteral("/DerivedData/"),
                                             QStringLiteral("/sandbox_envs_dir/"),
                                             QStringLiteral("/Daemon Containers/"),
                                             QStringLiteral("/installed_versions/"),
                                             QStringLiteral("/plugins/cache/"),
                                             QStringLiteral("/plugins/marketplaces/"),
                                             QStringLiteral("/prebuilds/"),
                                             QStringLiteral("/Cellar/"),
                                             QStringLiteral(".chromium-browser-snapshots/")};

    struct Taken {
        QString url;
        QList<qint64> version;
    };
    QMap<QString, Taken> taken;  // ordered by identifier
    for (const QString& url : urls) {
        if (std::any_of(refusedPrefixes.begin(), refusedPrefixes.end(),
                        [&](const QString& p) { return url.startsWith(p); }) ||
            std::any_of(refusedParts.begin(), refusedParts.end(), [&](const QString& p) { return url.contains(p); }))
            continue;
        const auto bundle = AppBundle::open(url);
        if (!bundle)
            continue;
        const QString identifier = bundle->identifier().value_or(QString());
        if (identifier.isEmpty() || identifier == options.ownBundleID ||
            identifier.startsWith(QLatin1String("com.apple.")) || known.contains(identifier))
            continue;
        const QList<qint64> version =
            versionComponents(bundle->text(QStringLiteral("CFBundleShortVersionString")).value_or(QString()));
        const auto it = taken.find(identifier);
        if (it == taken.end())
            taken.insert(identifier, {url, version});
        else if (compareVersions(version, it->version) == 1)
            *it = {url, version};
    }
    // Starts from the known identifiers, and each pick has an identifier of its own, so makeRecord
    // refuses none of them as a repeat. Going through the map in order makes the appended records
    // independent of the dump's order.
    QSet<QString> seen = known;
    for (auto it = taken.cbegin(); it != taken.cend(); ++it)
        if (auto record = makeRecord(it->url, options.ownBundleID, home, language, seen))
            records << std::move(*record);
}

QString localizedName(const AppBundle& bundle, const QString& fallback, const QString& language)
{
    const std::optional<QString> base = bundle.text(QStringLiteral("CFBundleDisplayName"))
                                            ? bundle.text(QStringLiteral("CFBundleDisplayName"))
                                            : bundle.text(QStringLiteral("CFBundleName"));
    const std::optional<QString> localized = infoPlistStringsName(bundle, language);
    // A localized name that differs from the base only in case is passed over for the base's
    // spelling: with the base "Notes", "notes" gives "Notes" but "Notizen" is used. An empty base
    // leads on to the fallback.
    if (localized && (!base || localized->compare(*base, Qt::CaseInsensitive) != 0))
        return *localized;
    if (base && !base->isEmpty())
        return *base;
    return fallback;
}

std::optional<QString> infoPlistStringsName(const AppBundle& bundle, const QString& language)
{
    const QStringList localizations = bundle.localizations();
    if (localizations.isEmpty())
        return std::nullopt;
    const QString candidate = AppBundleRules::preferredLocalization(
        localizations, language, bundle.text(QStringLiteral("CFBundleDevelopmentRegion")).value_or(QString()));
    // A candidate in another language than the one asked for counts as none, so that localizedName
    // keeps the bundle's own name instead of showing a foreign one.
    if (candidate.isEmpty() || !localizationMatches(candidate, language))
        return std::nullopt;
    const auto strings = bundle.infoPlistStrings(candidate);
    if (!strings)
        return std::nullopt;
    for (const QString& key : {QStringLiteral("CFBundleDisplayName"), QStringLiteral("CFBundleName")}) {
        const QVariant value = strings->value(key);
        // A value equal to its key is an untranslated placeholder and is passed over, as are empty
        // and non-string values; the next key then gets its turn.
        if (value.typeId() == QMetaType::QString && !value.toString().isEmpty() && value.toString() != key)
            return value.toString();
    }
    return std::nullopt;
}

// Splits "zh_TW" into "zh" and "hant", reading the script from a script tag or from a region that
// implies one. Codes without such a part, "zh" or "pt-BR" for example, get an empty script.
std::pair<QString, QString> languageAndScript(const QString& code)
{
    const QString lowered = QString(code).replace(u'_', u'-').toLower();
    const QStringList parts = lowered.split(u'-', Qt::SkipEmptyParts);
    const QString language = parts.isEmpty() ? lowered : parts.first();
    QString script;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString& part = parts[i];
        if (part == QLatin1String("hans") || part == QLatin1String("cn") || part == QLatin1String("sg"))
            script = QStringLiteral("hans");
        else if (part == QLatin1String("hant") || part == QLatin1String("tw") || part == QLatin1String("hk") ||
                 part == QLatin1String("mo"))
            script = QStringLiteral("hant");
    }
    return {language, script};
}

bool localizationMatches(const QString& a, const QString& b)
{
    const auto [languageA, scriptA] = languageAndScript(a);
    const auto [languageB, scriptB] = languageAndScript(b);
    if (languageA != languageB)
        return false;
    // The script matters for Chinese alone: "pt-BR" matches "pt-PT", but "zh-TW" does not match
    // "zh-CN".
    return languageA != QLatin1String("zh") || scriptA == scriptB;
}

std::optional<QDateTime> lastUsedDate(const AppBundle& bundle)
{
    return bundle.executableAccessTime();
}

QList<qint64> versionComponents(const QString& version)
{
    QList<qint64> components;
    // Empty parts vanish, so "1..2" gives 1 and 2. A part that is not all ASCII digits, or too
    // large for 64 bits, counts as 0 but keeps its place: "2.1b.3" gives 2, 0, 3.
    for (const QString& part : version.split(u'.', Qt::SkipEmptyParts)) {
        const bool digits = std::all_of(part.begin(), part.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
        bool ok = false;
        const qint64 value = digits ? part.toLongLong(&ok) : 0;
        components << (ok ? value : 0);
    }
    return components;
}

int compareVersions(const QList<qint64>& a, const QList<qint64>& b)
{
    const qsizetype length = std::max(a.size(), b.size());
    for (qsizetype i = 0; i < length; ++i) {
        // The shorter version is filled up with zeros, so "1.2" equals "1.2.0" and a missing
        // version equals "0".
        const qint64 x = i < a.size() ? a[i] : 0;
        const qint64 y = i < b.size() ? b[i] : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

qint64 allocatedBytes(const QList<AppRecord>& records)
{
    QStringList paths;
    qint64 packages = 0;
    for (const AppRecord& record : records) {
        // A package's launcher entry stands for it; its files were measured when it was listed.
        if (record.source.kind == AppKind::package) {
            // A negative size counts as nothing, so it cannot reduce the total of the others.
            packages += std::max<qint64>(0, record.source.packageBytes);
            continue;
        }
        // Bundles and their extra paths are gathered first and measured together in one call after
        // the loop.
        paths << record.url << record.source.extraPaths;
    }
    return allocatedBytesOf(paths) + packages;
}

QCollator displayNameCollator()
{
    // The C locale's collator cannot compare digit runs by value; English order stands in for it.
    QLocale locale;
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English);
    QCollator collator(locale);
    // Digit runs compare by value, which puts "App 2" before "App 10".
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator;
}

void sortByDisplayName(QList<AppRecord>& records)
{
    const QCollator collator = displayNameCollator();
    // Being stable, the sort leaves apps whose names compare equal in the order they were added,
    // those from the folders ahead of those from the registry.
    std::stable_sort(records.begin(), records.end(), [&](const AppRecord& a, const AppRecord& b) {
        return collator.compare(a.displayName, b.displayName) < 0;
    });
}

}  // namespace tarnwick::AppInventory

/*
 * Finds installed Flatpak apps by reading the installations' folders directly, without running the
 * flatpak tool. Each app lies in "app/<id>" of an installation, where the link "current" leads to
 * an architecture and branch, and "active" there leads to the deployed commit. readApp follows
 * these two links by their text and checks each step before it reads metadata, launcher entry and
 * version from the commit's folder. apps and find build on readApp, while holds asks only whether
 * the app's folder exists. The Flatpak helpers check ids, read single values from file contents
 * and build an environment list.
 */
#include "apps/FlatpakInstallations.h"

#include "apps/DesktopEntry.h"
#include "platform/fs/DirWalker.h"
#include "platform/fs/StoredFile.h"
#include "platform/home/XdgDirs.h"
#include "platform/data/XmlShape.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QXmlStreamReader>

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {
namespace {

bool isRealFolder(const QString& path)
{
    // lstat does not follow links, so a link to a folder is not accepted as one.
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<QString> linkText(const QString& path)
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    // readlink cuts a long target silently, so a result that fills the buffer may be incomplete
    // and is refused. It adds no terminating zero either, which is why the length is passed on
    // below.
    if (n <= 0 || size_t(n) >= sizeof buffer)
        return std::nullopt;
    return QFile::decodeName(QByteArray(buffer, qsizetype(n)));
}

// A name the installation wrote itself: no separator, no "." or "..".
bool isPlainName(const QString& name)
{
    return !name.isEmpty() && name != u'.' && name != QLatin1String("..") && !name.contains(u'/');
}

// "current" names "<arch>/<branch>" and "active" a commit beside it; anything else (a path leaving the
// app's folder, a missing link) is not followed.
std::optional<std::pair<QString, QString>> currentBranch(const QString& deployPath)
{
    const auto current = linkText(deployPath + QStringLiteral("/current"));
    if (!current)
        return std::nullopt;
    const QStringList parts = current->split(u'/');
    // "x86_64/stable" gives the pair "x86_64" and "stable". "../stable" fails on its first part,
    // "/stable" on its empty one, and a target with more separators on the count.
    if (parts.size() != 2 || !isPlainName(parts[0]) || !isPlainName(parts[1]))
        return std::nullopt;
    return std::pair{parts[0], parts[1]};
}

QString metainfoPath(const QString& activePath, const QString& id)
{
    // The first candidate that exists wins, so the newer ".metainfo.xml" name goes before
    // ".appdata.xml" and the "metainfo" folder before "appdata".
    const QString files = activePath + QStringLiteral("/files/share/");
    for (const QString& candidate : {files + QStringLiteral("metainfo/") + id + QStringLiteral(".metainfo.xml"),
                                     files + QStringLiteral("metainfo/") + id + QStringLiteral(".appdata.xml"),
                                     files + QStringLiteral("appdata/") + id + QStringLiteral(".appdata.xml")})
        if (QFileInfo::exists(candidate))
            return candidate;
    return {};
}

std::optional<FlatpakApp> readApp(const FileFlatpakInstallations::Installation& installation, const QString& id)
{
    FlatpakApp app;
    app.id = id;
    app.installation = installation.name;
    app.installationPath = installation.path;
    app.deployPath = installation.path + QStringLiteral("/app/") + id;
    const auto branch = currentBranch(app.deployPath);
    // Without a usable "current" there is no deployed version to describe, and the app is left out
    // of the result.
    if (!branch)
        return std::nullopt;
    app.arch = branch->first;
    app.branch = branch->second;
    const QString branchPath = app.deployPath + u'/' + app.arch + u'/' + app.branch;
    // The architecture and branch folders are checked one by one, since a check of the full path
    // alone would follow a link in the middle.
    if (!isRealFolder(app.deployPath + u'/' + app.arch) || !isRealFolder(branchPath))
        return std::nullopt;
    const auto active = linkText(branchPath + QStringLiteral("/active"));
    // "active" must name a direct child of the branch folder, so activePath stays below the app's
    // own folder.
    if (!active || !isPlainName(*active) || !isRealFolder(branchPath + u'/' + *active))
        return std::nullopt;
    app.activePath = branchPath + u'/' + *active;

    // What cannot be read leaves its fields empty; the app is still installed and can be removed.
    if (const auto metadata = StoredFile::read(app.activePath + QStringLiteral("/metadata"), Flatpak::maxMetadataBytes,
                                               StoredFile::Links::refuse))
        app.command = Flatpak::keyFileValue(*metadata, QStringLiteral("Application"), QStringLiteral("command"));
    const QString desktopId = id + QStringLiteral(".desktop");
    if (const auto entry = DesktopEntries::read(
            app.activePath + QStringLiteral("/export/share/applications/") + desktopId, desktopId)) {
        // The desktop id is set only when the exported entry could be read, so an empty one means
        // that name and icon are empty too.
        app.desktopId = desktopId;
        app.name = entry->name;
        app.localizedNames = entry->localizedNames;
        app.icon = entry->icon;
    }
    if (const QString path = metainfoPath(app.activePath, id); !path.isEmpty())
        if (const auto xml = StoredFile::read(path, Flatpak::maxMetainfoBytes, StoredFile::Links::refuse))
            app.version = Flatpak::metainfoVersion(*xml);
    return app;
}

}  // namespace

FileFlatpakInstallations::FileFlatpakInstallations(QList<Installation> installations)
    : installations_(std::move(installations))
{
}

QList<FileFlatpakInstallations::Installation> FileFlatpakInstallations::installations() const
{
    if (!installations_.isEmpty())
        return installations_;
    // A relative value is treated like an unset one, as it would depend on the current directory.
    // Without usable variables the folders are "flatpak" in the user's data home and
    // "/var/lib/flatpak".
    QString user = qEnvironmentVariable("FLATPAK_USER_DIR");
    if (user.isEmpty() || !QDir::isAbsolutePath(user))
        user = XdgDirs::forHome(QDir::homePath()).dataHome + QStringLiteral("/flatpak");
    QString system = qEnvironmentVariable("FLATPAK_SYSTEM_DIR");
    if (system.isEmpty() || !QDir::isAbsolutePath(system))
        system = QStringLiteral("/var/lib/flatpak");
    // The user's installation comes first, and apps and find return their results in this order.
    return {{QStringLiteral("user"), QDir::cleanPath(user)}, {QStringLiteral("system"), QDir::cleanPath(system)}};
}

QList<FlatpakApp> FileFlatpakInstallations::apps() const
{
    QList<FlatpakApp> apps;
    for (const Installation& installation : installations()) {
        const auto names = DirWalker::listNames(installation.path + QStringLiteral("/app"), {.skipHidden = true});
        // A missing or unreadable "app" folder skips that installation only.
        if (!names)
            continue;
        for (const QString& id : *names) {
            if (!Flatpak::isValidAppId(id) || !isRealFolder(installation.path + QStringLiteral("/app/") + id))
                continue;
            // An app present in both installations is listed twice, once for each.
            if (auto app = readApp(installation, id))
                apps << std::move(*app);
        }
    }
    return apps;
}

QList<FlatpakApp> FileFlatpakInstallations::find(const QString& appId) const
{
    QList<FlatpakApp> found;
    // The id becomes part of a path below, so it is checked first; a valid one has no "/" and
    // cannot be "..".
    if (!Flatpak::isValidAppId(appId))
        return found;
    for (const Installation& installation : installations()) {
        if (!isRealFolder(installation.path + QStringLiteral("/app/") + appId))
            continue;
        if (auto app = readApp(installation, appId))
            found << std::move(*app);
    }
    return found;
}

bool FileFlatpakInstallations::holds(const QString& appId) const
{
    if (!Flatpak::isValidAppId(appId))
        return false;
    // Neither links nor files of the app are read, so this can be true for an app that find leaves
    // out because its "current" link is unusable.
    for (const Installation& installation : installations())
        if (isRealFolder(installation.path + QStringLiteral("/app/") + appId))
            return true;
    return false;
}

const FlatpakInstallations& FlatpakInstallations::system()
{
    // Built once for the process, but with no folders given, so the environment variables are read
    // again at each query.
    static const FileFlatpakInstallations instance;
    return instance;
}

namespace Flatpak {

bool isValidAppId(const QString& id)
{
    if (id.isEmpty() || id.size() > 255 || id.startsWith(u'.') || id.endsWith(u'.') || id.contains(QLatin1String("..")))
        return false;
    // Only ASCII letters and digits are accepted besides "_", "-" and ".": "org.example.Editor"
    // passes, while a name with a space or an accented letter does not.
    return std::all_of(id.begin(), id.end(), [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
               c == u'-' || c == u'.';
    });
}

QString keyFileValue(const QByteArray& text, const QString& group, const QString& key)
{
    const QByteArray header = '[' + group.toUtf8() + ']';
    bool inGroup = false;
    for (const QByteArray& rawLine : text.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (line.startsWith('[')) {
            // Any other header ends the group, and a repeated header of the same name opens it
            // again.
            inGroup = line == header;
            continue;
        }
        if (!inGroup || line.startsWith('#'))
            continue;
        const qsizetype equals = line.indexOf('=');
        // The key must match exactly apart from blanks around it: "command = editor" gives
        // "editor" for "command".
        if (equals <= 0 || line.left(equals).trimmed() != key.toUtf8())
            continue;
        QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
        const QString value = decoder.decode(line.mid(equals + 1).trimmed());
        // The first match decides: when it is not valid UTF-8 the result is empty and later lines
        // are not tried. Escapes in the value are left as written.
        return decoder.hasError() ? QString() : value;
    }
    return {};
}

QString metainfoVersion(const QByteArray& xml)
{
    // Shaped as the reader cannot take in time, or declaring entities: no version.
    if (XmlShape::check(xml))
        return {};
    QXmlStreamReader reader(xml);
    bool inReleases = false;
    // Malformed XML also makes atEnd true, so the loop ends there and the result is empty unless a
    // release came earlier.
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        // Stops before anything that depends on a document type or an unresolved entity is used.
        if (token == QXmlStreamReader::DTD || token == QXmlStreamReader::EntityReference)
            return {};
        if (token == QXmlStreamReader::StartElement) {
            if (reader.name() == QLatin1String("releases"))
                inReleases = true;
            else if (inReleases && reader.name() == QLatin1String("release")) {
                // A version longer than any real one is no version; a cut one would be a false one.
                const QStringView version = reader.attributes().value(QLatin1String("version"));
                // The first "release" inside "releases" decides, even when it has no version and
                // the result is empty; versions are not compared with each other.
                return version.size() > maxVersionLength ? QString() : version.toString();
            }
        } else if (token == QXmlStreamReader::EndElement && reader.name() == QLatin1String("releases")) {
            inReleases = false;
        }
    }
    return {};
}

QStringList toolEnvironment()
{
    // PATH and locale are fixed rather than taken over, so neither depends on the user's session.
    QStringList environment{QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("LC_ALL=C.UTF-8")};
    // Of the process's own environment only these are passed on, and only when not empty. The two
    // FLATPAK variables are the ones installations reads, so a program given this list sees the
    // same settings.
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "FLATPAK_USER_DIR", "FLATPAK_SYSTEM_DIR",
                             "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"}) {
        const QByteArray value = qgetenv(name);
        if (!value.isEmpty())
            environment << QString::fromLatin1(name) + u'=' + QFile::decodeName(value);
    }
    return environment;
}

}  // namespace Flatpak

}  // namespace tarnwick

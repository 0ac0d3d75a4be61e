/*
 * Decides whether a login item starts a program that is gone. Both checks first rule out items
 * that are not in effect, then work out the program, and answer false when it cannot be told from
 * the entry or unit. Autostart entries are judged by the Flatpak installations or the caller's
 * search path, user units by a fixed list of system folders.
 */
#include "apps/LoginItems.h"

#include "apps/DesktopEntry.h"
#include "platform/fs/DirWalker.h"
#include "apps/FlatpakInstallations.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

namespace tarnwick::LoginItems {
namespace {

// stat() follows links, so a link whose target is gone counts as missing.
bool exists(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0;
}

// lstat() looks at the link itself, so an enabling link counts even when its target is gone.
bool isLink(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The folders systemd looks a bare program name up in.
const QStringList kUnitSearchPath = {QStringLiteral("/usr/local/sbin"), QStringLiteral("/usr/local/bin"),
                                     QStringLiteral("/usr/sbin"),       QStringLiteral("/usr/bin"),
                                     QStringLiteral("/sbin"),           QStringLiteral("/bin")};

}  // namespace

QStringList enablingLinks(const QString& unitFolder, const QString& unitName)
{
    QStringList links;
    const auto folders = DirWalker::listNames(unitFolder);
    // A folder that cannot be listed gives no links, and isBrokenUserUnit then takes the unit as
    // not enabled.
    if (!folders)
        return links;
    for (const QString& folder : *folders) {
        if (!folder.endsWith(QLatin1String(".wants")) && !folder.endsWith(QLatin1String(".requires")))
            continue;
        const QString link = unitFolder + u'/' + folder + u'/' + unitName;
        if (isLink(link))
            links << link;
    }
    return links;
}

QString flatpakAppOfCommand(const QStringList& arguments)
{
    if (arguments.isEmpty() || arguments.first().section(u'/', -1) != QLatin1String("flatpak"))
        return {};
    const qsizetype run = arguments.indexOf(QStringLiteral("run"));
    // indexOf() gives -1 without a "run", and index 0 is the flatpak program itself.
    if (run < 1)
        return {};
    // The first argument without a leading dash settles it: in "flatpak run --branch=beta
    // org.example.App" that is index 3.
    for (qsizetype i = run + 1; i < arguments.size(); ++i) {
        if (arguments[i].startsWith(u'-'))
            continue;
        // "org.example.App//stable" names a branch after the id.
        const QString id = arguments[i].section(QStringLiteral("//"), 0, 0);
        return Flatpak::isValidAppId(id) ? id : QString();
    }
    return {};
}

bool isBrokenAutostartEntry(const QString& path, const QStringList& searchPath, const FlatpakInstallations& flatpaks)
{
    const auto entry = DesktopEntries::read(path);
    if (!entry || entry->hidden || entry->autostartEnabled == false || entry->exec.isEmpty())
        return false;
    const auto arguments = entry->arguments();
    if (!arguments || arguments->isEmpty())
        return false;
    // The app the entry names itself wins over the one parsed from its command. With either, only
    // the installations are asked and the program is not looked up.
    const QString flatpak = !entry->flatpakApp.isEmpty() ? entry->flatpakApp : flatpakAppOfCommand(*arguments);
    if (!flatpak.isEmpty())
        return Flatpak::isValidAppId(flatpak) && !flatpaks.holds(flatpak);
    const QString program = DesktopEntries::commandProgram(*arguments);
    // What the session expands ("$HOME/…", "~/…") cannot be told from here.
    if (program.isEmpty() || program.contains(u'$') || program.contains(u'{') || program.startsWith(u'~'))
        return false;
    if (program.startsWith(u'/'))
        return !exists(program);
    // A relative path with a slash depends on a working folder not known here, so it is not
    // judged.
    if (program.contains(u'/'))
        return false;
    return DesktopEntries::locateProgram(program, searchPath).isEmpty();
}

bool isBrokenUserUnit(const QString& unitPath, const QString& home, const std::optional<QStringList>& searchPath)
{
    const QString name = unitPath.section(u'/', -1);
    // A name with "@" is a template or an instance of one, which unitProgram does not expand.
    if (!name.endsWith(QLatin1String(".service")) || name.contains(u'@'))
        return false;
    const QString folder = unitPath.section(u'/', 0, -2);
    if (enablingLinks(folder, name).isEmpty())
        return false;
    // A masked or unreadable unit yields no texts, hence no program, and is not called broken.
    const QList<QByteArray> texts = userUnitTexts(unitPath, searchPath ? *searchPath : userUnitSearchPath(home));
    const auto program = unitProgram(texts, home, name);
    if (!program || program->contains(u'$'))
        return false;
    if (program->startsWith(u'/'))
        return !exists(*program);
    if (program->contains(u'/'))
        return false;
    // The searchPath parameter lists folders of unit files, not of programs, so it has no part in
    // this lookup.
    return DesktopEntries::locateProgram(*program, kUnitSearchPath).isEmpty();
}

}  // namespace tarnwick::LoginItems

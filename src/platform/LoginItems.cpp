#include "platform/LoginItems.h"

#include "platform/DesktopEntry.h"
#include "platform/DirWalker.h"
#include "platform/FlatpakInstallations.h"
#include "platform/StoredFile.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>

#include <sys/stat.h>

namespace tarnwick::LoginItems {
namespace {

bool exists(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0;
}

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

std::optional<QString> unitProgram(const QByteArray& unitText, const QString& home)
{
    bool inService = false;
    QString command;
    for (const QByteArray& rawLine : unitText.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith('#') || line.startsWith(';'))
            continue;
        if (line.startsWith('[')) {
            inService = line == "[Service]";
            continue;
        }
        if (!inService)
            continue;
        const qsizetype equals = line.indexOf('=');
        if (equals <= 0 || line.left(equals).trimmed() != "ExecStart")
            continue;
        QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
        const QString value = decoder.decode(line.mid(equals + 1).trimmed());
        if (decoder.hasError())
            return std::nullopt;
        // An empty assignment resets the list; the first command is the one that starts.
        if (value.isEmpty())
            command.clear();
        else if (command.isEmpty())
            command = value;
    }
    qsizetype at = 0;
    while (at < command.size() && QStringLiteral("@-:+!").contains(command[at]))
        ++at;
    command = command.mid(at);
    if (command.isEmpty())
        return std::nullopt;
    QString word;
    if (command[0] == u'"' || command[0] == u'\'') {
        const qsizetype close = command.indexOf(command[0], 1);
        if (close < 0)
            return std::nullopt;
        word = command.mid(1, close - 1);
    } else {
        word = command.section(QRegularExpression(QStringLiteral("\\s")), 0, 0);
    }
    QString program;
    for (qsizetype i = 0; i < word.size(); ++i) {
        if (word[i] != u'%') {
            program += word[i];
            continue;
        }
        if (i + 1 < word.size() && word[i + 1] == u'%')
            program += u'%';
        else if (i + 1 < word.size() && word[i + 1] == u'h')
            program += home;
        else
            return std::nullopt;
        ++i;
    }
    if (program.isEmpty())
        return std::nullopt;
    return program;
}

QStringList enablingLinks(const QString& unitFolder, const QString& unitName)
{
    QStringList links;
    const auto folders = DirWalker::listNames(unitFolder);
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
    if (run < 1)
        return {};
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
    const QString flatpak = !entry->flatpakApp.isEmpty() ? entry->flatpakApp : flatpakAppOfCommand(*arguments);
    if (!flatpak.isEmpty())
        return Flatpak::isValidAppId(flatpak) && !flatpaks.holds(flatpak);
    const QString program = DesktopEntries::commandProgram(*arguments);
    // What the session expands ("$HOME/…", "~/…") cannot be told from here.
    if (program.isEmpty() || program.contains(u'$') || program.contains(u'{') || program.startsWith(u'~'))
        return false;
    if (program.startsWith(u'/'))
        return !exists(program);
    if (program.contains(u'/'))
        return false;
    return DesktopEntries::locateProgram(program, searchPath).isEmpty();
}

bool isBrokenUserUnit(const QString& unitPath, const QString& home)
{
    const QString name = unitPath.section(u'/', -1);
    if (!name.endsWith(QLatin1String(".service")) || name.contains(u'@'))
        return false;
    const QString folder = unitPath.section(u'/', 0, -2);
    if (enablingLinks(folder, name).isEmpty())
        return false;
    const auto text = StoredFile::read(unitPath, maxUnitBytes);
    if (!text)
        return false;
    const auto program = unitProgram(*text, home);
    if (!program || program->contains(u'$'))
        return false;
    if (program->startsWith(u'/'))
        return !exists(*program);
    if (program->contains(u'/'))
        return false;
    return DesktopEntries::locateProgram(*program, kUnitSearchPath).isEmpty();
}

}  // namespace tarnwick::LoginItems

// Unit files read the way systemd's user manager reads them: the unit file found first on the search path,
// then its drop-ins, lines continued with a backslash, comments skipped anywhere, and ExecStart= lists that
// an empty assignment resets.
#include "apps/LoginItems.h"

#include "platform/fs/DirWalker.h"
#include "platform/fs/StoredFile.h"
#include "platform/home/XdgDirs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QStringDecoder>

#include <sys/stat.h>

namespace tarnwick::LoginItems {
namespace {

bool isWhitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

QByteArray stripped(QByteArrayView text)
{
    qsizetype begin = 0, end = text.size();
    while (begin < end && isWhitespace(text[begin]))
        ++begin;
    while (end > begin && isWhitespace(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin).toByteArray();
}

// The logical lines of a unit file: comment lines dropped, even inside a continued line, and a line whose
// last backslash is not itself escaped joined to the next with a blank in its place.
QList<QByteArray> logicalLines(QByteArray text)
{
    if (text.startsWith("\xEF\xBB\xBF"))
        text.remove(0, 3);
    QList<QByteArray> lines;
    QByteArray continued;
    bool continuing = false;
    for (const QByteArray& line : text.split('\n')) {
        qsizetype first = 0;
        while (first < line.size() && isWhitespace(line[first]))
            ++first;
        if (first < line.size() && (line[first] == '#' || line[first] == ';'))
            continue;
        QByteArray joined = continuing ? continued + line : line;
        bool escaped = false;
        for (const char c : joined)
            escaped = !escaped && c == '\\';
        if (escaped) {
            joined[joined.size() - 1] = ' ';
            continued = std::move(joined);
            continuing = true;
            continue;
        }
        continuing = false;
        continued.clear();
        lines << std::move(joined);
    }
    if (continuing)
        lines << std::move(continued);
    return lines;
}

// The ExecStart= command lines of [Service] after the texts, in order.
std::optional<QStringList> execStartLines(const QList<QByteArray>& texts)
{
    QStringList commands;
    for (const QByteArray& text : texts) {
        bool inService = false;
        for (const QByteArray& raw : logicalLines(text)) {
            const QByteArray line = stripped(raw);
            if (line.isEmpty())
                continue;
            if (line.startsWith('[') && line.endsWith(']')) {
                inService = line == "[Service]";
                continue;
            }
            const qsizetype equals = line.indexOf('=');
            if (!inService || equals <= 0 || stripped(QByteArrayView(line).first(equals)) != "ExecStart")
                continue;
            QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
            const QString value = decoder.decode(stripped(QByteArrayView(line).sliced(equals + 1)));
            if (decoder.hasError())
                return std::nullopt;
            // An empty assignment resets the list.
            if (value.isEmpty())
                commands.clear();
            else
                commands << value;
        }
    }
    return commands;
}

std::optional<QChar> escapedCharacter(const QString& text, qsizetype& i)
{
    // `i` is at the backslash; on return at the last character of the escape.
    if (i + 1 >= text.size())
        return std::nullopt;
    const QChar c = text[++i];
    switch (c.unicode()) {
    case u'\\':
    case u'"':
    case u'\'': return c;
    case u's': return QChar(u' ');
    case u't': return QChar(u'\t');
    case u'n': return QChar(u'\n');
    case u'x': {
        bool ok = false;
        const uint value = text.mid(i + 1, 2).toUInt(&ok, 16);
        if (!ok || text.mid(i + 1, 2).size() != 2 || value == 0)
            return std::nullopt;
        i += 2;
        return QChar(char16_t(value));
    }
    default: return std::nullopt;
    }
}

// The first word of a command line, quotes removed and C escapes resolved; none when it cannot be read.
std::optional<QString> firstWord(const QString& command)
{
    QString word;
    QChar quote;
    bool started = false;
    for (qsizetype i = 0; i < command.size(); ++i) {
        const QChar c = command[i];
        if (quote.isNull() && c.isSpace() && started)
            return word;
        if (quote.isNull() && c.isSpace())
            continue;
        started = true;
        if (!quote.isNull() && c == quote) {
            quote = QChar();
        } else if (quote.isNull() && (c == u'"' || c == u'\'')) {
            quote = c;
        } else if (c == u'\\') {
            const auto escaped = escapedCharacter(command, i);
            if (!escaped)
                return std::nullopt;
            word += *escaped;
        } else {
            word += c;
        }
    }
    if (!quote.isNull())
        return std::nullopt;
    return word;
}

bool isRegularOrLink(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
}

// A drop-in or unit that is empty or a link to /dev/null masks what it stands for.
bool isMask(const QString& path)
{
    return QFileInfo(path).canonicalFilePath() == QLatin1String("/dev/null");
}

// The drop-in folders' names for a unit: "<unit>.d", then each "<prefix>-.<type>.d" of its dashed prefixes,
// longest first, then "<type>.d".
QStringList dropInFolderNames(const QString& unitName)
{
    const qsizetype dot = unitName.lastIndexOf(u'.');
    if (dot <= 0)
        return {unitName + QStringLiteral(".d")};
    const QString stem = unitName.left(dot);
    const QString type = unitName.mid(dot + 1);
    QStringList names{unitName + QStringLiteral(".d")};
    for (qsizetype dash = stem.lastIndexOf(u'-', stem.endsWith(u'-') ? -2 : -1); dash > 0;
         dash = stem.lastIndexOf(u'-', dash - 1))
        names << stem.left(dash + 1) + u'.' + type + QStringLiteral(".d");
    names << type + QStringLiteral(".d");
    return names;
}

}  // namespace

QStringList userUnitSearchPath(const QString& home, const XdgDirs::Lookup& lookup)
{
    const XdgDirs::Lookup read = lookup ? lookup : [](const char* name) { return qEnvironmentVariable(name); };
    const XdgDirs dirs = XdgDirs::forHome(home, read);
    const auto absoluteList = [&](const char* name, const QStringList& fallback) {
        QStringList folders;
        for (const QString& dir : read(name).split(u':', Qt::SkipEmptyParts))
            if (QDir::isAbsolutePath(dir))
                folders << QDir::cleanPath(dir);
        return folders.isEmpty() ? fallback : folders;
    };
    const QString runtimeValue = read("XDG_RUNTIME_DIR");
    const QString runtime =
        QDir::isAbsolutePath(runtimeValue) ? QDir::cleanPath(runtimeValue) + QStringLiteral("/systemd") : QString();
    const QString user = QStringLiteral("/systemd/user");
    QStringList path{dirs.configHome + QStringLiteral("/systemd/user.control")};
    if (!runtime.isEmpty())
        path << runtime + QStringLiteral("/user.control") << runtime + QStringLiteral("/transient")
             << runtime + QStringLiteral("/generator.early");
    path << dirs.configHome + user;
    for (const QString& dir : absoluteList("XDG_CONFIG_DIRS", {QStringLiteral("/etc/xdg")}))
        path << dir + user;
    path << QStringLiteral("/etc/systemd/user");
    if (!runtime.isEmpty())
        path << runtime + QStringLiteral("/user");
    path << QStringLiteral("/run/systemd/user");
    if (!runtime.isEmpty())
        path << runtime + QStringLiteral("/generator");
    path << dirs.dataHome + user;
    for (const QString& dir : dirs.dataDirs)
        path << dir + user;
    // The system's data folders come with the packaged units even when $XDG_DATA_DIRS names others.
    path << QStringLiteral("/usr/local/lib/systemd/user") << QStringLiteral("/usr/local/share/systemd/user")
         << QStringLiteral("/usr/lib/systemd/user") << QStringLiteral("/usr/share/systemd/user");
    if (!runtime.isEmpty())
        path << runtime + QStringLiteral("/generator.late");
    path.removeDuplicates();
    return path;
}

QList<QByteArray> userUnitTexts(const QString& unitPath, const QStringList& searchPath)
{
    const QString name = unitPath.section(u'/', -1);
    QString fragment = unitPath;
    for (const QString& folder : searchPath) {
        if (isRegularOrLink(folder + u'/' + name)) {
            fragment = folder + u'/' + name;
            break;
        }
    }
    QList<QByteArray> texts;
    if (isMask(fragment))
        return texts;
    const auto unit = StoredFile::read(fragment, maxUnitBytes);
    if (!unit)
        return texts;
    texts << *unit;

    // Drop-ins of every folder apply in the order of their file names; of two with one name, the one of the
    // earlier folder on the search path.
    QMap<QString, QString> dropIns;
    for (const QString& folder : searchPath)
        for (const QString& dropInFolder : dropInFolderNames(name)) {
            const QString dir = folder + u'/' + dropInFolder;
            const auto names = DirWalker::listNames(dir);
            if (!names)
                continue;
            for (const QString& file : *names)
                if (file.endsWith(QLatin1String(".conf")) && !dropIns.contains(file))
                    dropIns.insert(file, dir + u'/' + file);
        }
    for (const QString& path : std::as_const(dropIns)) {
        if (isMask(path))
            continue;
        if (const auto text = StoredFile::read(path, maxUnitBytes))
            texts << *text;
    }
    return texts;
}

std::optional<QString> unitProgram(const QList<QByteArray>& texts, const QString& home)
{
    const auto commands = execStartLines(texts);
    if (!commands || commands->isEmpty())
        return std::nullopt;
    // The first command is the one that starts.
    QString command = commands->first();
    qsizetype at = 0;
    while (at < command.size() && QStringLiteral("@-:+!").contains(command[at]))
        ++at;
    const auto word = firstWord(command.mid(at));
    if (!word)
        return std::nullopt;
    QString program;
    for (qsizetype i = 0; i < word->size(); ++i) {
        if ((*word)[i] != u'%') {
            program += (*word)[i];
            continue;
        }
        if (i + 1 < word->size() && (*word)[i + 1] == u'%')
            program += u'%';
        else if (i + 1 < word->size() && (*word)[i + 1] == u'h')
            program += home;
        else
            return std::nullopt;
        ++i;
    }
    if (program.isEmpty())
        return std::nullopt;
    return program;
}

std::optional<QString> unitProgram(const QByteArray& unitText, const QString& home)
{
    return unitProgram(QList<QByteArray>{unitText}, home);
}

}  // namespace tarnwick::LoginItems

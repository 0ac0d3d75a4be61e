// Unit files read the way systemd's user manager reads them: the unit file found first on the search path,
// then its drop-ins, lines ended by LF, CR or NUL and continued with a backslash, comments skipped anywhere,
// ExecStart= lists that an empty assignment resets, and the program's quotes, C escapes and specifiers.
#include "apps/LoginItems.h"

#include "platform/fs/DirWalker.h"
#include "platform/fs/StoredFile.h"
#include "platform/home/XdgDirs.h"
#include "platform/system/UserAccounts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QUtf8StringView>

#include <cctype>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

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

// The raw lines of a unit file. A line ends at LF, CR or NUL; a run of different ones ("\r\n", "\n\r")
// ends one line, the same one twice ends two, and nothing joins a NUL to what follows it.
QList<QByteArrayView> rawLines(QByteArrayView text)
{
    constexpr unsigned lf = 1, cr = 2, nul = 4;
    const auto kind = [](char c) -> unsigned { return c == '\n' ? lf : c == '\r' ? cr : c == '\0' ? nul : 0; };
    QList<QByteArrayView> lines;
    qsizetype begin = 0, i = 0;
    while (i < text.size()) {
        unsigned seen = kind(text[i]);
        if (!seen) {
            ++i;
            continue;
        }
        lines << text.sliced(begin, i - begin);
        ++i;
        while (i < text.size() && !(seen & nul)) {
            const unsigned next = kind(text[i]);
            if (!next || (seen & next))
                break;
            seen |= next;
            ++i;
        }
        begin = i;
    }
    if (begin < text.size())
        lines << text.sliced(begin);
    return lines;
}

// The logical lines of a unit file: comment lines dropped, even inside a continued line, and a line whose
// last backslash is not itself escaped joined to the next with a blank in its place. The joined text ends
// in that blank, so each line's own escape state starts afresh and every byte is looked at once.
QList<QByteArray> logicalLines(QByteArrayView text)
{
    if (text.startsWith("\xEF\xBB\xBF"))
        text = text.sliced(3);
    QList<QByteArray> lines;
    QByteArray continued;
    bool continuing = false;
    for (const QByteArrayView line : rawLines(text)) {
        qsizetype first = 0;
        while (first < line.size() && isWhitespace(line[first]))
            ++first;
        if (first < line.size() && (line[first] == '#' || line[first] == ';'))
            continue;
        bool escaped = false;
        for (const char c : line)
            escaped = !escaped && c == '\\';
        continued += line;
        if (escaped) {
            continued[continued.size() - 1] = ' ';
            continuing = true;
            continue;
        }
        continuing = false;
        lines << std::exchange(continued, {});
    }
    if (continuing)
        lines << std::move(continued);
    return lines;
}

// The ExecStart= values of [Service] after the texts, in order; an entry is none where its line is not
// UTF-8, since what the manager makes of that cannot be told.
QList<std::optional<QByteArray>> execStartValues(const QList<QByteArray>& texts)
{
    QList<std::optional<QByteArray>> values;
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
            const QByteArray value = stripped(QByteArrayView(line).sliced(equals + 1));
            // An empty assignment resets the list.
            if (value.isEmpty())
                values.clear();
            else if (QUtf8StringView(value).isValidUtf8())
                values << value;
            else
                values << std::nullopt;
        }
    }
    return values;
}

void appendUtf8(QByteArray& out, char32_t code)
{
    const char32_t one[] = {code};
    out += QString::fromUcs4(one, 1).toUtf8();
}

// The bytes of the C escape at `i` (the backslash); on return `i` is at its last character. None for an
// escape the manager refuses, or one that makes a NUL.
std::optional<QByteArray> cEscape(QByteArrayView text, qsizetype& i)
{
    if (i + 1 >= text.size())
        return std::nullopt;
    const char c = text[++i];
    const auto number = [&](qsizetype digits, int base) -> std::optional<char32_t> {
        if (i + digits >= text.size())
            return std::nullopt;
        bool ok = false;
        const QByteArrayView part = text.sliced(i + 1, digits);
        for (const char d : part)
            if (!(base == 8 ? (d >= '0' && d <= '7') : std::isxdigit(static_cast<unsigned char>(d))))
                return std::nullopt;
        const char32_t value = part.toByteArray().toUInt(&ok, base);
        if (!ok || value == 0)
            return std::nullopt;
        i += digits;
        return value;
    };
    switch (c) {
    case '\\':
    case '"':
    case '\'': return QByteArray(1, c);
    case 'a': return QByteArray("\a");
    case 'b': return QByteArray("\b");
    case 'f': return QByteArray("\f");
    case 'n': return QByteArray("\n");
    case 'r': return QByteArray("\r");
    case 's': return QByteArray(" ");
    case 't': return QByteArray("\t");
    case 'v': return QByteArray("\v");
    // One byte, whatever it makes of the text around it: "\xc3\xa9" is the two bytes of "é".
    case 'x': {
        const auto value = number(2, 16);
        return value ? std::optional(QByteArray(1, char(*value))) : std::nullopt;
    }
    case 'u':
    case 'U': {
        const auto value = number(c == 'u' ? 4 : 8, 16);
        if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF))
            return std::nullopt;
        QByteArray out;
        appendUtf8(out, *value);
        return out;
    }
    default:
        if (c >= '0' && c <= '7') {
            --i;
            const auto value = number(3, 8);
            return value && *value < 256 ? std::optional(QByteArray(1, char(*value))) : std::nullopt;
        }
        return std::nullopt;
    }
}

// The first word of a command line as bytes, quotes removed and C escapes resolved; none when it cannot be
// read.
std::optional<QByteArray> firstWord(QByteArrayView command)
{
    QByteArray word;
    char quote = 0;
    qsizetype i = 0;
    while (i < command.size() && isWhitespace(command[i]))
        ++i;
    for (; i < command.size(); ++i) {
        const char c = command[i];
        if (!quote && isWhitespace(c))
            return word;
        if (quote && c == quote) {
            quote = 0;
        } else if (!quote && (c == '"' || c == '\'')) {
            quote = c;
        } else if (c == '\\') {
            const auto bytes = cEscape(command, i);
            if (!bytes)
                return std::nullopt;
            word += *bytes;
        } else {
            word += c;
        }
    }
    if (quote)
        return std::nullopt;
    return word;
}

// The program with the specifiers expanded that stand for the same thing in every user manager; none for
// any other, whose value here cannot be told.
std::optional<QByteArray> expandedProgram(QByteArrayView word, const QString& home, const QString& unitName)
{
    QByteArray program;
    for (qsizetype i = 0; i < word.size(); ++i) {
        if (word[i] != '%') {
            program += word[i];
            continue;
        }
        if (++i >= word.size())
            return std::nullopt;
        const QString stem = unitName.section(u'.', 0, -2);
        switch (word[i]) {
        case '%': program += '%'; break;
        case 'h': program += QFile::encodeName(home); break;
        case 'n':
            if (unitName.isEmpty())
                return std::nullopt;
            program += QFile::encodeName(unitName);
            break;
        case 'N':
        case 'p':
            // No template reaches here, so the prefix is the whole name before the type.
            if (stem.isEmpty() || unitName.contains(u'@'))
                return std::nullopt;
            program += QFile::encodeName(stem);
            break;
        case 'u':
        case 'U': {
            const auto account = UserAccounts::lookup(::getuid());
            if (!account)
                return std::nullopt;
            program += word[i] == 'u' ? QFile::encodeName(account->name) : QByteArray::number(account->uid);
            break;
        }
        default: return std::nullopt;
        }
    }
    return program;
}

// What the manager would refuse as a program name: control characters, quotes and backslashes.
bool isSafeProgram(QByteArrayView program)
{
    for (const char c : program) {
        const auto u = static_cast<unsigned char>(c);
        if (u < ' ' || u == 0x7F || c == '\\' || c == '"' || c == '\'')
            return false;
    }
    return true;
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
        const auto text = StoredFile::read(path, maxUnitBytes);
        // A drop-in that cannot be read may reset the command, so the unit cannot be judged.
        if (!text && text.error() != StoredFile::ReadError::missing)
            return {};
        if (text)
            texts << *text;
    }
    return texts;
}

std::optional<QString> unitProgram(const QList<QByteArray>& texts, const QString& home, const QString& unitName)
{
    const auto values = execStartValues(texts);
    // The first command is the one that starts.
    if (values.isEmpty() || !values.first())
        return std::nullopt;
    auto word = firstWord(*values.first());
    if (!word)
        return std::nullopt;
    // The prefixes belong to the word as unquoted: "-/bin/x" in quotes still ignores a failure.
    qsizetype at = 0;
    while (at < word->size() && std::string_view("@-:+!").find((*word)[at]) != std::string_view::npos)
        ++at;
    const auto program = expandedProgram(QByteArrayView(*word).sliced(at), home, unitName);
    if (!program || program->isEmpty() || !isSafeProgram(*program) || !QUtf8StringView(*program).isValidUtf8())
        return std::nullopt;
    return QString::fromUtf8(*program);
}

std::optional<QString> unitProgram(const QByteArray& unitText, const QString& home, const QString& unitName)
{
    return unitProgram(QList<QByteArray>{unitText}, home, unitName);
}

}  // namespace tarnwick::LoginItems

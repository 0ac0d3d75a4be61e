#include "app/LaunchAtLogin.h"

#include "platform/home/AppPaths.h"
#include "platform/fs/AtomicWriter.h"
#include "platform/home/Defaults.h"
#include "platform/fs/StoredFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>

namespace tarnwick {
namespace {

constexpr qint64 kMaxEntryBytes = 64 * 1024;
const QString kEntryName = QStringLiteral("Tarnwick.desktop");

bool hasControlCharacter(const QString& text)
{
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    return false;
}

// Characters that force quoting in an Exec argument, and those escaped inside the quotes.
bool isReserved(QChar c)
{
    return QStringView(u" \t\n\"'\\><~|&;$*?#()`").contains(c);
}
bool isEscapedInQuotes(QChar c)
{
    return c == u'"' || c == u'`' || c == u'$' || c == u'\\';
}

// The key-file string escapes, undone before the Exec quoting is read.
std::optional<QString> unescapeString(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] != u'\\') {
            out += value[i];
            continue;
        }
        if (++i == value.size())
            return std::nullopt;
        switch (value[i].unicode()) {
        case 's': out += u' '; break;
        case 'n': out += u'\n'; break;
        case 't': out += u'\t'; break;
        case 'r': out += u'\r'; break;
        case '\\': out += u'\\'; break;
        default: return std::nullopt;
        }
    }
    return out;
}

struct Entry {
    std::optional<QString> exec;
    bool hidden = false;
    bool gnomeDisabled = false;  // X-GNOME-Autostart-enabled=false
    std::optional<QStringList> onlyShowIn;
    std::optional<QStringList> notShowIn;
    std::optional<QString> tryExec;
};

// A list value: items ended by ";" ("\;" is a ";" inside an item), empty items dropped.
QStringList listValue(QStringView value)
{
    QStringList items;
    QString item;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] == u'\\' && i + 1 < value.size() && value[i + 1] == u';') {
            item += u';';
            ++i;
        } else if (value[i] == u';') {
            if (!item.isEmpty())
                items << item;
            item.clear();
        } else {
            item += value[i];
        }
    }
    if (!item.isEmpty())
        items << item;
    return items;
}

// Whether `program` (absolute, or a name looked up in PATH) is an executable file, as the session checks
// TryExec before it starts an entry.
bool isInstalledProgram(const QString& program)
{
    const auto runnable = [](const QString& path) {
        const QFileInfo info(path);
        return info.isFile() && info.isExecutable();
    };
    if (program.isEmpty())
        return false;
    if (program.startsWith(u'/'))
        return runnable(program);
    if (program.contains(u'/'))
        return false;
    for (const QString& folder : qEnvironmentVariable("PATH").split(u':', Qt::SkipEmptyParts))
        if (folder.startsWith(u'/') && runnable(folder + u'/' + program))
            return true;
    return false;
}

// Whether the session starts the entry at all: not hidden, not turned off in GNOME's settings, meant
// for the current desktop (XDG_CURRENT_DESKTOP, a ":"-separated list), and its TryExec installed.
bool sessionStartsEntry(const Entry& entry)
{
    if (entry.hidden || entry.gnomeDisabled)
        return false;
    const QStringList desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(u':', Qt::SkipEmptyParts);
    const auto listed = [&desktops](const QStringList& list) {
        return std::any_of(desktops.cbegin(), desktops.cend(), [&list](const QString& d) { return list.contains(d); });
    };
    if (entry.onlyShowIn && !listed(*entry.onlyShowIn))
        return false;
    if (entry.notShowIn && listed(*entry.notShowIn))
        return false;
    if (entry.tryExec) {
        const std::optional<QString> program = unescapeString(*entry.tryExec);
        if (!program || !isInstalledProgram(*program))
            return false;
    }
    return true;
}

// The keys of the [Desktop Entry] group we care about; none when the text is not a readable entry.
std::optional<Entry> parseEntry(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    Entry entry;
    bool inMainGroup = false, sawMainGroup = false;
    for (QStringView line : QStringView(text).split(u'\n')) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            inMainGroup = line == u"[Desktop Entry]";
            sawMainGroup = sawMainGroup || inMainGroup;
            continue;
        }
        if (!inMainGroup)
            continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            return std::nullopt;
        const QStringView key = line.left(eq).trimmed();
        const QStringView value = line.mid(eq + 1).trimmed();
        if (key == u"Exec")
            entry.exec = value.toString();
        else if (key == u"Hidden")
            entry.hidden = value == u"true";
        else if (key == u"X-GNOME-Autostart-enabled")
            entry.gnomeDisabled = value == u"false";
        else if (key == u"OnlyShowIn")
            entry.onlyShowIn = listValue(value);
        else if (key == u"NotShowIn")
            entry.notShowIn = listValue(value);
        else if (key == u"TryExec")
            entry.tryExec = value.toString();
    }
    if (!sawMainGroup)
        return std::nullopt;
    return entry;
}

}  // namespace

LaunchAtLogin::LaunchAtLogin(std::optional<QString> autostartFolder, std::optional<QString> executable)
    : folder_(autostartFolder ? *autostartFolder : defaultAutostartFolder()),
      executable_(executable ? *executable : QCoreApplication::applicationFilePath())
{
}

QString LaunchAtLogin::defaultAutostartFolder()
{
    // configFolder() is <config home>/Tarnwick; autostart lies beside it.
    return QFileInfo(AppPaths::configFolder()).path() + QStringLiteral("/autostart");
}

QString LaunchAtLogin::entryPath() const
{
    return folder_ + u'/' + kEntryName;
}

QString LaunchAtLogin::quoteExecArgument(const QString& argument)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (isEscapedInQuotes(c))
            quoted += u'\\';
        if (c == u'%')
            quoted += u'%';  // "%" starts a field code
        quoted += c;
    }
    quoted += u'"';
    // The string escape of the key file comes on top: every backslash is doubled.
    return quoted.replace(u'\\', QStringLiteral("\\\\"));
}

std::optional<QStringList> LaunchAtLogin::parseExec(const QString& value)
{
    const std::optional<QString> unescaped = unescapeString(value);
    if (!unescaped)
        return std::nullopt;
    const QString& s = *unescaped;
    QStringList arguments;
    qsizetype i = 0;
    while (i < s.size()) {
        if (s[i] == u' ') {
            ++i;
            continue;
        }
        QString argument;
        if (s[i] == u'"') {
            for (++i;; ++i) {
                if (i == s.size())
                    return std::nullopt;  // unterminated quote
                const QChar c = s[i];
                if (c == u'"')
                    break;
                if (c == u'\\') {
                    if (i + 1 == s.size() || !isEscapedInQuotes(s[i + 1]))
                        return std::nullopt;
                    argument += s[++i];
                } else if (c == u'%') {
                    if (i + 1 == s.size() || s[i + 1] != u'%')
                        return std::nullopt;  // a field code
                    argument += s[++i];
                } else {
                    argument += c;
                }
            }
            ++i;
            if (i < s.size() && s[i] != u' ')
                return std::nullopt;
        } else {
            for (; i < s.size() && s[i] != u' '; ++i) {
                const QChar c = s[i];
                if (isReserved(c))
                    return std::nullopt;
                if (c == u'%') {
                    if (i + 1 == s.size() || s[i + 1] != u'%')
                        return std::nullopt;
                    ++i;
                }
                argument += c;
            }
        }
        arguments << argument;
    }
    return arguments;
}

std::expected<QByteArray, QString> LaunchAtLogin::entryText(const QString& executable)
{
    if (executable.isEmpty() || !QDir::isAbsolutePath(executable))
        return std::unexpected(QStringLiteral("the executable path is not absolute: ") + executable);
    if (hasControlCharacter(executable))
        return std::unexpected(QStringLiteral("the executable path holds a control character"));
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=Tarnwick\n"
                                        "Icon=tarnwick\n"
                                        "Exec=%1\n"
                                        "TryExec=%2\n"
                                        "Terminal=false\n"
                                        "X-GNOME-Autostart-enabled=true\n")
                             .arg(quoteExecArgument(executable),
                                  // Once the program is uninstalled the session skips the entry.
                                  QString(executable).replace(u'\\', QStringLiteral("\\\\")));
    return text.toUtf8();
}

LaunchAtLogin::Status LaunchAtLogin::status() const
{
    const auto bytes = StoredFile::read(entryPath(), kMaxEntryBytes, StoredFile::Links::refuse);
    if (!bytes)
        return Status::notRegistered;
    const std::optional<Entry> entry = parseEntry(*bytes);
    if (!entry || !entry->exec || !sessionStartsEntry(*entry))
        return Status::notRegistered;
    const std::optional<QStringList> arguments = parseExec(*entry->exec);
    if (!arguments || *arguments != QStringList{executable_})
        return Status::notRegistered;
    return Status::enabled;
}

std::expected<void, QString> LaunchAtLogin::registerApp() const
{
    const auto text = entryText(executable_);
    if (!text)
        return std::unexpected(text.error());
    const QFileInfo folder(folder_);
    if (folder.exists() && !folder.isDir())
        return std::unexpected(QStringLiteral("the autostart folder is not a folder: ") + folder_);
    if (!QDir().mkpath(folder_))
        return std::unexpected(QStringLiteral("cannot create ") + folder_);
    return AtomicWriter::write(entryPath(), *text);
}

std::expected<void, QString> LaunchAtLogin::unregisterApp() const
{
    const QString path = entryPath();
    const QFileInfo entry(path);
    if (!entry.exists() && !entry.isSymLink())
        return {};
    if (entry.isDir() && !entry.isSymLink())
        return std::unexpected(QStringLiteral("not an entry: ") + path);
    if (!QFile::remove(path))
        return std::unexpected(QStringLiteral("cannot remove ") + path);
    return {};
}

void applyLaunchAtLoginDefault(Defaults& defaults, const LaunchAtLogin& launchAtLogin, const QString& runningExecutable,
                               const QString& installedPath)
{
    const QString appliedKey = QString::fromLatin1(kLaunchAtLoginDefaultAppliedKey);
    if (defaults.boolValue(appliedKey))
        return;
    if (defaults.boolValue(QString::fromLatin1(kWelcomeHasShownKey))) {
        defaults.set(appliedKey, true);
        return;
    }
    // Only the installed copy decides; a copy run from a build or download folder leaves the decision open.
    if (runningExecutable != installedPath)
        return;
    defaults.set(appliedKey, true);
    if (launchAtLogin.status() == LaunchAtLogin::Status::notRegistered)
        (void)launchAtLogin.registerApp();
}

}  // namespace tarnwick

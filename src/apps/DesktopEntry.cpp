/*
 * Turns freedesktop desktop files into DesktopEntry values and works out which program an entry's
 * Exec starts. The folder readers find the files and give each its id, read loads the bytes up to
 * a size limit, and parse fills the fields. Exec is decoded in two passes whose order matters:
 * parse removes the format's string escapes first, then splitExec applies quoting and field codes
 * to the result. commandProgram picks the program out of the arguments, and locateProgram turns
 * that into a path. Nothing is cached here, so arguments and program split Exec again on each
 * call.
 */
#include "apps/DesktopEntry.h"

#include "platform/fs/DirWalker.h"
#include "platform/fs/StoredFile.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QStringDecoder>

#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {
namespace {

const QString kSuffix = QStringLiteral(".desktop");
// Folders of launcher entries are shallow; deeper ones are not entered.
constexpr int kDeepestApplicationsLevel = 4;

// The string escapes of the format; any other backslash stays for the Exec quoting rules.
QString unescape(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        // A backslash at the very end has nothing to escape and is kept.
        if (c != u'\\' || i + 1 == value.size()) {
            out += c;
            continue;
        }
        switch (value[i + 1].unicode()) {
        case 's': out += u' '; break;
        case 'n': out += u'\n'; break;
        case 't': out += u'\t'; break;
        case 'r': out += u'\r'; break;
        case '\\': out += u'\\'; break;
        // The continue belongs to the for loop, so the ++i below is skipped and the next character
        // gets its own turn. A backslash before a quote thus reaches splitExec unchanged, while
        // two backslashes in the file reach it as one.
        default: out += c; continue;
        }
        ++i;
    }
    return out;
}

bool isFieldCode(QChar c)
{
    // "%%" is not listed because splitExec handles it before asking here. The deprecated codes d,
    // D, n, N, v and m are, so they leave no stray text in the arguments of old entries.
    return QStringLiteral("fFuUdDnNickvm").contains(c);
}

bool isAssignment(const QString& argument)
{
    // "LANG=C" passes; "=C" fails for its empty name and "1A=x" for its leading digit.
    // commandProgram uses this to tell assignments after "env" from the program itself.
    const qsizetype equals = argument.indexOf(u'=');
    if (equals <= 0)
        return false;
    for (qsizetype i = 0; i < equals; ++i) {
        const QChar c = argument[i];
        const bool ok =
            c == u'_' || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (i > 0 && c >= u'0' && c <= u'9');
        if (!ok)
            return false;
    }
    return true;
}

bool isExecutableFile(const QString& path)
{
    // stat follows links, so a link to a program counts. The regular-file test is needed because
    // X_OK also succeeds on folders that may be entered.
    struct stat st {};
    const QByteArray native = QFile::encodeName(path);
    return ::stat(native.constData(), &st) == 0 && S_ISREG(st.st_mode) && ::access(native.constData(), X_OK) == 0;
}

}  // namespace

QString DesktopEntry::baseId() const
{
    return id.endsWith(kSuffix) ? id.chopped(kSuffix.size()) : id;
}

std::optional<QStringList> DesktopEntry::arguments() const
{
    return DesktopEntries::splitExec(exec);
}

QString DesktopEntry::program() const
{
    // An Exec that cannot be split and one without a program both give an empty string, so callers
    // need a single test.
    const auto args = arguments();
    return args ? DesktopEntries::commandProgram(*args) : QString();
}

QStringList DesktopEntry::knownIds() const
{
    // Empty and repeated names are dropped and the order of adding is kept, so the id without its
    // suffix leads when there is one.
    QStringList ids;
    const auto add = [&](const QString& each) {
        if (!each.isEmpty() && !ids.contains(each))
            ids << each;
    };
    add(baseId());
    add(id);
    add(flatpakApp);
    // snapd names a command "<snap>" or "<snap>.<app>" in its bin folder (/snap/bin, or
    // /var/lib/snapd/snap/bin where /snap is not at the root).
    const QString command = program();
    const qsizetype slash = command.lastIndexOf(u'/');
    // For "/snap/bin/foo.bar" the names are "foo" and "bar"; for "/snap/bin/firefox" the second
    // section is empty and add drops it.
    if (slash > 0 && QStringView(command).left(slash).endsWith(QLatin1String("/snap/bin"))) {
        const QString name = command.mid(slash + 1);
        add(name.section(u'.', 0, 0));
        add(name.section(u'.', 1));
        // With exactly one underscore the split into snap and app is unambiguous; other ids are
        // left whole.
        if (const QString base = baseId(); base.count(u'_') == 1) {
            add(base.section(u'_', 0, 0));
            add(base.section(u'_', 1));
        }
    }
    return ids;
}

bool DesktopEntry::isVisibleApplication() const
{
    return type == QLatin1String("Application") && !name.isEmpty() && !exec.isEmpty() && !noDisplay && !hidden;
}

namespace DesktopEntries {

std::optional<DesktopEntry> parse(const QByteArray& text)
{
    DesktopEntry entry;
    bool inMain = false;
    bool sawMain = false;
    QSet<QString> seen;
    qsizetype start = 0;
    // The last line needs no newline: end then becomes the text's size and start moves one past
    // it, which ends the loop.
    while (start <= text.size()) {
        qsizetype end = text.indexOf('\n', start);
        if (end < 0)
            end = text.size();
        QByteArrayView line(text.constData() + start, end - start);
        start = end + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        if (line.startsWith('[')) {
            // Only the first group holding the entry counts; a second one of that name is ignored.
            const bool main = line == "[Desktop Entry]";
            if (main && sawMain)
                break;
            // Another group, such as "[Desktop Action new]", switches reading off, so its own Name
            // and Exec do not reach the entry.
            inMain = main;
            sawMain = sawMain || main;
            continue;
        }
        if (!inMain)
            continue;
        const qsizetype equals = line.indexOf('=');
        if (equals <= 0)
            continue;
        const QByteArrayView rawKey = line.first(equals).trimmed();
        QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
        const QString value = unescape(decoder.decode(line.sliced(equals + 1).trimmed()));
        // Decoding happens while the value is turned into a QString, so the error flag can be
        // asked only after that. A value dropped here is not entered in seen, and a later valid
        // line with the same key still counts.
        if (decoder.hasError())
            continue;
        const QString key = QString::fromLatin1(rawKey);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        // Keys not listed are ignored. "Name[de]" has 8 characters, so mid(5, 2) gives "de". A
        // flag is true only for the exact text "true"; autostartEnabled stays unset when its key
        // is absent, which is different from false.
        if (key == QLatin1String("Type"))
            entry.type = value;
        else if (key == QLatin1String("Name"))
            entry.name = value;
        else if (key.startsWith(QLatin1String("Name[")) && key.endsWith(u']'))
            entry.localizedNames.insert(key.mid(5, key.size() - 6), value);
        else if (key == QLatin1String("Icon"))
            entry.icon = value;
        else if (key == QLatin1String("Exec"))
            entry.exec = value;
        else if (key == QLatin1String("TryExec"))
            entry.tryExec = value;
        else if (key == QLatin1String("X-Flatpak"))
            entry.flatpakApp = value;
        else if (key == QLatin1String("X-AppImage-Version"))
            entry.appImageVersion = value;
        else if (key == QLatin1String("StartupWMClass"))
            entry.startupWMClass = value;
        else if (key == QLatin1String("NoDisplay"))
            entry.noDisplay = value == QLatin1String("true");
        else if (key == QLatin1String("Hidden"))
            entry.hidden = value == QLatin1String("true");
        else if (key == QLatin1String("X-GNOME-Autostart-enabled"))
            entry.autostartEnabled = value == QLatin1String("true");
    }
    // An empty main group still gives an entry with empty fields; only a missing group fails.
    if (!sawMain)
        return std::nullopt;
    return entry;
}

std::optional<DesktopEntry> read(const QString& path, const QString& id)
{
    const auto bytes = StoredFile::read(path, maxFileBytes);
    if (!bytes)
        return std::nullopt;
    auto entry = parse(*bytes);
    if (!entry)
        return std::nullopt;
    entry->id = id;
    entry->path = path;
    return entry;
}

std::optional<QStringList> splitExec(const QString& exec)
{
    // An argument is gathered in current until a blank outside quotes ends it: app --name "My
    // File" %U gives "app", "--name" and "My File", and --file=%f gives "--file=".
    QStringList arguments;
    QString current;
    bool inArgument = false;
    bool onlyFieldCodes = false;  // the argument so far held nothing but dropped field codes
    const auto finish = [&] {
        // inArgument keeps runs of blanks from adding empty arguments, and onlyFieldCodes lets a
        // lone %U vanish instead of leaving an empty one.
        if (inArgument && !(onlyFieldCodes && current.isEmpty()))
            arguments << current;
        current.clear();
        inArgument = false;
        onlyFieldCodes = false;
    };
    const auto begin = [&] {
        if (!inArgument) {
            inArgument = true;
            onlyFieldCodes = true;
        }
    };
    const auto literal = [&](QChar c) {
        begin();
        current += c;
        onlyFieldCodes = false;
    };
    // "%%" is a "%", a field code is dropped; returns the characters used.
    const auto percent = [&](qsizetype at) -> qsizetype {
        begin();
        if (at + 1 < exec.size() && exec[at + 1] == u'%') {
            current += u'%';
            onlyFieldCodes = false;
            return 2;
        }
        // A "%" before any other character, or at the end, is kept as text; returning 1 leaves the
        // following character to the caller.
        if (at + 1 < exec.size() && isFieldCode(exec[at + 1]))
            return 2;
        current += u'%';
        onlyFieldCodes = false;
        return 1;
    };

    qsizetype i = 0;
    while (i < exec.size()) {
        const QChar c = exec[i];
        // Tabs and newlines can be here because parse has already turned their escapes into the
        // characters themselves.
        if (c == u' ' || c == u'\t' || c == u'\n') {
            finish();
            ++i;
        } else if (c == u'"') {
            // A quote does not start a new argument when one is open: a"b c"d is the single
            // argument "ab cd".
            begin();
            ++i;
            for (;;) {
                if (i >= exec.size())
                    return std::nullopt;
                const QChar q = exec[i];
                if (q == u'"') {
                    ++i;
                    // An empty quoted argument is an argument of its own.
                    if (current.isEmpty())
                        onlyFieldCodes = false;
                    break;
                }
                if (q == u'\\') {
                    if (i + 1 >= exec.size())
                        return std::nullopt;
                    const QChar next = exec[i + 1];
                    if (next == u'"' || next == u'`' || next == u'$' || next == u'\\') {
                        literal(next);
                        i += 2;
                        continue;
                    }
                    // Before any other character the backslash is plain text, and that character
                    // is read in the next round.
                    literal(q);
                    ++i;
                    continue;
                }
                if (q == u'%') {
                    i += percent(i);
                    continue;
                }
                literal(q);
                ++i;
            }
        } else if (c == u'%') {
            i += percent(i);
        } else {
            literal(c);
            ++i;
        }
    }
    // The last argument has no blank after it to end it.
    finish();
    return arguments;
}

QString commandProgram(const QStringList& arguments)
{
    if (arguments.isEmpty())
        return {};
    // Comparing the last path part covers both "env" and "/usr/bin/env".
    if (arguments.first().section(u'/', -1) != QLatin1String("env"))
        return arguments.first();
    qsizetype at = 1;
    while (at < arguments.size()) {
        const QString& argument = arguments[at];
        // These options take their value as the next argument, so both are skipped: in env -u LANG
        // A=1 editor, at goes 1, 3, 4 and "editor" is returned. Written as --unset=LANG, the
        // option is one argument and falls to the test below.
        if (argument == QLatin1String("-u") || argument == QLatin1String("--unset") ||
            argument == QLatin1String("-C") || argument == QLatin1String("--chdir")) {
            at += 2;
            continue;
        }
        if (argument.startsWith(u'-') || isAssignment(argument)) {
            ++at;
            continue;
        }
        return argument;
    }
    return {};
}

QString locateProgram(const QString& program, const QStringList& searchPath)
{
    if (program.isEmpty())
        return {};
    // An absolute program is only tidied, not checked for existence, unlike one found through the
    // search path.
    if (program.startsWith(u'/'))
        return QDir::cleanPath(program);
    if (program.contains(u'/'))
        return {};
    for (const QString& folder : searchPath) {
        // A relative folder would make the result depend on the current directory.
        if (!QDir::isAbsolutePath(folder))
            continue;
        const QString candidate = QDir::cleanPath(folder + u'/' + program);
        if (isExecutableFile(candidate))
            return candidate;
    }
    return {};
}

QStringList defaultSearchPath()
{
    const QStringList path = qEnvironmentVariable("PATH").split(u':', Qt::SkipEmptyParts);
    if (!path.isEmpty())
        return path;
    return {QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/bin"), QStringLiteral("/bin")};
}

QList<DesktopEntry> readApplicationsFolder(const QString& folder)
{
    QList<DesktopEntry> entries;
    // cleanPath removes a trailing slash, which the cut at root.size() + 1 below depends on.
    const QString root = QDir::cleanPath(folder);
    DirWalker::walk(root, {.skipHidden = true}, [&](const DirWalker::Entry& item) {
        if (S_ISDIR(item.st.st_mode))
            return item.depth >= kDeepestApplicationsLevel ? DirWalker::Step::SkipChildren : DirWalker::Step::Continue;
        if (!item.name.endsWith(kSuffix))
            return DirWalker::Step::Continue;
        // Entries are often links into a package's or a Flatpak app's own folder; a link to a folder is not.
        if (S_ISLNK(item.st.st_mode)) {
            struct stat target {};
            if (::stat(QFile::encodeName(item.path).constData(), &target) != 0 || !S_ISREG(target.st_mode))
                return DirWalker::Step::Continue;
        } else if (!S_ISREG(item.st.st_mode)) {
            return DirWalker::Step::Continue;
        }
        // Below "/usr/share/applications", the file "kde/foo.desktop" gets the id
        // "kde-foo.desktop".
        const QString id = item.path.mid(root.size() + 1).replace(u'/', u'-');
        if (auto entry = read(item.path, id))
            entries << std::move(*entry);
        return DirWalker::Step::Continue;
    });
    return entries;
}

QList<DesktopEntry> readFolder(const QString& folder)
{
    QList<DesktopEntry> entries;
    // A folder that cannot be listed gives no entries, the same as an empty one.
    const auto children = DirWalker::list(folder, {.skipHidden = true});
    if (!children)
        return entries;
    for (const DirWalker::Entry& child : *children) {
        if (!child.name.endsWith(kSuffix) || S_ISDIR(child.st.st_mode))
            continue;
        if (auto entry = read(child.path, child.name))
            entries << std::move(*entry);
    }
    return entries;
}

}  // namespace DesktopEntries

}  // namespace tarnwick

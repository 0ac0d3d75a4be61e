#include "apps/AppBundle.h"

#include "platform/fs/DirWalker.h"
#include "platform/data/Plist.h"
#include "platform/fs/StoredFile.h"

#include <QFile>
#include <QStringDecoder>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tarnwick {
namespace {

// Information dictionaries are small; anything near this is no real bundle's.
constexpr qint64 maxInfoPlistBytes = 64 * 1024 * 1024;
constexpr qint64 maxStringsBytes = 4 * 1024 * 1024;

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// Opens a chain of plain names below a folder, never following a link.
int openBelow(const QString& root, const QStringList& folders, const QString& last, int lastFlags)
{
    Fd current(::open(QFile::encodeName(root).constData(), folderFlags));
    if (!current.valid())
        return -1;
    int fd = ::dup(current.get());
    for (const QString& folder : folders) {
        const int next = ::openat(fd, QFile::encodeName(folder).constData(), folderFlags);
        ::close(fd);
        if (next < 0)
            return -1;
        fd = next;
    }
    if (last.isEmpty())
        return fd;
    const int file = ::openat(fd, QFile::encodeName(last).constData(), lastFlags);
    ::close(fd);
    return file;
}

std::optional<QByteArray> readBelow(const QString& root, const QStringList& folders, const QString& name,
                                    qint64 maxBytes)
{
    Fd fd(openBelow(root, folders, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid())
        return std::nullopt;
    auto bytes = StoredFile::readOpened(fd.get(), maxBytes);
    return bytes ? std::optional(std::move(*bytes)) : std::nullopt;
}

bool isPlainName(const QString& name)
{
    return !name.isEmpty() && !name.contains(u'/') && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QChar(0));
}

// A text that looks like a property list rather than the old-style strings form.
bool looksLikePlist(const QByteArray& bytes)
{
    if (bytes.startsWith("bplist"))
        return true;
    qsizetype i = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r'))
        ++i;
    return i < bytes.size() && bytes[i] == '<';
}

struct Code {
    QString whole;
    QString language;
    QString script;
};

Code splitCode(const QString& code)
{
    Code out;
    out.whole = code.toLower().replace(u'_', u'-');
    const QStringList parts = out.whole.split(u'-', Qt::SkipEmptyParts);
    out.language = parts.isEmpty() ? out.whole : parts.first();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString& part = parts[i];
        if (part == QLatin1String("cn") || part == QLatin1String("sg"))
            out.script = QStringLiteral("hans");
        else if (part == QLatin1String("tw") || part == QLatin1String("hk") || part == QLatin1String("mo"))
            out.script = QStringLiteral("hant");
        else if (part.size() == 4 && part[0].isLetter())
            out.script = part;
    }
    return out;
}

class StringsReader {
public:
    explicit StringsReader(const QString& text) : s_(text) {}

    std::optional<QVariantMap> read()
    {
        QVariantMap map;
        skipSpace();
        bool braced = false;
        if (at(u'{')) {
            braced = true;
            ++i_;
        }
        for (;;) {
            if (!skipSpace())
                return std::nullopt;
            if (i_ >= s_.size())
                break;
            if (braced && at(u'}')) {
                ++i_;
                if (!skipSpace() || i_ < s_.size())
                    return std::nullopt;
                return map;
            }
            const auto key = token();
            if (!key || !skipSpace())
                return std::nullopt;
            QString value = *key;
            if (at(u'=')) {
                ++i_;
                if (!skipSpace())
                    return std::nullopt;
                const auto v = token();
                if (!v || !skipSpace())
                    return std::nullopt;
                value = *v;
            }
            if (!at(u';'))
                return std::nullopt;
            ++i_;
            map.insert(*key, value);
        }
        if (braced)
            return std::nullopt;
        return map;
    }

private:
    const QString& s_;
    qsizetype i_ = 0;

    bool at(QChar c) const { return i_ < s_.size() && s_[i_] == c; }

    // Skips blanks and comments; false on an unterminated block comment.
    bool skipSpace()
    {
        while (i_ < s_.size()) {
            const QChar c = s_[i_];
            if (c.isSpace()) {
                ++i_;
            } else if (c == u'/' && i_ + 1 < s_.size() && s_[i_ + 1] == u'/') {
                while (i_ < s_.size() && s_[i_] != u'\n')
                    ++i_;
            } else if (c == u'/' && i_ + 1 < s_.size() && s_[i_ + 1] == u'*') {
                const qsizetype end = s_.indexOf(QLatin1String("*/"), i_ + 2);
                if (end < 0)
                    return false;
                i_ = end + 2;
            } else {
                break;
            }
        }
        return true;
    }

    static bool isBareChar(QChar c)
    {
        return c.isLetterOrNumber() || c == u'_' || c == u'.' || c == u'$' || c == u'/' || c == u':' || c == u'-';
    }

    std::optional<QString> token()
    {
        if (at(u'"'))
            return quoted();
        const qsizetype start = i_;
        while (i_ < s_.size() && isBareChar(s_[i_]))
            ++i_;
        if (i_ == start)
            return std::nullopt;
        return s_.mid(start, i_ - start);
    }

    static int hexValue(QChar c)
    {
        const char16_t u = c.unicode();
        if (u >= '0' && u <= '9')
            return u - '0';
        if (u >= 'a' && u <= 'f')
            return u - 'a' + 10;
        if (u >= 'A' && u <= 'F')
            return u - 'A' + 10;
        return -1;
    }

    std::optional<QString> quoted()
    {
        ++i_;  // opening quote
        QString out;
        while (i_ < s_.size()) {
            const QChar c = s_[i_++];
            if (c == u'"')
                return out;
            if (c != u'\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size())
                return std::nullopt;
            const QChar e = s_[i_++];
            switch (e.unicode()) {
            case 'n': out += u'\n'; break;
            case 't': out += u'\t'; break;
            case 'r': out += u'\r'; break;
            case 'a': out += QChar(7); break;
            case 'b': out += QChar(8); break;
            case 'f': out += QChar(12); break;
            case 'v': out += QChar(11); break;
            case 'U':
            case 'u': {
                int value = 0;
                for (int k = 0; k < 4; ++k) {
                    const int h = i_ < s_.size() ? hexValue(s_[i_]) : -1;
                    if (h < 0)
                        return std::nullopt;
                    value = value * 16 + h;
                    ++i_;
                }
                out += QChar(char16_t(value));
                break;
            }
            default:
                if (e >= u'0' && e <= u'7') {
                    int value = e.unicode() - '0';
                    for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] >= u'0' && s_[i_] <= u'7'; ++k)
                        value = value * 8 + (s_[i_++].unicode() - '0');
                    out += QChar(char16_t(value));
                } else {
                    out += e;  // \" \\ \' and any other character stand for themselves
                }
            }
        }
        return std::nullopt;  // unterminated
    }
};

}  // namespace

std::optional<AppBundle> AppBundle::open(const QString& path)
{
    {
        Fd folder(::open(QFile::encodeName(path).constData(), folderFlags));
        if (!folder.valid())
            return std::nullopt;
    }
    AppBundle bundle;
    bundle.path_ = path;
    if (const auto bytes =
            readBelow(path, {QStringLiteral("Contents")}, QStringLiteral("Info.plist"), maxInfoPlistBytes)) {
        const auto parsed = Plist::parse(*bytes);
        if (parsed && parsed->typeId() == QMetaType::QVariantMap)
            bundle.info_ = parsed->toMap();
    }
    return bundle;
}

std::optional<QString> AppBundle::text(const QString& key) const
{
    const auto it = info_.constFind(key);
    if (it == info_.constEnd() || it->typeId() != QMetaType::QString)
        return std::nullopt;
    return it->toString();
}

std::optional<QString> AppBundle::plainName(const QString& key) const
{
    const auto value = text(key);
    if (!value || !isPlainName(*value))
        return std::nullopt;
    return value;
}

QStringList AppBundle::localizations() const
{
    QStringList out;
    const auto entries = DirWalker::list(path_ + QStringLiteral("/Contents/Resources"));
    if (!entries)
        return out;
    for (const DirWalker::Entry& entry : *entries) {
        if (!S_ISDIR(entry.st.st_mode) || !entry.name.endsWith(QLatin1String(".lproj")))
            continue;
        const QString name = entry.name.chopped(6);
        if (!name.isEmpty() && name != QLatin1String("Base"))
            out << name;
    }
    return out;
}

std::optional<QByteArray> AppBundle::resource(const QString& name, qint64 maxBytes) const
{
    if (!isPlainName(name))
        return std::nullopt;
    return readBelow(path_, {QStringLiteral("Contents"), QStringLiteral("Resources")}, name, maxBytes);
}

std::optional<QVariantMap> AppBundle::infoPlistStrings(const QString& localization) const
{
    if (!isPlainName(localization))
        return std::nullopt;
    const auto bytes = readBelow(
        path_, {QStringLiteral("Contents"), QStringLiteral("Resources"), localization + QStringLiteral(".lproj")},
        QStringLiteral("InfoPlist.strings"), maxStringsBytes);
    if (!bytes)
        return std::nullopt;
    if (looksLikePlist(*bytes)) {
        const auto parsed = Plist::parse(*bytes);
        if (parsed && parsed->typeId() == QMetaType::QVariantMap)
            return parsed->toMap();
    }
    return AppBundleRules::parseStrings(*bytes);
}

std::optional<QDateTime> AppBundle::executableAccessTime() const
{
    const auto executable = plainName(QStringLiteral("CFBundleExecutable"));
    if (!executable)
        return std::nullopt;
    Fd fd(openBelow(path_, {QStringLiteral("Contents"), QStringLiteral("MacOS")}, *executable,
                    O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    struct statvfs vfs {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || ::fstatvfs(fd.get(), &vfs) != 0)
        return std::nullopt;
    if (vfs.f_flag & ST_NOATIME)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(qint64(st.st_atim.tv_sec) * 1000 + st.st_atim.tv_nsec / 1'000'000, Qt::UTC);
}

namespace AppBundleRules {

QString preferredLocalization(const QStringList& localizations, const QString& language,
                              const QString& developmentRegion)
{
    if (localizations.isEmpty())
        return {};
    const Code wanted = splitCode(language);
    QList<Code> codes;
    for (const QString& l : localizations)
        codes << splitCode(l);
    for (qsizetype i = 0; i < codes.size(); ++i)
        if (codes[i].whole == wanted.whole)
            return localizations[i];
    if (!wanted.script.isEmpty())
        for (qsizetype i = 0; i < codes.size(); ++i)
            if (codes[i].language == wanted.language && codes[i].script == wanted.script)
                return localizations[i];
    for (qsizetype i = 0; i < codes.size(); ++i)
        if (codes[i].language == wanted.language)
            return localizations[i];
    const QString region = splitCode(developmentRegion).whole;
    if (!region.isEmpty())
        for (qsizetype i = 0; i < codes.size(); ++i)
            if (codes[i].whole == region)
                return localizations[i];
    for (qsizetype i = 0; i < codes.size(); ++i)
        if (codes[i].whole == QLatin1String("en"))
            return localizations[i];
    return localizations.first();
}

std::optional<QVariantMap> parseStrings(const QByteArray& bytes)
{
    QString text;
    if (bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF")) {
        if (bytes.size() % 2 != 0)
            return std::nullopt;
        QStringDecoder decoder(bytes.startsWith("\xFF\xFE") ? QStringConverter::Utf16LE : QStringConverter::Utf16BE,
                               QStringConverter::Flag::Stateless);
        text = decoder.decode(bytes.mid(2));
        if (decoder.hasError())
            return std::nullopt;
    } else {
        QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
        text = decoder.decode(bytes.startsWith("\xEF\xBB\xBF") ? bytes.mid(3) : bytes);
        if (decoder.hasError())
            return std::nullopt;
    }
    if (text.contains(QChar(0)))
        return std::nullopt;
    return StringsReader(text).read();
}

}  // namespace AppBundleRules

}  // namespace tarnwick

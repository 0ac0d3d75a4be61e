/*
 * Works out the OS version, region and UI languages from system files, the kernel and the
 * environment. The private class gathers the raw text and static parsers turn it into answers; the
 * parsers touch nothing outside their argument, so they can be run on any input.
 */
#include "platform/system/PlatformInfo.h"

#include <QFile>
#include <QLocale>
#include <QRegularExpression>

#include <algorithm>

#include <sys/utsname.h>

namespace tarnwick {
namespace {

class SystemPlatformInfo final : public PlatformInfo {
public:
    QString osVersion() const override
    {
        QFile file(QStringLiteral("/etc/os-release"));
        if (file.open(QIODevice::ReadOnly)) {
            const QString version = versionFromOsRelease(file.readAll());
            // A missing or empty VERSION_ID falls through to the kernel release.
            if (!version.isEmpty())
                return version;
        }
        struct utsname names {};
        if (::uname(&names) == 0)
            return versionFromKernelRelease(QString::fromLatin1(names.release));
        return {};
    }

    QString regionCode() const override
    {
        // Read from the locale's own name: QLocale fills in a likely territory ("zh" -> CN), but a
        // locale that names no region must count as "US".
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const QString value = QString::fromLocal8Bit(qgetenv(name));
            // The first non-empty variable decides, even when it names no region: LC_ALL=C with
            // LANG=de_DE gives "US".
            if (!value.isEmpty())
                return regionFromLocaleName(value);
        }
        return QStringLiteral("US");
    }

    QStringList preferredLanguages() const override
    {
        QStringList languages = QLocale().uiLanguages();
        // "C" stands for no language, so the list may end up empty.
        languages.removeAll(QStringLiteral("C"));
        return languages;
    }
};

}  // namespace

QString PlatformInfo::versionFromOsRelease(const QByteArray& osRelease)
{
    for (const QByteArray& rawLine : osRelease.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (!line.startsWith("VERSION_ID="))
            continue;
        QByteArray value = line.mid(11).trimmed();
        // VERSION_ID="12" leaves "12" in quotes, four characters, and the middle two are kept. The
        // size test keeps a lone quote from matching itself as a pair.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        return QString::fromUtf8(value);
    }
    return {};
}

QString PlatformInfo::versionFromKernelRelease(const QString& release)
{
    // "6.1.0-13-amd64" gives "6.1.0"; a release that does not begin with a digit gives an empty
    // string.
    static const QRegularExpression leading(QStringLiteral("^(\\d+(?:\\.\\d+)*)"));
    const auto match = leading.match(release);
    return match.hasMatch() ? match.captured(1) : QString();
}

QString PlatformInfo::regionFromLocaleName(const QString& name)
{
    // ll[_CC][.codeset][@modifier]
    QString base = name.section(u'@', 0, 0).section(u'.', 0, 0);
    // An underscore wins over a hyphen, which is used only when there is no underscore.
    const qsizetype sep = base.indexOf(u'_') >= 0 ? base.indexOf(u'_') : base.indexOf(u'-');
    if (sep < 0)
        return QStringLiteral("US");
    const QString region = base.mid(sep + 1);
    const bool letters = region.size() == 2 && region[0].isLetter() && region[1].isLetter() &&
                         region[0].unicode() < 128 && region[1].unicode() < 128;
    // Three-digit area codes pass unchanged, so "es_419" gives "419".
    const bool digits =
        region.size() == 3 && std::all_of(region.begin(), region.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    return letters ? region.toUpper() : digits ? region : QStringLiteral("US");
}

const PlatformInfo& PlatformInfo::system()
{
    static const SystemPlatformInfo instance;
    return instance;
}

}  // namespace tarnwick

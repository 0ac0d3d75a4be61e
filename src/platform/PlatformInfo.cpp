#include "platform/PlatformInfo.h"

#include <QFile>
#include <QLocale>
#include <QRegularExpression>

#include <sys/utsname.h>

namespace tarnwick {
namespace {

class SystemPlatformInfo final : public PlatformInfo {
public:
    QString osVersion() const override {
        QFile file(QStringLiteral("/etc/os-release"));
        if (file.open(QIODevice::ReadOnly)) {
            const QString version = versionFromOsRelease(file.readAll());
            if (!version.isEmpty()) return version;
        }
        struct utsname names {};
        if (::uname(&names) == 0) return versionFromKernelRelease(QString::fromLatin1(names.release));
        return {};
    }

    QString regionCode() const override {
        const QLocale locale;
        if (locale.language() == QLocale::C || locale.territory() == QLocale::AnyTerritory) return QStringLiteral("US");
        const QString code = QLocale::territoryToCode(locale.territory());
        return code.isEmpty() ? QStringLiteral("US") : code;
    }

    QStringList preferredLanguages() const override {
        QStringList languages = QLocale().uiLanguages();
        languages.removeAll(QStringLiteral("C"));
        return languages;
    }
};

}  // namespace

QString PlatformInfo::versionFromOsRelease(const QByteArray& osRelease) {
    for (const QByteArray& rawLine : osRelease.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (!line.startsWith("VERSION_ID=")) continue;
        QByteArray value = line.mid(11).trimmed();
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        return QString::fromUtf8(value);
    }
    return {};
}

QString PlatformInfo::versionFromKernelRelease(const QString& release) {
    static const QRegularExpression leading(QStringLiteral("^(\\d+(?:\\.\\d+)*)"));
    const auto match = leading.match(release);
    return match.hasMatch() ? match.captured(1) : QString();
}

const PlatformInfo& PlatformInfo::system() {
    static const SystemPlatformInfo instance;
    return instance;
}

}  // namespace tarnwick

#pragma once
#include <QString>
#include <QStringList>

namespace tarnwick {

// Facts about the running system that rule applicability and texts depend on.
class PlatformInfo {
public:
    virtual ~PlatformInfo() = default;
    // "12" from /etc/os-release VERSION_ID, else the numeric part of the kernel release ("6.1.0").
    virtual QString osVersion() const = 0;
    // Two-letter region of the current locale (LC_ALL, LC_MESSAGES, LANG), "US" when it names none.
    virtual QString regionCode() const = 0;
    // The user's preferred UI languages, most preferred first (BCP 47 tags such as "zh-Hans-CN").
    virtual QStringList preferredLanguages() const = 0;

    static const PlatformInfo& system();

    // Parsers behind the system implementation, exposed for tests.
    static QString versionFromOsRelease(const QByteArray& osRelease);
    static QString versionFromKernelRelease(const QString& release);
    // "de_DE.UTF-8" -> "DE"; a name without a region ("C", "zh", "en.UTF-8") -> "US".
    static QString regionFromLocaleName(const QString& name);
};

// Fixed answers for tests.
class FakePlatformInfo final : public PlatformInfo {
public:
    QString os = QStringLiteral("12");
    QString region = QStringLiteral("US");
    QStringList languages{QStringLiteral("en-US")};
    QString osVersion() const override { return os; }
    QString regionCode() const override { return region; }
    QStringList preferredLanguages() const override { return languages; }
};

}  // namespace tarnwick

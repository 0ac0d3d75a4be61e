#include "helper/allowlist/HelperPathAllowlist.h"

#include <QStringList>

namespace tarnwick {
namespace {

// The path begins with `parent` + "/" and the rest is one non-empty component.
bool isOneLevelUnder(const QString& path, QStringView parent)
{
    if (path.size() <= parent.size() + 1 || !path.startsWith(parent) || path.at(parent.size()) != u'/')
        return false;
    return !QStringView(path).mid(parent.size() + 1).contains(u'/');
}

QString lastComponent(const QString& path)
{
    return path.mid(path.lastIndexOf(u'/') + 1);
}

// What a file URL calls the path extension: the text after the last ".", none for a name whose only dot
// leads it (a hidden file) or that ends with a dot.
QString pathExtension(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0 || dot == name.size() - 1)
        return {};
    return name.mid(dot + 1);
}

bool looksLikeLogName(const QString& name)
{
    return name.endsWith(QLatin1String(".out")) || name.endsWith(QLatin1String("log")) ||
           name.contains(QLatin1String(".log."));
}

QStringList nonEmptyParts(const QString& path)
{
    return path.split(u'/', Qt::SkipEmptyParts);
}

}  // namespace

bool isNormalizedAbsolutePath(const QString& path)
{
    if (!path.startsWith(u'/'))
        return false;
    if (path.size() < 2)
        return false;
    if (path.endsWith(u'/'))
        return false;
    if (path.contains(QChar(u'\0')))
        return false;
    if (path.contains(QLatin1String("//")))
        return false;
    if (path.contains(QLatin1String("/./")))
        return false;
    if (path.endsWith(QLatin1String("/.")))
        return false;
    const QStringList parts = path.mid(1).split(u'/', Qt::KeepEmptyParts);
    for (const QString& part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

bool isSimulatorVolumeRuntimePath(const QString& path)
{
    const QStringList p = nonEmptyParts(path);
    if (p.size() != 11)
        return false;
    static const char* const fixed[] = {"Library", "Developer", "CoreSimulator", "Volumes",  nullptr,
                                        "Library", "Developer", "CoreSimulator", "Profiles", "Runtimes"};
    for (int i = 0; i < 10; ++i) {
        if (fixed[i] && p.at(i) != QLatin1String(fixed[i]))
            return false;
    }
    return !p.at(4).isEmpty() && !p.at(10).isEmpty();
}

bool isAppLocalizationPath(const QString& path)
{
    if (!path.startsWith(QLatin1String("/Applications/")) || !path.endsWith(QLatin1String(".lproj")))
        return false;
    const QStringList p = nonEmptyParts(path);
    const qsizetype n = p.size();
    if (n <= 4)
        return false;
    return p.at(0) == QLatin1String("Applications") && p.at(n - 4).endsWith(QLatin1String(".app")) &&
           p.at(n - 3) == QLatin1String("Contents") && p.at(n - 2) == QLatin1String("Resources");
}

bool isHelperPathAllowed(const QString& original)
{
    if (!isNormalizedAbsolutePath(original))
        return false;

    QString path = original;
    if (path == QLatin1String("/var") || path.startsWith(QLatin1String("/var/")))
        path.prepend(QLatin1String("/private"));
    const QString name = lastComponent(path);

    if (isOneLevelUnder(path, u"/Library/Caches"))
        return true;
    if (isOneLevelUnder(path, u"/Library/Logs"))
        return true;
    if (isOneLevelUnder(path, u"/Library/Logs/DiagnosticReports")) {
        static const QStringList reportExtensions = {QStringLiteral("ips"),  QStringLiteral("crash"),
                                                     QStringLiteral("diag"), QStringLiteral("spin"),
                                                     QStringLiteral("hang"), QStringLiteral("panic")};
        return reportExtensions.contains(pathExtension(name).toLower());
    }
    if (path.startsWith(QLatin1String("/Library/Logs/")))
        return looksLikeLogName(name);
    if (isOneLevelUnder(path, u"/Library/LaunchAgents") && path.endsWith(QLatin1String(".plist")))
        return true;
    if (isOneLevelUnder(path, u"/Library/LaunchDaemons") && path.endsWith(QLatin1String(".plist")))
        return true;
    if (path == QLatin1String("/private/var/log/asl") || path == QLatin1String("/private/var/log/DiagnosticMessages"))
        return true;
    if (isOneLevelUnder(path, u"/private/var/log/cups")) {
        return name.startsWith(QLatin1String("access.log")) || name.startsWith(QLatin1String("page.log")) ||
               name.startsWith(QLatin1String("error.log"));
    }
    if (isOneLevelUnder(path, u"/private/var/log"))
        return looksLikeLogName(name);
    if (isOneLevelUnder(path, u"/Library/Developer/CoreSimulator/Profiles/Runtimes"))
        return true;
    if (path.startsWith(QLatin1String("/Applications/")) && path.endsWith(QLatin1String(".app"))) {
        const QStringList rest = path.mid(int(sizeof("/Applications/") - 1)).split(u'/', Qt::KeepEmptyParts);
        if (rest.size() == 1)
            return true;
        if (rest.size() == 2 && !rest.at(0).isEmpty() && !rest.at(0).endsWith(QLatin1String(".app")))
            return true;
    }
    if (isOneLevelUnder(path, u"/Library/Application Support"))
        return true;
    if (isOneLevelUnder(path, u"/Library/Preferences") && path.endsWith(QLatin1String(".plist")))
        return true;
    if (path == QLatin1String("/Library/Filesystems/vellumfold.fs"))
        return true;
    if (isSimulatorVolumeRuntimePath(path))
        return true;
    return isAppLocalizationPath(path);
}

}  // namespace tarnwick

#include "platform/PackageFolders.h"

#include <QStringList>

namespace tarnwick {

bool isPackageFolderName(const QString& name)
{
    static const QStringList packages = {
        QStringLiteral("app"),    QStringLiteral("bundle"),        QStringLiteral("framework"),
        QStringLiteral("plugin"), QStringLiteral("kext"),          QStringLiteral("appex"),
        QStringLiteral("xpc"),    QStringLiteral("photoslibrary"), QStringLiteral("musiclibrary"),
    };
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0)
        return false;
    return packages.contains(name.mid(dot + 1).toLower());
}

}  // namespace tarnwick

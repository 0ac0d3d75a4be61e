/*
 * Decides from a folder's name alone whether it is a package, by looking up its last extension
 * without regard to case. The byte version handles ASCII extensions without building a QString and
 * passes others to the text version, so both give one answer; their two lists must therefore stay
 * the same.
 */
#include "platform/fs/PackageFolders.h"

#include <QFile>
#include <QStringList>

#include <algorithm>

namespace tarnwick {

bool isPackageFolderName(const QString& name)
{
    static const QStringList packages = {
        QStringLiteral("app"),    QStringLiteral("bundle"),        QStringLiteral("framework"),
        QStringLiteral("plugin"), QStringLiteral("kext"),          QStringLiteral("appex"),
        QStringLiteral("xpc"),    QStringLiteral("photoslibrary"), QStringLiteral("musiclibrary"),
    };
    const qsizetype dot = name.lastIndexOf(u'.');
    // A name such as ".app" has nothing before its dot and is no package.
    if (dot <= 0)
        return false;
    return packages.contains(name.mid(dot + 1).toLower());
}

bool isPackageFolderName(std::string_view name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return false;
    const std::string_view extension = name.substr(dot + 1);
    // Full Unicode lowercasing can turn a non-ASCII letter into an ASCII one (the Kelvin sign
    // becomes "k"), which the byte comparison below would miss.
    if (std::any_of(extension.begin(), extension.end(), [](char c) { return (unsigned char)c >= 0x80; }))
        return isPackageFolderName(QFile::decodeName(QByteArray(name.data(), qsizetype(name.size()))));
    static constexpr std::string_view packages[] = {"app",   "bundle", "framework",     "plugin",      "kext",
                                                    "appex", "xpc",    "photoslibrary", "musiclibrary"};
    return std::any_of(std::begin(packages), std::end(packages), [&](std::string_view package) {
        // The sizes must be equal first, as std::equal takes no end for the extension.
        return package.size() == extension.size() &&
               std::equal(package.begin(), package.end(), extension.begin(),
                          [](char a, char b) { return a == ((b >= 'A' && b <= 'Z') ? char(b - 'A' + 'a') : b); });
    });
}

}  // namespace tarnwick

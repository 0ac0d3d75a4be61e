#pragma once
#include <QString>
#include <QStringList>

#include <functional>

namespace tarnwick {

// The freedesktop base folders of one user. A variable that names a folder strictly inside the home is
// taken; one that is empty, relative or outside the home gives the default below the home, so what is
// read or moved for the user never leaves the home this way.
struct XdgDirs {
    QString home;
    QString configHome;    // ~/.config
    QString dataHome;      // ~/.local/share
    QString cacheHome;     // ~/.cache
    QString stateHome;     // ~/.local/state
    QStringList dataDirs;  // $XDG_DATA_DIRS, else /usr/local/share and /usr/share (system folders)

    using Lookup = std::function<QString(const char* name)>;
    // `lookup` reads a variable; none: the process environment.
    static XdgDirs forHome(const QString& home, const Lookup& lookup = {});

    QString autostartFolder() const { return configHome + QStringLiteral("/autostart"); }
    QString userUnitFolder() const { return configHome + QStringLiteral("/systemd/user"); }
    QString applicationsFolder() const { return dataHome + QStringLiteral("/applications"); }
};

// `path` is `folder` itself or lies below it (both cleaned, compared as text).
bool isWithin(const QString& path, const QString& folder);
// Strictly below `folder`.
bool isStrictlyWithin(const QString& path, const QString& folder);

}  // namespace tarnwick

#pragma once
#include <QList>
#include <QString>
#include <QStringList>

namespace tarnwick {

// One AppImage file the user keeps in one of the usual folders.
struct AppImageFile {
    QString path;       // the file itself, every link resolved
    QStringList links;  // links in the searched folders that lead to it
    QString stem;       // the file name without ".AppImage"
    bool operator==(const AppImageFile&) const = default;
};

namespace AppImages {

// An ELF file with the AppImage mark (type 1 or 2) right after the ELF identification.
bool hasAppImageMagic(const QString& path);

// The folders the user keeps AppImages in: ~/Applications, ~/AppImages, ~/.local/bin.
QStringList standardFolders(const QString& home);

// The AppImages directly in `folders` (none: the standard ones). A folder or file that is a link is
// followed only when it resolves inside the home; each file is listed once, under its real path.
QList<AppImageFile> find(const QString& home, const QStringList& folders = {});

// The app's name as AppImages are conventionally named, "Name-Version-Arch.AppImage": the stem without
// its architecture, up to the first "-" or "_" followed by a digit.
QString nameFromStem(const QString& stem);
// The version such a name carries after the app's name ("2.0.1" of "Notes-2.0.1-x86_64"); empty when none.
QString versionFromStem(const QString& stem);

}  // namespace AppImages

}  // namespace tarnwick

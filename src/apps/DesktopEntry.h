#pragma once
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnwick {

// The "[Desktop Entry]" group of one freedesktop desktop file: what launchers, autostart and the
// inventory read of it. Values are unescaped; a value that is not UTF-8 counts as absent.
struct DesktopEntry {
    QString id;    // the desktop-file id, "org.example.Editor.desktop"; empty when read without one
    QString path;  // the file it was read from
    QString type;
    QString name;
    QMap<QString, QString> localizedNames;  // "Name[<locale>]" by locale as written
    QString icon;
    QString exec;
    QString tryExec;
    QString flatpakApp;       // "X-Flatpak": the Flatpak app that exported the entry
    QString appImageVersion;  // "X-AppImage-Version": the version of the AppImage the entry was made for
    QString startupWMClass;   // "StartupWMClass": the class its windows go by, often the name of its folders
    bool noDisplay = false;
    bool hidden = false;
    std::optional<bool> autostartEnabled;  // "X-GNOME-Autostart-enabled"

    // The id without ".desktop".
    QString baseId() const;
    // The command line of Exec split into arguments, field codes removed; none when it cannot be parsed.
    std::optional<QStringList> arguments() const;
    // The program Exec runs (after a leading "env" and its assignments); empty when there is none.
    QString program() const;
    // Every id the entry's app goes by: the desktop id with and without ".desktop", the Flatpak app that
    // exported it, and for a Snap's launcher ("<snap>_<app>.desktop", run through snapd's bin folder, e.g.
    // /snap/bin/firefox) the snap's and the app's own names, which are what the app is known as elsewhere.
    QStringList knownIds() const;
    // A launcher shows it: an application with a name and a command, neither hidden nor NoDisplay.
    bool isVisibleApplication() const;

    bool operator==(const DesktopEntry&) const = default;
};

namespace DesktopEntries {

// Larger files are not read: a real desktop file is a few kilobytes.
inline constexpr qint64 maxFileBytes = 256 * 1024;

// The keys of the first [Desktop Entry] group, each first occurrence only; none without that group.
std::optional<DesktopEntry> parse(const QByteArray& text);
// Follows a link to the file (distributions link entries into place); none when it cannot be read.
std::optional<DesktopEntry> read(const QString& path, const QString& id = {});

// The Exec rules: arguments separated by blanks, double quotes with backslash escapes, "%%" for "%",
// other field codes dropped. None for an unterminated quote or a dangling escape.
std::optional<QStringList> splitExec(const QString& exec);
// The program of a command line: the first argument, or what follows "env" and its options and
// NAME=value assignments.
QString commandProgram(const QStringList& arguments);

// The file the program names: the program itself when absolute, else the first executable regular file of
// that name in `searchPath`; empty when there is none (a relative path with "/" is never looked up).
QString locateProgram(const QString& program, const QStringList& searchPath);
// $PATH, else the usual system folders.
QStringList defaultSearchPath();

// The entries of an "applications" folder and its sub-folders, with their ids ("a/b.desktop" gives
// "a-b.desktop"); hidden names, links to folders and unreadable files are passed over.
QList<DesktopEntry> readApplicationsFolder(const QString& folder);
// The entries directly in a folder (autostart).
QList<DesktopEntry> readFolder(const QString& folder);

}  // namespace DesktopEntries

}  // namespace tarnwick

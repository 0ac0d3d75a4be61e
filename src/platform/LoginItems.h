#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnwick {

class FlatpakInstallations;

// What starts at login on a Linux desktop besides launch agents: XDG autostart entries and the user's
// enabled systemd units.
namespace LoginItems {

// The program of a systemd unit's ExecStart (its first word, without the prefixes "@-:+!"), with "%h" and
// "%%" expanded; none when the unit starts nothing, or the program uses another specifier and so cannot
// be told.
std::optional<QString> unitProgram(const QByteArray& unitText, const QString& home);

// The links in the unit folder's "*.wants" and "*.requires" folders that enable the unit of this name.
QStringList enablingLinks(const QString& unitFolder, const QString& unitName);

// Larger unit files are not read: real ones are a few kilobytes.
inline constexpr qint64 maxUnitBytes = 256 * 1024;

// An autostart entry that is in effect (neither Hidden nor switched off) whose program does not exist:
// an absolute program that is missing, a bare name found nowhere in `searchPath`, or a Flatpak app that
// no installation holds. A command that cannot be parsed is not called broken.
bool isBrokenAutostartEntry(const QString& path, const QStringList& searchPath, const FlatpakInstallations& flatpaks);

// A service unit in the user's unit folder that is enabled there and whose program does not exist.
bool isBrokenUserUnit(const QString& unitPath, const QString& home);

// The Flatpak app an autostart or launcher command runs ("flatpak run [options] <app>"), else empty.
QString flatpakAppOfCommand(const QStringList& arguments);

}  // namespace LoginItems

}  // namespace tarnwick

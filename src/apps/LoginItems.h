#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "platform/home/XdgDirs.h"

namespace tarnwick {

class FlatpakInstallations;

// What starts at login on a Linux desktop besides launch agents: XDG autostart entries and the user's
// enabled systemd units.
namespace LoginItems {

// The program of a systemd unit's ExecStart as systemd reads the texts in order (the unit file, then its
// drop-ins): lines ended by LF, CR or NUL and continued with a backslash, comment lines skipped, an empty
// ExecStart= resetting the list; then the first word of the first command, unquoted, C escapes resolved as
// bytes of the UTF-8 path, without the prefixes "@-:+!", with "%%", "%h", "%u", "%U" and, given the unit's
// name, "%n", "%N" and "%p" expanded. None when the unit starts nothing or the program cannot be told:
// another specifier, an escape or a line systemd refuses, a name that is not UTF-8.
std::optional<QString> unitProgram(const QList<QByteArray>& texts, const QString& home, const QString& unitName = {});
// The same for a unit file without drop-ins.
std::optional<QString> unitProgram(const QByteArray& unitText, const QString& home, const QString& unitName = {});

// The folders systemd's user manager looks units up in, first first ($XDG_* as `lookup` reads them; none: the
// process environment).
QStringList userUnitSearchPath(const QString& home, const XdgDirs::Lookup& lookup = {});
// The texts the user manager reads for the unit named as `unitPath` ends: the first unit file of that name on
// the search path (else `unitPath` itself), then its drop-ins ("<unit>.d", "<prefix>-.service.d" and
// "service.d" folders on the search path, "*.conf", in the order of their names; of one name, the earlier
// folder's). A unit or drop-in linked to /dev/null is masked. Empty when the unit file, or a drop-in that is
// there, cannot be read.
QList<QByteArray> userUnitTexts(const QString& unitPath, const QStringList& searchPath);

// The links in the unit folder's "*.wants" and "*.requires" folders that enable the unit of this name.
QStringList enablingLinks(const QString& unitFolder, const QString& unitName);

// Larger unit files are not read: real ones are a few kilobytes.
inline constexpr qint64 maxUnitBytes = 256 * 1024;

// An autostart entry that is in effect (neither Hidden nor switched off) whose program does not exist:
// an absolute program that is missing, a bare name found nowhere in `searchPath`, or a Flatpak app that
// no installation holds. A command that cannot be parsed is not called broken.
bool isBrokenAutostartEntry(const QString& path, const QStringList& searchPath, const FlatpakInstallations& flatpaks);

// A service unit in the user's unit folder that is enabled there and whose program, as the user manager reads
// the unit, does not exist. No search path: userUnitSearchPath(home).
bool isBrokenUserUnit(const QString& unitPath, const QString& home,
                      const std::optional<QStringList>& searchPath = std::nullopt);

// The Flatpak app an autostart or launcher command runs ("flatpak run [options] <app>"), else empty.
QString flatpakAppOfCommand(const QStringList& arguments);

}  // namespace LoginItems

}  // namespace tarnwick

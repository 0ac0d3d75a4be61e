#pragma once
#include <QString>
#include <QStringList>

#include <expected>

namespace tarnwick::test {

// What a systemd service unit takes from a process it starts as root that setpriv can take too: the
// capability bounding set and no-new-privileges. The end-to-end tests start the helper under these, read
// from the unit that is installed, so a unit that withholds what a request needs fails a test.
struct UnitConfinement {
    bool boundingSetGiven = false;
    QStringList capabilities;  // lower case without "cap_", as setpriv names them; sorted
    bool noNewPrivileges = false;

    // The arguments that put setpriv's command under this confinement.
    QStringList setprivArguments() const;
    // The bounding set as /proc/<pid>/status shows it in CapBnd (all bits when the unit gives none).
    quint64 boundingMask() const;
};

// Reads CapabilityBoundingSet= and NoNewPrivileges= of the [Service] section. A unit setpriv could not
// mirror (an inverted set, an unknown capability) is an error rather than a looser run.
std::expected<UnitConfinement, QString> readUnitConfinement(const QByteArray& unitText);
std::expected<UnitConfinement, QString> readUnitConfinementFile(const QString& unitFile);

// The helper's generated service unit in the build tree.
QString helperUnitFile();

}  // namespace tarnwick::test

#include "support/UnitConfinement.h"

#include <QFile>
#include <QSet>

#include <algorithm>

namespace tarnwick::test {

namespace {

// The capabilities of Linux 6.x by number, as setpriv --list-caps names them.
const QStringList kKnownCapabilities = {"chown",
                                        "dac_override",
                                        "dac_read_search",
                                        "fowner",
                                        "fsetid",
                                        "kill",
                                        "setgid",
                                        "setuid",
                                        "setpcap",
                                        "linux_immutable",
                                        "net_bind_service",
                                        "net_broadcast",
                                        "net_admin",
                                        "net_raw",
                                        "ipc_lock",
                                        "ipc_owner",
                                        "sys_module",
                                        "sys_rawio",
                                        "sys_chroot",
                                        "sys_ptrace",
                                        "sys_pacct",
                                        "sys_admin",
                                        "sys_boot",
                                        "sys_nice",
                                        "sys_resource",
                                        "sys_time",
                                        "sys_tty_config",
                                        "mknod",
                                        "lease",
                                        "audit_write",
                                        "audit_control",
                                        "setfcap",
                                        "mac_override",
                                        "mac_admin",
                                        "syslog",
                                        "wake_alarm",
                                        "block_suspend",
                                        "audit_read",
                                        "perfmon",
                                        "bpf",
                                        "checkpoint_restore"};

std::optional<bool> parseBoolean(const QString& value)
{
    const QString v = value.toLower();
    if (v == "yes" || v == "true" || v == "on" || v == "1")
        return true;
    if (v == "no" || v == "false" || v == "off" || v == "0")
        return false;
    return std::nullopt;
}

}  // namespace

QStringList UnitConfinement::setprivArguments() const
{
    QStringList arguments;
    if (boundingSetGiven) {
        QStringList set{QStringLiteral("-all")};
        for (const QString& capability : capabilities)
            set << QLatin1Char('+') + capability;
        arguments << QStringLiteral("--bounding-set=") + set.join(u',');
    }
    if (noNewPrivileges)
        arguments << QStringLiteral("--no-new-privs");
    return arguments;
}

quint64 UnitConfinement::boundingMask() const
{
    if (!boundingSetGiven)
        return (quint64(1) << kKnownCapabilities.size()) - 1;
    quint64 mask = 0;
    for (const QString& capability : capabilities)
        mask |= quint64(1) << kKnownCapabilities.indexOf(capability);
    return mask;
}

std::expected<UnitConfinement, QString> readUnitConfinement(const QByteArray& unitText)
{
    UnitConfinement confinement;
    QSet<QString> capabilities;
    bool inService = false;
    // A line ending in a backslash goes on in the next one.
    const QString text = QString::fromUtf8(unitText).replace(QStringLiteral("\\\n"), QStringLiteral(" "));
    for (const QString& raw : text.split(u'\n')) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u';'))
            continue;
        if (line.startsWith(u'[')) {
            inService = line == QStringLiteral("[Service]");
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (!inService || equals < 0)
            continue;
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (key == QStringLiteral("NoNewPrivileges")) {
            const auto flag = parseBoolean(value);
            if (!flag)
                return std::unexpected(QStringLiteral("NoNewPrivileges=%1 is not a boolean").arg(value));
            confinement.noNewPrivileges = *flag;
        } else if (key == QStringLiteral("CapabilityBoundingSet")) {
            confinement.boundingSetGiven = true;
            // An empty assignment starts the set afresh; further lines add to it.
            if (value.isEmpty()) {
                capabilities.clear();
                continue;
            }
            if (value.startsWith(u'~'))
                return std::unexpected(QStringLiteral("an inverted CapabilityBoundingSet is not mirrored"));
            for (const QString& word : value.split(u' ', Qt::SkipEmptyParts)) {
                const QString name = word.toLower();
                const QString bare = name.startsWith(QStringLiteral("cap_")) ? name.mid(4) : QString();
                if (!kKnownCapabilities.contains(bare))
                    return std::unexpected(QStringLiteral("unknown capability %1").arg(word));
                capabilities.insert(bare);
            }
        }
    }
    confinement.capabilities = QStringList(capabilities.begin(), capabilities.end());
    std::sort(confinement.capabilities.begin(), confinement.capabilities.end());
    return confinement;
}

std::expected<UnitConfinement, QString> readUnitConfinementFile(const QString& unitFile)
{
    QFile file(unitFile);
    if (!file.open(QIODevice::ReadOnly))
        return std::unexpected(QStringLiteral("cannot read %1: %2").arg(unitFile, file.errorString()));
    return readUnitConfinement(file.readAll());
}

QString helperUnitFile()
{
    return QStringLiteral(TARNWICK_HELPER_UNIT);
}

}  // namespace tarnwick::test

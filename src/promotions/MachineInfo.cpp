#include "promotions/MachineInfo.h"

#include "platform/fs/StoredFile.h"

#include <QFile>
#include <QStringDecoder>

#include <sys/utsname.h>
#include <unistd.h>

namespace tarnwick {
namespace {

constexpr qsizetype kSmallFileLimit = 64 * 1024;
constexpr qsizetype kCpuinfoLimit = 4 * 1024 * 1024;

// System files are root's, so links are followed.
std::optional<QByteArray> readSmallFile(const QString& path, qsizetype limit)
{
    auto data = StoredFile::read(path, limit, StoredFile::Links::follow);
    return data ? std::optional(std::move(*data)) : std::nullopt;
}

std::optional<QString> decodeUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError() || text.contains(QChar(0)))
        return std::nullopt;
    return text;
}

std::optional<QString> readText(const QString& path)
{
    const auto bytes = readSmallFile(path, kSmallFileLimit);
    return bytes ? decodeUtf8(*bytes) : std::nullopt;
}

}  // namespace

std::optional<QString> LinuxMachineInfo::platformUUID() const
{
    // The dbus copy is the older home of the same id; it counts only when /etc has none.
    auto id = readText(roots_.etc + QStringLiteral("/machine-id"));
    if (id && !id->trimmed().isEmpty())
        return id;
    auto dbus = readText(roots_.varLib + QStringLiteral("/dbus/machine-id"));
    return dbus ? dbus : id;
}

std::optional<QString> LinuxMachineInfo::serialNumber() const
{
    return readText(roots_.sys + QStringLiteral("/class/dmi/id/product_serial"));
}

std::optional<QString> LinuxMachineInfo::model() const
{
    auto name = readText(roots_.sys + QStringLiteral("/class/dmi/id/product_name"));
    if (name)
        *name = name->trimmed();
    return name && !name->isEmpty() ? name : std::nullopt;
}

std::optional<QString> LinuxMachineInfo::machine() const
{
    struct utsname names {};
    if (::uname(&names) != 0)
        return std::nullopt;
    const QString machine = QString::fromLatin1(names.machine).trimmed();
    return machine.isEmpty() ? std::nullopt : std::optional(machine);
}

std::optional<QString> LinuxMachineInfo::cpuBrand() const
{
    const auto text = readSmallFile(roots_.proc + QStringLiteral("/cpuinfo"), kCpuinfoLimit);
    return text ? cpuBrandFromCpuinfo(*text) : std::nullopt;
}

std::optional<QString> LinuxMachineInfo::cpuBrandFromCpuinfo(const QByteArray& text)
{
    for (const QByteArray& line : text.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon < 0 || line.left(colon).trimmed() != "model name")
            continue;
        auto value = decodeUtf8(line.mid(colon + 1));
        if (!value)
            return std::nullopt;
        *value = value->trimmed();
        return value->isEmpty() ? std::nullopt : value;
    }
    return std::nullopt;
}

qint64 LinuxMachineInfo::physicalMemory() const
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0 ? static_cast<qint64>(pages) * pageSize : 0;
}

const MachineInfo& MachineInfo::system()
{
    static const LinuxMachineInfo instance;
    return instance;
}

}  // namespace tarnwick

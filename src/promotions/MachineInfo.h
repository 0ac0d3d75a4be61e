#pragma once
#include <QString>

#include <optional>

namespace tarnwick {

// Facts about the machine that the heartbeat reports. Text values are as read (callers trim); an
// unreadable, missing or non-UTF-8 source gives none.
class MachineInfo {
public:
    virtual ~MachineInfo() = default;
    // The machine's stable identifier (the systemd machine id).
    virtual std::optional<QString> platformUUID() const = 0;
    virtual std::optional<QString> serialNumber() const = 0;
    // The hardware architecture, as uname reports it ("x86_64").
    virtual std::optional<QString> machine() const = 0;
    // The product name of the board or box.
    virtual std::optional<QString> model() const = 0;
    virtual std::optional<QString> cpuBrand() const = 0;
    virtual qint64 physicalMemory() const = 0;

    static const MachineInfo& system();
};

// Reads the Linux sources below the given roots, so tests can hand in fixture trees.
class LinuxMachineInfo final : public MachineInfo {
public:
    struct Roots {
        QString etc = QStringLiteral("/etc");
        QString varLib = QStringLiteral("/var/lib");
        QString sys = QStringLiteral("/sys");
        QString proc = QStringLiteral("/proc");
    };

    LinuxMachineInfo() = default;
    explicit LinuxMachineInfo(Roots roots) : roots_(std::move(roots)) {}

    std::optional<QString> platformUUID() const override;
    std::optional<QString> serialNumber() const override;
    std::optional<QString> machine() const override;
    std::optional<QString> model() const override;
    std::optional<QString> cpuBrand() const override;
    qint64 physicalMemory() const override;

    // The first "model name" value of /proc/cpuinfo text.
    static std::optional<QString> cpuBrandFromCpuinfo(const QByteArray& text);

private:
    Roots roots_;
};

// Fixed machine facts for tests.
class FakeMachineInfo final : public MachineInfo {
public:
    std::optional<QString> uuid;
    std::optional<QString> serial;
    std::optional<QString> arch = QStringLiteral("x86_64");
    std::optional<QString> modelName;
    std::optional<QString> cpu;
    qint64 memory = 8LL << 30;

    std::optional<QString> platformUUID() const override { return uuid; }
    std::optional<QString> serialNumber() const override { return serial; }
    std::optional<QString> machine() const override { return arch; }
    std::optional<QString> model() const override { return modelName; }
    std::optional<QString> cpuBrand() const override { return cpu; }
    qint64 physicalMemory() const override { return memory; }
};

}  // namespace tarnwick

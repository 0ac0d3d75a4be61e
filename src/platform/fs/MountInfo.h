#pragma once
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tarnwick {

// One line of /proc/self/mountinfo, with the octal escapes of its paths decoded.
struct MountEntry {
    int mountId = 0;
    int parentId = 0;
    unsigned major = 0;
    unsigned minor = 0;
    QString root;        // the mounted folder of the file system
    QString mountPoint;  // as text; only where `rawMountPoint` is empty does it name the mount point
    // The kernel's bytes of a mount point that does not survive file-name decoding unchanged (not valid
    // UTF-8); empty for every other. Such a mount point is named by no text path.
    QByteArray rawMountPoint;
    QStringList mountOptions;
    QString fsType;
    QString source;  // e.g. "/dev/sdb1"
    QStringList superOptions;

    bool readOnly() const { return mountOptions.contains(QStringLiteral("ro")); }
    bool mountPointIsText() const { return rawMountPoint.isEmpty(); }
    // The mount point's bytes as the kernel has them.
    QByteArray nativeMountPoint() const;
    // Backed by a block device: a real major number and a device node as its source.
    bool isBlockDevice() const { return major != 0 && source.startsWith(QStringLiteral("/dev/")); }
    // The st_dev of files on this mount.
    std::int64_t device() const;
};

// The mount table and what the system knows about each mounted device. The system form reads
// /proc/self/mountinfo, /dev/disk and /sys; its roots are parameters so fixture trees can stand in.
class MountInfo {
public:
    virtual ~MountInfo() = default;

    // The whole table, in its order, hidden mounts included.
    virtual std::vector<MountEntry> mounts() const = 0;
    // The mounts a path can reach: without those another mount is stacked over, at their own mount point
    // or at a folder above it, nor the mounts below a hidden one.
    std::vector<MountEntry> visibleMounts() const;
    // The same filter over a table at hand, in its order.
    static std::vector<MountEntry> visible(std::vector<MountEntry> table);
    // Volume label and UUID of the mount's device (from /dev/disk/by-label, by-uuid).
    virtual std::optional<QString> label(const MountEntry& entry) const = 0;
    virtual std::optional<QString> uuid(const MountEntry& entry) const = 0;
    // Removable media or a USB-attached disk.
    virtual bool isExternal(const MountEntry& entry) const = 0;

    // The visible mount whose mount point is exactly `path`.
    std::optional<MountEntry> mountAt(const QString& path) const;
    // Mounted volumes a user would name: visible block-device mounts other than "/", /boot and /efi whose
    // mount point is text.
    std::vector<MountEntry> volumes() const;

    // The process's one reader of its own mount table.
    static std::shared_ptr<const MountInfo> system();

    // Parses mountinfo text; malformed lines are skipped.
    static std::vector<MountEntry> parse(const QByteArray& text);
    // Network, remote or automounted file-system types, which nobody may treat as a local disk.
    static bool isNetworkFileSystem(const QString& fsType);
};

// The kernel's mount table of this process, with volume names and UUIDs from /dev/disk and /sys.
class SystemMountInfo : public MountInfo {
public:
    explicit SystemMountInfo(QString mountInfoPath = QStringLiteral("/proc/self/mountinfo"),
                             QString devDiskRoot = QStringLiteral("/dev/disk"),
                             QString sysRoot = QStringLiteral("/sys"));
    std::vector<MountEntry> mounts() const override;
    std::optional<QString> label(const MountEntry& entry) const override;
    std::optional<QString> uuid(const MountEntry& entry) const override;
    bool isExternal(const MountEntry& entry) const override;

private:
    std::optional<QString> kernelName(const MountEntry& entry) const;
    std::optional<QString> lookup(const QString& folder, const MountEntry& entry) const;
    QString mountInfoPath_;
    QString devDiskRoot_;
    QString sysRoot_;
};

// A mount table set up by a test, e.g. to declare a temporary folder an external volume.
class FakeMountInfo : public MountInfo {
public:
    struct Volume {
        MountEntry entry;
        std::optional<QString> label;
        std::optional<QString> uuid;
        bool external = false;
    };
    std::vector<Volume> table;

    // Adds a block-device mount at `mountPoint`, on the mount that holds that folder as the kernel would
    // put it, and returns it for further adjustment.
    Volume& addMount(const QString& mountPoint, const QString& fsType = QStringLiteral("ext4"), unsigned major = 8,
                     unsigned minor = 17);

    std::vector<MountEntry> mounts() const override;
    std::optional<QString> label(const MountEntry& entry) const override;
    std::optional<QString> uuid(const MountEntry& entry) const override;
    bool isExternal(const MountEntry& entry) const override;

private:
    const Volume* find(const MountEntry& entry) const;
};

}  // namespace tarnwick

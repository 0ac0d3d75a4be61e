#pragma once
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace tarnwick::test {

// An ext4 (or vfat, exfat, ntfs, or btrfs) file system on a sparse image file, loop-mounted in a temporary folder for
// the object's life. vfat and exfat use the kernel's driver where it has one, else (as ntfs always) the FUSE driver:
// fusefat, exfat-fuse, ntfs-3g. Needs root and the mkfs/mount tools (and /dev/fuse for a FUSE driver); `create`
// says why not otherwise, so a test can skip with that text.
class LoopDisk {
public:
    struct Options {
        qint64 sizeBytes = 64LL * 1024 * 1024;
        QString uuid{};                               // empty: mkfs chooses one
        QString label{};                              // empty: no label
        QString mountOptions{};                       // extra -o options, e.g. "ro"
        QString fileSystem = QStringLiteral("ext4");  // or "vfat", "exfat", "ntfs" or "btrfs" (128 MiB at least); a
                                                      // vfat uuid is "XXXX-XXXX"
        int reservedPercent = -1;  // ext family: blocks kept for root (mkfs -m); -1 keeps mkfs's 5
    };

    static std::unique_ptr<LoopDisk> create(const Options& options, QString* whyNot = nullptr);
    static std::unique_ptr<LoopDisk> create(QString* whyNot = nullptr) { return create(Options{}, whyNot); }
    ~LoopDisk();
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    QString mountPoint() const { return mountPoint_; }
    QString imagePath() const { return image_; }
    QString uuid() const { return uuid_; }  // lower case, as the file system reports it
    QString label() const { return label_; }
    bool isMounted() const { return mounted_; }
    // Whether a FUSE driver serves the mount.
    bool isFuse() const { return !fuseDriver_.isEmpty(); }

    // Unmounts now; `lazy` detaches a busy mount (umount -l). Returns whether the mount is gone.
    bool unmount(bool lazy = false);
    // Mounts the image again after an unmount, at `mountPoint` (created when missing) or where it was.
    bool mountAgain(const QString& mountPoint = {});
    // Fills the file system until not even one more byte or file fits.
    void fillUp() const;
    // Suspends writes (fsfreeze -f) until thawed; a write meanwhile blocks. Thawed when the object goes.
    bool freeze(QString* whyNot = nullptr);
    bool thaw();

private:
    LoopDisk() = default;
    bool unmount(bool lazy, int attempts);
    QTemporaryDir dir_;
    QString image_;
    QString mountPoint_;
    QString uuid_;
    QString label_;
    QString mountOptions_;
    QString fuseDriver_;  // the FUSE driver's mount type, or "fusefat"; empty: the kernel's driver
    QString loopDevice_;  // set up by this object for fusefat, which takes no image file
    bool mounted_ = false;
    bool frozen_ = false;
};

}  // namespace tarnwick::test

#pragma once
#include "HelperFixture.h"

#include "support/LoopDisk.h"

#include <QProcess>
#include <QStandardPaths>

#include <memory>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

namespace tarnwick::helper::test {

inline QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

inline QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An ext4 image of its own, loop-mounted for the object's life; `reservedPercent` of its blocks are kept
// for root (mkfs keeps 5).
class OwnDisk {
public:
    explicit OwnDisk(qint64 sizeBytes, int reservedPercent = -1)
    {
        // Made with its reserve: setting it afterwards took an unmount and a mount again, and a loop device
        // not yet let go can be taken up again with the superblock from before.
        tarnwick::test::LoopDisk::Options options;
        options.sizeBytes = sizeBytes;
        options.reservedPercent = reservedPercent;
        disk_ = tarnwick::test::LoopDisk::create(options, &whyNot_);
    }
    bool ok() const { return disk_ != nullptr; }
    QString whyNot() const { return whyNot_; }
    QString mountPoint() const { return disk_ ? disk_->mountPoint() : QString(); }
    dev_t device() const { return lstatPath(mountPoint())->st_dev; }
    // What an ordinary user may still write there, and what root may.
    qint64 userSpace() const { return space(false); }
    qint64 rootSpace() const { return space(true); }
    // The blocks kept for root (mkfs -m), as the superblock gives them; -1 when it cannot be read. The
    // file system holds back a few more of its own for metadata, which statvfs counts in with these.
    qint64 rootReserve() const
    {
        const QString dumpe2fs = QStandardPaths::findExecutable("dumpe2fs", {"/usr/sbin", "/sbin"});
        QProcess dump;
        dump.setStandardErrorFile(QProcess::nullDevice());
        if (!disk_ || dumpe2fs.isEmpty())
            return -1;
        dump.start(dumpe2fs, {"-h", disk_->imagePath()});
        if (!dump.waitForFinished(30000) || dump.exitCode() != 0)
            return -1;
        qint64 blocks = -1, blockSize = -1;
        for (const QByteArray& line : dump.readAllStandardOutput().split('\n')) {
            if (line.startsWith("Reserved block count:"))
                blocks = line.mid(21).trimmed().toLongLong();
            else if (line.startsWith("Block size:"))
                blockSize = line.mid(11).trimmed().toLongLong();
        }
        return blocks < 0 || blockSize <= 0 ? -1 : blocks * blockSize;
    }

private:
    qint64 space(bool root) const
    {
        struct statvfs v {};
        if (::statvfs(native(mountPoint()).constData(), &v) != 0)
            return -1;
        return qint64(root ? v.f_bfree : v.f_bavail) * qint64(v.f_frsize);
    }
    std::unique_ptr<tarnwick::test::LoopDisk> disk_;
    QString whyNot_;
};

// The user's home on a file system of its own (as a separate /home partition is), so every item of the
// fixture lies on another device than the Trash.
class HomeOnOtherDisk : public OwnDisk {
public:
    explicit HomeOnOtherDisk(qint64 sizeBytes = 64LL * 1024 * 1024, int reservedPercent = -1)
        : OwnDisk(sizeBytes, reservedPercent)
    {
        if (!ok())
            return;
        home_ = mountPoint() + "/user";
        QDir().mkpath(home_ + "/.local/share");
        for (const QString& p : {home_, home_ + "/.local", home_ + "/.local/share"})
            ::chown(native(p).constData(), kUserId, kUserGroup);
    }
    QString home() const { return home_; }
    ConsoleUser user() const { return ConsoleUser{QStringLiteral("nobody"), kUserId, kUserGroup, home_}; }
    QString trashFiles() const { return home_ + "/.local/share/Trash/files"; }
    QString trashInfo() const { return home_ + "/.local/share/Trash/info"; }

private:
    QString home_;
};

// The items on a file system of their own: a fixture root there stands in for "/".
class ItemsOnOtherDisk : public OwnDisk {
public:
    explicit ItemsOnOtherDisk(qint64 sizeBytes = 256LL * 1024 * 1024) : OwnDisk(sizeBytes)
    {
        if (!ok())
            return;
        root_ = mountPoint() + "/root";
        QDir().mkpath(root_ + "/Library/Caches");
        QDir().mkpath(root_ + "/var/log");
    }
    QString path(const QString& systemPath) const { return root_ + systemPath; }
    // The fixture's context, with the allowlist asked about paths below this root.
    HelperContext context(const HelperFixture& f, const ConsoleUser& user) const
    {
        HelperContext context = f.context(user);
        const QString root = root_;
        context.isPathAllowed = [root](const QString& p) {
            return p.startsWith(root + u'/') && isHelperPathAllowed(p.mid(root.size()));
        };
        return context;
    }

private:
    QString root_;
};

// A bind mount of `source` on `target` (a folder) for the object's life.
class BindMount {
public:
    BindMount(const QString& source, const QString& target) : target_(target)
    {
        mounted_ = ::mount(native(source).constData(), native(target).constData(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount()
    {
        // The folder may have been moved meanwhile: detach wherever it is.
        if (mounted_ && ::umount2(native(target_).constData(), 0) != 0)
            ::umount2(native(target_).constData(), MNT_DETACH);
    }
    bool ok() const { return mounted_; }
    void movedTo(const QString& target) { target_ = target; }

private:
    QString target_;
    bool mounted_ = false;
};

// A temporary folder declared a mounted local volume, with the fixture user's Trash folder on it.
class DeclaredVolume {
public:
    DeclaredVolume() : mountPoint_(QFileInfo(dir_.path()).canonicalFilePath() + "/USB")
    {
        QDir().mkpath(files());
        const auto st = lstatPath(mountPoint_);
        mounts_->addMount(mountPoint_, "ext4", major(st->st_dev), minor(st->st_dev));
    }
    QString files() const { return mountPoint_ + "/.Trash-65534/files"; }
    HelperContext context(const HelperFixture& users) const
    {
        HelperContext context = users.context();
        context.mounts = mounts_;
        return context;
    }

private:
    QTemporaryDir dir_;
    QString mountPoint_;
    std::shared_ptr<FakeMountInfo> mounts_ = std::make_shared<FakeMountInfo>();
};

inline bool trashIsEmpty(const QString& folder)
{
    return QDir(folder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

}  // namespace tarnwick::helper::test

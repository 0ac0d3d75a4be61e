#include "support/LoopDisk.h"

#include "support/RunAsUnprivileged.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace tarnwick::test {
namespace {

bool runTool(const QString& program, const QStringList& args, QString* output, QString* whyNot)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(10000) || !p.waitForFinished(60000)) {
        if (whyNot)
            *whyNot = program + QStringLiteral(" did not run");
        p.kill();
        p.waitForFinished(1000);
        return false;
    }
    const QString out = QString::fromLocal8Bit(p.readAll());
    if (output)
        *output = out;
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (whyNot)
            *whyNot = program + u' ' + args.join(u' ') + QStringLiteral(" failed: ") + out.trimmed();
        return false;
    }
    return true;
}

QString tool(const char* name)
{
    QString found = QStandardPaths::findExecutable(QString::fromLatin1(name));
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(QString::fromLatin1(name),
                                               {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return found;
}

// Whether the running kernel has a driver for `type` (a module not loaded yet counts when modprobe finds it).
bool kernelHas(const QString& type)
{
    QFile table(QStringLiteral("/proc/filesystems"));
    if (table.open(QIODevice::ReadOnly))
        for (const QByteArray& line : table.readAll().split('\n'))
            if (line.trimmed().split('\t').last() == type.toLatin1())
                return true;
    const QString modprobe = tool("modprobe");
    return !modprobe.isEmpty() && runTool(modprobe, {QStringLiteral("-n"), type}, nullptr, nullptr);
}

}  // namespace

std::unique_ptr<LoopDisk> LoopDisk::create(const Options& options, QString* whyNot)
{
    if (!isRoot()) {
        if (whyNot)
            *whyNot = QStringLiteral("loop mounts need root");
        return nullptr;
    }
    const QString& type = options.fileSystem;
    const bool vfat = type == QLatin1String("vfat");
    const QString mkfsName = vfat ? QStringLiteral("mkfs.vfat") : QStringLiteral("mkfs.") + type;
    const QString mkfs = tool(mkfsName.toLatin1().constData()), mount = tool("mount");
    if (mkfs.isEmpty() || mount.isEmpty()) {
        if (whyNot)
            *whyNot = mkfsName + QStringLiteral(" or mount is missing");
        return nullptr;
    }
    std::unique_ptr<LoopDisk> disk(new LoopDisk);
    const std::pair<const char*, const char*> fuseDrivers[] = {
        {"vfat", "fusefat"}, {"exfat", "exfat-fuse"}, {"ntfs", "ntfs-3g"}};
    for (const auto& [fileSystem, driver] : fuseDrivers)
        if (type == QLatin1String(fileSystem) && (type == QLatin1String("ntfs") || !kernelHas(type)))
            disk->fuseDriver_ = QString::fromLatin1(driver);
    if (disk->isFuse()) {
        const QString program = disk->fuseDriver_ == QLatin1String("fusefat")
                                    ? tool("fusefat")
                                    : tool(("mount." + disk->fuseDriver_.toLatin1()).constData());
        if (program.isEmpty() || ::access("/dev/fuse", R_OK | W_OK) != 0) {
            if (whyNot)
                *whyNot = program.isEmpty() ? disk->fuseDriver_ + QStringLiteral(" is missing")
                                            : QStringLiteral("no /dev/fuse for ") + disk->fuseDriver_;
            return nullptr;
        }
    }
    if (!disk->dir_.isValid()) {
        if (whyNot)
            *whyNot = QStringLiteral("no temporary folder");
        return nullptr;
    }
    disk->image_ = disk->dir_.filePath(QStringLiteral("disk.img"));
    disk->mountPoint_ = disk->dir_.filePath(QStringLiteral("mnt"));
    QFile image(disk->image_);
    if (!image.open(QIODevice::WriteOnly) || !image.resize(options.sizeBytes) || !QDir().mkpath(disk->mountPoint_)) {
        if (whyNot)
            *whyNot = QStringLiteral("cannot create the image");
        return nullptr;
    }
    image.close();

    QStringList mkfsArgs;
    if (vfat) {
        if (!options.uuid.isEmpty())
            mkfsArgs << QStringLiteral("-i") << QString(options.uuid).remove(u'-');
        if (!options.label.isEmpty())
            mkfsArgs << QStringLiteral("-n") << options.label;
    } else if (type == QLatin1String("exfat")) {
        if (!options.label.isEmpty())
            mkfsArgs << QStringLiteral("-L") << options.label;
    } else if (type == QLatin1String("ntfs")) {
        // -F: an image, not a partition; -Q: no zeroing of the whole image.
        mkfsArgs << QStringLiteral("-F") << QStringLiteral("-Q");
        if (!options.label.isEmpty())
            mkfsArgs << QStringLiteral("-L") << options.label;
    } else {
        // mkfs.btrfs forces with -f; the ext family with -F.
        mkfsArgs << QStringLiteral("-q")
                 << (options.fileSystem == QLatin1String("btrfs") ? QStringLiteral("-f") : QStringLiteral("-F"));
        if (!options.uuid.isEmpty())
            mkfsArgs << QStringLiteral("-U") << options.uuid;
        if (!options.label.isEmpty())
            mkfsArgs << QStringLiteral("-L") << options.label;
        if (options.reservedPercent >= 0 && options.fileSystem.startsWith(QLatin1String("ext")))
            mkfsArgs << QStringLiteral("-m") << QString::number(options.reservedPercent);
    }
    mkfsArgs << disk->image_;
    if (!runTool(mkfs, mkfsArgs, nullptr, whyNot))
        return nullptr;

    disk->mountOptions_ = options.mountOptions;
    if (!disk->mountAgain()) {
        if (whyNot)
            *whyNot = QStringLiteral("mount failed");
        return nullptr;
    }

    QString out;
    const QString blkid = tool("blkid");
    if (!blkid.isEmpty() && runTool(blkid,
                                    {QStringLiteral("-o"), QStringLiteral("value"), QStringLiteral("-s"),
                                     QStringLiteral("UUID"), disk->image_},
                                    &out, nullptr))
        disk->uuid_ = out.trimmed().toLower();
    else
        disk->uuid_ = options.uuid.toLower();
    disk->label_ = options.label;
    return disk;
}

// Tests beside this one (trash-list, gio, a dry run) look into every mounted volume for its Trash, so a mount
// can be busy for a moment; and loop devices set up by several tests at once can collide. Both are retried
// for a while, and a final failure says why on stderr, where the failing test's output shows it.
bool LoopDisk::unmount(bool lazy)
{
    return unmount(lazy, 50);
}

bool LoopDisk::unmount(bool lazy, int attempts)
{
    if (!mounted_)
        return true;
    QStringList args;
    if (lazy)
        args << QStringLiteral("-l");
    args << mountPoint_;
    QString why;
    for (int attempt = 0; attempt < attempts && mounted_; ++attempt) {
        if (attempt > 0)
            QThread::msleep(100);
        if (runTool(tool("umount"), args, nullptr, &why))
            mounted_ = false;
    }
    if (mounted_ && attempts > 1)
        std::fprintf(stderr, "LoopDisk: %s\n", qPrintable(why));
    // The FUSE driver lets go of the device once its mount is gone; until then the device is busy.
    for (int attempt = 0; !mounted_ && !loopDevice_.isEmpty() && attempt < 50; ++attempt) {
        if (attempt > 0)
            QThread::msleep(100);
        if (runTool(tool("losetup"), {QStringLiteral("-d"), loopDevice_}, nullptr, &why))
            loopDevice_.clear();
    }
    // A loop device goes only when the driver has let go of it (a detach of a busy one only marks it), and with
    // it what the driver wrote is flushed into the image: until then a new mount of the image, or a test that
    // changes it, could meet an older disk or be overwritten.
    // A listing that failed (a device of a test beside this one going while it looks) proves nothing: asked again.
    for (int attempt = 0; !mounted_ && attempt < 300; ++attempt) {
        QString attached;
        if (runTool(tool("losetup"), {QStringLiteral("-j"), image_}, &attached, &why) && attached.trimmed().isEmpty())
            break;
        QThread::msleep(100);
    }
    return !mounted_;
}

bool LoopDisk::mountAgain(const QString& mountPoint)
{
    if (mounted_)
        return false;
    const QString where = mountPoint.isEmpty() ? mountPoint_ : mountPoint;
    QString mountOpts = QStringLiteral("loop");
    if (!mountOptions_.isEmpty())
        mountOpts += u',' + mountOptions_;
    if (!QDir().mkpath(where)) {
        std::fprintf(stderr, "LoopDisk: cannot make %s\n", qPrintable(where));
        return false;
    }
    QString why;
    for (int attempt = 0; attempt < 10 && !mounted_; ++attempt) {
        if (attempt > 0)
            QThread::msleep(200);
        if (fuseDriver_ == QLatin1String("fusefat")) {
            // fusefat takes a device, not an image, and writes only when told it may ("rw+").
            QString device;
            if (loopDevice_.isEmpty() &&
                runTool(tool("losetup"), {QStringLiteral("-f"), QStringLiteral("--show"), image_}, &device, &why))
                loopDevice_ = device.trimmed();
            if (loopDevice_.isEmpty())
                continue;
            QString fatOpts = QStringLiteral("rw+");
            if (!mountOptions_.isEmpty())
                fatOpts += u',' + mountOptions_;
            mounted_ = runTool(tool("fusefat"), {QStringLiteral("-o"), fatOpts, loopDevice_, where}, nullptr, &why);
        } else {
            QStringList args = {QStringLiteral("-o"), mountOpts};
            if (isFuse())
                args << QStringLiteral("-t") << fuseDriver_;
            mounted_ = runTool(tool("mount"), args << image_ << where, nullptr, &why);
        }
    }
    if (!mounted_) {
        std::fprintf(stderr, "LoopDisk: %s\n", qPrintable(why));
        return false;
    }
    mountPoint_ = where;
    return true;
}

LoopDisk::~LoopDisk()
{
    thaw();
    // Something still inside at the end is the test's own doing: detach it rather than wait.
    if (mounted_ && !unmount(false, 1))
        unmount(true, 1);
    if (!loopDevice_.isEmpty())
        runTool(tool("losetup"), {QStringLiteral("-d"), loopDevice_}, nullptr, nullptr);
}

void LoopDisk::fillUp() const
{
    const int fd = ::open(QFile::encodeName(mountPoint_ + QStringLiteral("/filler")).constData(),
                          O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const QByteArray block(1 << 16, 'z');
    for (qsizetype size = block.size(); size > 0; size /= 2)
        while (::write(fd, block.constData(), size_t(size)) == size) {
        }
    ::fsync(fd);
    ::close(fd);
    for (int i = 0;; ++i) {
        const int small =
            ::open(QFile::encodeName(mountPoint_ + QStringLiteral("/small") + QString::number(i)).constData(),
                   O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (small < 0)
            break;
        const bool wrote = ::write(small, "z", 1) == 1 && ::fsync(small) == 0;
        ::close(small);
        if (!wrote)
            break;
    }
}

bool LoopDisk::freeze(QString* whyNot)
{
    const QString fsfreeze = tool("fsfreeze");
    if (fsfreeze.isEmpty()) {
        if (whyNot)
            *whyNot = QStringLiteral("fsfreeze is missing");
        return false;
    }
    frozen_ = runTool(fsfreeze, {QStringLiteral("-f"), mountPoint_}, nullptr, whyNot);
    return frozen_;
}

bool LoopDisk::thaw()
{
    if (!frozen_)
        return true;
    frozen_ = !runTool(tool("fsfreeze"), {QStringLiteral("-u"), mountPoint_}, nullptr, nullptr);
    return !frozen_;
}

}  // namespace tarnwick::test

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

}  // namespace

std::unique_ptr<LoopDisk> LoopDisk::create(const Options& options, QString* whyNot)
{
    if (!isRoot()) {
        if (whyNot)
            *whyNot = QStringLiteral("loop mounts need root");
        return nullptr;
    }
    const bool vfat = options.fileSystem == QLatin1String("vfat");
    const QString mkfsName = vfat ? QStringLiteral("mkfs.vfat") : QStringLiteral("mkfs.") + options.fileSystem;
    const QString mkfs = tool(mkfsName.toLatin1().constData()), mount = tool("mount");
    if (mkfs.isEmpty() || mount.isEmpty()) {
        if (whyNot)
            *whyNot = mkfsName + QStringLiteral(" or mount is missing");
        return nullptr;
    }
    std::unique_ptr<LoopDisk> disk(new LoopDisk);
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
        mounted_ = runTool(tool("mount"), {QStringLiteral("-o"), mountOpts, image_, where}, nullptr, &why);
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

#include "support/ScratchMounts.h"

#include "platform/fs/MountInfo.h"
#include "support/RunAsUnprivileged.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/mount.h>

namespace tarnwick::test {
namespace {

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

void detach(const QString& mountPoint)
{
    if (::umount2(native(mountPoint).constData(), 0) != 0)
        ::umount2(native(mountPoint).constData(), MNT_DETACH);
}

}  // namespace

std::unique_ptr<TmpfsMount> TmpfsMount::create(QString* whyNot)
{
    std::unique_ptr<TmpfsMount> made(new TmpfsMount);
    const auto fail = [&](const QString& why) -> std::unique_ptr<TmpfsMount> {
        if (whyNot)
            *whyNot = why;
        return nullptr;
    };
    if (!isRoot())
        return fail(QStringLiteral("mounting a tmpfs needs root"));
    made->mountPoint_ = QFileInfo(made->dir_.path()).canonicalFilePath() + QStringLiteral("/ram");
    QDir().mkpath(made->mountPoint_);
    if (::mount("tmpfs", native(made->mountPoint_).constData(), "tmpfs", 0, "size=16m,mode=0755") != 0) {
        const QString why = QStringLiteral("tmpfs mount: ") + QString::fromLocal8Bit(std::strerror(errno));
        made->mountPoint_.clear();
        return fail(why);
    }
    return made;
}

TmpfsMount::~TmpfsMount()
{
    if (!mountPoint_.isEmpty())
        detach(mountPoint_);
}

std::unique_ptr<BindfsMount> BindfsMount::create(QString* whyNot, const QString& at)
{
    std::unique_ptr<BindfsMount> made(new BindfsMount);
    const auto fail = [&](const QString& why) -> std::unique_ptr<BindfsMount> {
        if (whyNot)
            *whyNot = why;
        return nullptr;
    };
    if (!isRoot())
        return fail(QStringLiteral("FUSE mounts need root here"));
    const QString bindfs = QStandardPaths::findExecutable(QStringLiteral("bindfs"));
    if (bindfs.isEmpty())
        return fail(QStringLiteral("bindfs is not installed"));
    if (!QFileInfo::exists(QStringLiteral("/dev/fuse")))
        return fail(QStringLiteral("no /dev/fuse"));
    QDir().mkpath(at);
    const QString point = at.isEmpty() ? QFileInfo(made->dir_.path()).canonicalFilePath() + QStringLiteral("/fuse")
                                       : QFileInfo(at).canonicalFilePath();
    QDir().mkpath(point);
    QProcess run;
    run.setProcessChannelMode(QProcess::MergedChannels);
    // bindfs goes to the background once the file system is mounted.
    run.start(bindfs, {made->backing_.path(), point});
    if (!run.waitForFinished(20000) || run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0) {
        run.kill();
        run.waitForFinished(1000);
        return fail(QStringLiteral("bindfs failed: ") + QString::fromLocal8Bit(run.readAll()).trimmed());
    }
    made->mountPoint_ = point;
    return made;
}

BindfsMount::~BindfsMount()
{
    if (!mountPoint_.isEmpty())
        detach(mountPoint_);
}

namespace {

// Read anew at every look, so mounts made after it was handed out count too.
class MountsBelow final : public MountInfo {
public:
    explicit MountsBelow(QStringList roots) : roots_(std::move(roots)) {}
    std::vector<MountEntry> mounts() const override
    {
        std::vector<MountEntry> kept;
        for (MountEntry& entry : system_.mounts()) {
            const bool below = std::any_of(roots_.cbegin(), roots_.cend(), [&](const QString& root) {
                return !root.isEmpty() && (entry.mountPoint == root || entry.mountPoint.startsWith(root + u'/'));
            });
            if (below)
                kept.push_back(std::move(entry));
        }
        return kept;
    }
    std::optional<QString> label(const MountEntry& entry) const override { return system_.label(entry); }
    std::optional<QString> uuid(const MountEntry& entry) const override { return system_.uuid(entry); }
    bool isExternal(const MountEntry& entry) const override { return system_.isExternal(entry); }

private:
    QStringList roots_;
    SystemMountInfo system_;
};

}  // namespace

std::shared_ptr<const MountInfo> mountsBelow(const QStringList& roots)
{
    QStringList canonical;
    for (const QString& root : roots)
        canonical << QFileInfo(root).canonicalFilePath();
    return std::make_shared<MountsBelow>(canonical);
}

}  // namespace tarnwick::test

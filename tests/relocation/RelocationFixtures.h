#pragma once
#include "platform/fs/MountInfo.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <optional>
#include <ostream>

// Readable failure messages for texts.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace tarnwick::test {

// The real mount table, with one mount declared the way udev would describe an external disk: CI has no
// /dev/disk links and a loop device is never removable.
class DeclaredMountInfo final : public MountInfo {
public:
    QString mountPoint;
    std::optional<QString> declaredUuid;
    std::optional<QString> declaredLabel;
    bool declaredExternal = true;
    QStringList extraOptions;                   // added to that mount's options, e.g. "x-gvfs-hide"
    std::optional<QString> declaredFileSystem;  // in place of the mount's own type, e.g. "vfat"

    std::vector<MountEntry> mounts() const override
    {
        std::vector<MountEntry> all = MountInfo::system()->mounts();
        for (MountEntry& entry : all) {
            if (!isDeclared(entry))
                continue;
            entry.mountOptions << extraOptions;
            if (declaredFileSystem)
                entry.fsType = *declaredFileSystem;
        }
        return all;
    }
    std::optional<QString> label(const MountEntry& entry) const override
    {
        return isDeclared(entry) ? declaredLabel : MountInfo::system()->label(entry);
    }
    std::optional<QString> uuid(const MountEntry& entry) const override
    {
        return isDeclared(entry) ? declaredUuid : MountInfo::system()->uuid(entry);
    }
    bool isExternal(const MountEntry& entry) const override
    {
        return isDeclared(entry) ? declaredExternal : MountInfo::system()->isExternal(entry);
    }

private:
    bool isDeclared(const MountEntry& entry) const { return entry.mountPoint == mountPoint; }
};

// Waits for queued work of a store; a hang fails instead of blocking the suite.
inline bool settle(const std::function<bool()>& done, int milliseconds = 120000)
{
    QDeadlineTimer deadline(milliseconds);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThreadPool::globalInstance()->waitForDone(5);
    }
    QCoreApplication::processEvents();
    return done();
}

inline QString writeFile(const QString& path, const QByteArray& content = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content);
    return path;
}

// A file of `size` bytes that occupies almost no disk: holes read as zeros.
inline bool writeSparseFile(const QString& path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.resize(size);
}

inline bool pokeByte(const QString& path, qint64 offset, char value)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.seek(offset) && file.write(&value, 1) == 1;
}

}  // namespace tarnwick::test

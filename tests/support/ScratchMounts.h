#pragma once
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace tarnwick {
class MountInfo;
}

namespace tarnwick::test {

// A tmpfs mounted on a fresh temporary folder for the object's life. Needs root; `create` says why not.
class TmpfsMount {
public:
    static std::unique_ptr<TmpfsMount> create(QString* whyNot = nullptr);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    QString mountPoint() const { return mountPoint_; }

private:
    TmpfsMount() = default;
    QTemporaryDir dir_;
    QString mountPoint_;
};

// A FUSE file system: bindfs showing a fresh folder of its own at the folder `at` (made when missing), else at
// a fresh temporary folder, for the object's life. Its renameat2 has no RENAME_NOREPLACE. Needs root, /dev/fuse
// and bindfs; `create` says why not.
class BindfsMount {
public:
    static std::unique_ptr<BindfsMount> create(QString* whyNot = nullptr, const QString& at = {});
    ~BindfsMount();
    BindfsMount(const BindfsMount&) = delete;
    BindfsMount& operator=(const BindfsMount&) = delete;
    QString mountPoint() const { return mountPoint_; }

private:
    BindfsMount() = default;
    QTemporaryDir backing_;
    QTemporaryDir dir_;
    QString mountPoint_;
};

// The system's mount table, read at each look, cut down to the mounts at or below the folders `roots`: the
// Trashes a test looks for are its own, never those of tests running beside it.
std::shared_ptr<const MountInfo> mountsBelow(const QStringList& roots);

}  // namespace tarnwick::test

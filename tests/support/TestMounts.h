#pragma once
#include <QString>
#include <QStringList>

namespace tarnwick::test {

// Mounts a test makes, undone wherever they are at the end (newest first): bind mounts, and FUSE mounts by
// bindfs. Both need root.
class TestMounts {
public:
    TestMounts() = default;
    ~TestMounts();
    TestMounts(const TestMounts&) = delete;
    TestMounts& operator=(const TestMounts&) = delete;

    // False (errno set for a bind mount) when the mount could not be made.
    bool bind(const QString& source, const QString& target);
    bool bindfs(const QString& source, const QString& target);
    // Also undo a mount found at `target`, where something else moved one.
    void undoAt(const QString& target) { at_.prepend(target); }

private:
    QStringList at_;
};

// Adds search permission for everyone to `folder` and each folder above it that lacks it, keeping every
// other mode bit, so that a user other than root can reach what lies below.
void makeWayPassable(const QString& folder);

}  // namespace tarnwick::test

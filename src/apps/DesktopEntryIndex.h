#pragma once
#include "apps/DesktopEntry.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

namespace tarnwick {

// The launcher entries the user's desktop knows: the "applications" folders of the data folders, the
// user's own first, each id taken from the first folder that has it (as menus do).
class DesktopEntryIndex {
public:
    virtual ~DesktopEntryIndex() = default;
    virtual QList<DesktopEntry> entries() const = 0;

    // The ids of the entries whose Exec program is `executable`, both with every link resolved.
    QStringList idsForExecutable(const QString& executable) const;
    // Every entry's resolved program, for asking about many executables at once.
    virtual QHash<QString, QStringList> idsByExecutable() const;

    // The process's one index over the user's XDG folders.
    static const DesktopEntryIndex& system();
};

// The index over the XDG data folders, read again only when one of them has changed.
class XdgDesktopEntryIndex final : public DesktopEntryIndex {
public:
    // No folders: $XDG_DATA_HOME/applications, then each of $XDG_DATA_DIRS, read at each look.
    explicit XdgDesktopEntryIndex(QStringList applicationFolders = {}, QStringList searchPath = {});
    // Read again only when one of the folders has changed since the last look.
    QList<DesktopEntry> entries() const override;
    QHash<QString, QStringList> idsByExecutable() const override;

    // The folders given, else those of the user's XDG data home and data dirs, in search order.
    QStringList folders() const;

private:
    struct Snapshot;
    std::shared_ptr<const Snapshot> snapshot() const;

    QStringList folders_;
    QStringList searchPath_;
    mutable std::mutex lock_;
    mutable std::shared_ptr<const Snapshot> cached_;
};

// Entries given by the test.
class FakeDesktopEntryIndex final : public DesktopEntryIndex {
public:
    QList<DesktopEntry> list;
    QHash<QString, QStringList> byExecutable;
    QList<DesktopEntry> entries() const override { return list; }
    QHash<QString, QStringList> idsByExecutable() const override { return byExecutable; }
};

// `path` with every link resolved; the path itself when it cannot be resolved.
QString resolvedPath(const QString& path);

}  // namespace tarnwick

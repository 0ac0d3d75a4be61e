/*
 * Answers which launcher entries exist and which of them start a given executable. The XDG index
 * reads its folders into an immutable snapshot holding the entries and a map from resolved program
 * path to ids, and both queries are served from it. Each query first compares the folders' stamps
 * with those of the cached snapshot and reads again when they differ. The cached pointer is shared
 * between threads and touched only under the lock.
 */
#include "apps/DesktopEntryIndex.h"

#include "platform/home/XdgDirs.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace tarnwick {

QString resolvedPath(const QString& path)
{
    // Both sides of a look-up go through here, so a link and its target meet under one key. A path
    // that cannot be resolved is still comparable by its text.
    char buffer[PATH_MAX];
    if (::realpath(QFile::encodeName(path).constData(), buffer))
        return QFile::decodeName(buffer);
    return path;
}

QStringList DesktopEntryIndex::idsForExecutable(const QString& executable) const
{
    return idsByExecutable().value(resolvedPath(executable));
}

QHash<QString, QStringList> DesktopEntryIndex::idsByExecutable() const
{
    QHash<QString, QStringList> map;
    const QStringList searchPath = DesktopEntries::defaultSearchPath();
    for (const DesktopEntry& entry : entries()) {
        // An entry a Flatpak app exported runs the flatpak tool, not the app.
        if (!entry.flatpakApp.isEmpty())
            continue;
        const QString program = DesktopEntries::locateProgram(entry.program(), searchPath);
        // Several entries may start one program, so the ids are gathered in a list in entry order.
        if (!program.isEmpty())
            map[resolvedPath(program)] << entry.id;
    }
    return map;
}

const DesktopEntryIndex& DesktopEntryIndex::system()
{
    static const XdgDesktopEntryIndex instance;
    return instance;
}

struct XdgDesktopEntryIndex::Snapshot {
    QList<QByteArray> stamps;  // of each folder, to see when it changed
    QList<DesktopEntry> entries;
    QHash<QString, QStringList> byExecutable;
};

namespace {

QByteArray stampOf(const QString& folder)
{
    // A missing folder gets a stamp too, so its later appearance counts as a change.
    struct stat st {};
    if (::stat(QFile::encodeName(folder).constData(), &st) != 0)
        return QByteArrayLiteral("-");
    return QByteArray::number(qulonglong(st.st_ino)) + ':' + QByteArray::number(qlonglong(st.st_mtim.tv_sec)) + '.' +
           QByteArray::number(qlonglong(st.st_mtim.tv_nsec)) + ':' + QByteArray::number(qlonglong(st.st_ctim.tv_nsec));
}

}  // namespace

XdgDesktopEntryIndex::XdgDesktopEntryIndex(QStringList applicationFolders, QStringList searchPath)
    : folders_(std::move(applicationFolders)), searchPath_(std::move(searchPath))
{
}

QStringList XdgDesktopEntryIndex::folders() const
{
    if (!folders_.isEmpty())
        return folders_;
    // The user's folder must come first, because snapshot keeps the first entry it meets for an
    // id.
    const XdgDirs dirs = XdgDirs::forHome(QDir::homePath());
    QStringList folders{dirs.applicationsFolder()};
    for (const QString& dir : dirs.dataDirs)
        folders << dir + QStringLiteral("/applications");
    return folders;
}

std::shared_ptr<const XdgDesktopEntryIndex::Snapshot> XdgDesktopEntryIndex::snapshot() const
{
    const QStringList folders = this->folders();
    QList<QByteArray> stamps;
    // Stamps are taken before reading, so they describe the folders no later than the entries do.
    // The folder's name is part of each, so a changed folder list also fails the comparison.
    for (const QString& folder : folders)
        stamps << folder.toUtf8() + '=' + stampOf(folder);
    {
        std::lock_guard guard(lock_);
        if (cached_ && cached_->stamps == stamps)
            return cached_;
    }
    // Reading happens without the lock, so other threads are not held up; two may build a snapshot
    // at once, and the later store replaces the earlier.
    auto fresh = std::make_shared<Snapshot>();
    fresh->stamps = stamps;
    QSet<QString> seen;
    for (const QString& folder : folders) {
        for (DesktopEntry& entry : DesktopEntries::readApplicationsFolder(folder)) {
            if (seen.contains(entry.id))
                continue;
            seen.insert(entry.id);
            fresh->entries << std::move(entry);
        }
    }
    const QStringList searchPath = searchPath_.isEmpty() ? DesktopEntries::defaultSearchPath() : searchPath_;
    for (const DesktopEntry& entry : std::as_const(fresh->entries)) {
        // A hidden entry stays in entries, and its id still masks the same id in later folders,
        // but it is not offered for its program.
        if (!entry.flatpakApp.isEmpty() || entry.hidden)
            continue;
        const QString program = DesktopEntries::locateProgram(entry.program(), searchPath);
        if (!program.isEmpty())
            fresh->byExecutable[resolvedPath(program)] << entry.id;
    }
    std::lock_guard guard(lock_);
    cached_ = fresh;
    return cached_;
}

QList<DesktopEntry> XdgDesktopEntryIndex::entries() const
{
    // The list is copied out while the temporary pointer keeps the snapshot alive, so a later
    // replacement does not affect the caller.
    return snapshot()->entries;
}

QHash<QString, QStringList> XdgDesktopEntryIndex::idsByExecutable() const
{
    return snapshot()->byExecutable;
}

}  // namespace tarnwick

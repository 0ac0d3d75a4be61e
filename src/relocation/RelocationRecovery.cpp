#include "relocation/RelocationRecovery.h"

#include "relocation/VolumeInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace tarnwick::RelocationRecovery {
namespace {

using Entry = RelocationJournalEntry;
using Outcome = Entry::Outcome;
using RelocationEngine::ItemKind;
using RelocationEngine::pathKind;

QString parentOf(const QString& path)
{
    return QFileInfo(path).path();
}
QString lastComponent(const QString& path)
{
    return QFileInfo(path).fileName();
}

// A name this system draws beside a data folder: ".<name><tag>" and eight upper-case hex digits.
std::optional<QString> siblingSuffix(const QString& path, const QString& source, const char* tag)
{
    const QString prefix = RelocationEngine::hiddenSibling(source, tag, QString());
    if (!path.startsWith(prefix))
        return std::nullopt;
    const QString suffix = path.mid(prefix.size());
    static const QRegularExpression hex(QStringLiteral("^[0-9A-F]{8}$"));
    if (!hex.match(suffix).hasMatch())
        return std::nullopt;
    return suffix;
}

// Whether the folder at `path` is the one the journal names. It is found again by its path, so the device
// number, which a disk (or a volume of the home) may get anew each time it is mounted, does not count; nor
// does the change time, which every entry made inside the folder moves on.
bool isOurs(const QString& path, const std::optional<FileIdentity>& recorded)
{
    const auto now = RelocationEngine::folderIdentity(path);
    if (!now || !recorded || now->inode != recorded->inode || now->type != recorded->type)
        return false;
    if (now->birth && recorded->birth)
        return *now->birth == *recorded->birth;
    return !now->birth && !recorded->birth;
}

// Where the entry's copy lies on its volume now, checked for the shape the engine gives it. The path itself
// need not exist; when it does, no link may lead there.
struct DiskSide {
    std::optional<QString> mount;  // none: the volume is not mounted
    QString target;
    QString staging;  // migrate only
    bool valid = false;
};

DiskSide diskSide(const Entry& e, const MountInfo& mounts)
{
    DiskSide side;
    if (!e.volumeUUID || e.volumeUUID->isEmpty())
        return side;
    side.mount = VolumeInfo::mountURLForVolumeUUID(*e.volumeUUID, mounts);
    if (!side.mount) {
        side.valid = true;  // nothing can be checked or done on the disk until it is back
        return side;
    }
    const QString root = side.mount->endsWith(u'/') ? *side.mount : *side.mount + u'/';
    const auto onDisk = [&](const std::optional<QString>& relative, const QString& recorded) {
        return relative && !relative->isEmpty() ? QDir::cleanPath(root + *relative) : recorded;
    };
    side.target = onDisk(e.targetRelativePath, e.targetPath);
    const QString appFolder = parentOf(side.target);
    const QString migrationFolder = parentOf(appFolder);
    if (!side.target.startsWith(root) || QDir::cleanPath(side.target) != side.target ||
        lastComponent(side.target) != lastComponent(e.sourcePath) || lastComponent(appFolder) != e.appID ||
        lastComponent(migrationFolder) != RelocationEngine::migrationFolderName)
        return side;
    // An existing part of the path must be itself, not reached through a link.
    for (const QString& path : {side.target, appFolder, migrationFolder}) {
        if (pathKind(path) == ItemKind::missing)
            continue;
        if (RelocationEngine::resolvedPath(path) != path)
            return side;
        break;
    }
    if (e.operation == Entry::Operation::migrate) {
        side.staging = onDisk(e.stagingRelativePath, e.stagingPath);
        static const QRegularExpression shape(QStringLiteral("^\\.staging-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$"));
        if (parentOf(side.staging) != migrationFolder || !shape.match(lastComponent(side.staging)).hasMatch())
            return side;
    }
    side.valid = true;
    return side;
}

class Settler {
public:
    Settler(RelocationRecordBook& book, const RelocationEnvironment& environment, const QString& home, Report& report)
        : book_(book), env_(environment), ops_(*environment.fileOps), home_(home), report_(report)
    {
    }

    void settle(Entry e)
    {
        if (!RelocationEngine::isCatalogueSource(e.appID, e.sourcePath, home_) ||
            QDir::cleanPath(e.sourcePath) != e.sourcePath) {
            drop(e);  // not a journal of this system's work: nothing on disk is touched for it
            return;
        }
        const DiskSide side = diskSide(e, *env_.mounts);
        if (!side.valid) {
            drop(e);
            return;
        }
        const bool done = e.operation == Entry::Operation::migrate ? settleMigration(e, side) : settleRollback(e, side);
        if (done) {
            if (book_.erase(e.id))
                ++report_.settled;
        } else if (e.outcome != Outcome::undecided) {
            ++report_.waiting;
        }
    }

private:
    void drop(const Entry& e) { book_.erase(e.id); }

    void keep(const Entry& e, QStringList paths)
    {
        paths.removeAll(QString());
        report_.kept.push_back({e.appID, paths});
    }

    // Records the outcome, with the record change in the same write.
    bool decide(Entry& e, Outcome outcome, const RecordChange& change = {})
    {
        e.outcome = outcome;
        e.step = Entry::Step::cleaningUp;
        return book_.write(e, change).has_value();
    }

    std::optional<RelocationRecord> recordOf(const QString& source) const
    {
        for (const RelocationRecord& r : book_.records())
            if (r.sourcePath == source)
                return r;
        return std::nullopt;
    }

    // After putting something at the app's place (the original back, or the link): on failure the
    // entry is kept with what is left; else the folder is synced and the outcome recorded.
    bool placed(Entry& e, int result, const QString& source, const QStringList& where, Outcome outcome,
                const RecordChange& change = {})
    {
        if (result != 0) {
            keep(e, where);
            return false;
        }
        ops_.syncFolder(parentOf(source));
        return decide(e, outcome, change);
    }

    bool isOurLink(const QString& path, const QString& target) const
    {
        return pathKind(path) == ItemKind::symlink && RelocationEngine::linkText(path) == QFile::encodeName(target);
    }

    // Removes what is there; true when nothing is left.
    bool removeIfThere(const QString& path)
    {
        if (pathKind(path) == ItemKind::missing)
            return true;
        return ops_.removeTree(path) == 0;
    }

    void removeEmptyFolders(const QString& target)
    {
        const QString appFolder = parentOf(target);
        if (pathKind(appFolder) != ItemKind::directory)
            return;
        ops_.removeEmptyFolder(appFolder);
        ops_.removeEmptyFolder(parentOf(appFolder));
    }

    bool settleMigration(Entry& e, const DiskSide& side)
    {
        const QString& source = e.sourcePath;
        const auto oldSuffix = siblingSuffix(e.setAsidePath, source, ".hollisk-old-");
        const auto linkSuffix = siblingSuffix(e.linkPath, source, ".hollisk-link-");
        if (!oldSuffix || oldSuffix != linkSuffix) {
            drop(e);
            return false;
        }
        const QString& setAside = e.setAsidePath;
        const bool diskHere = side.mount.has_value();
        const bool targetOurs = diskHere && isOurs(side.target, e.copyIdentity);
        const bool originalAside = isOurs(setAside, e.sourceIdentity);
        const QStringList where = {originalAside ? setAside : QString(), targetOurs ? side.target : QString()};

        if (e.outcome == Outcome::undecided) {
            switch (pathKind(source)) {
            case ItemKind::symlink:
                if (!isOurLink(source, e.targetPath)) {
                    keep(e, where);
                    return false;
                }
                if (!targetOurs && originalAside) {
                    // The copy cannot be checked: the original goes back where the app looks.
                    ops_.removeTree(source);
                    if (!placed(e, ops_.rename(setAside, source), source, where, Outcome::atHome))
                        return false;
                    break;
                }
                // The link stands: recorded, so its health shows, and the copy can be repaired or moved back.
                if (!decide(e, Outcome::linked, {e.record(), std::nullopt}))
                    return false;
                break;
            case ItemKind::directory:
                if (!isOurs(source, e.sourceIdentity) && originalAside) {
                    // Something made a new folder where the original was set aside.
                    keep(e, QStringList{source} + where);
                    return false;
                }
                if (!decide(e, Outcome::atHome))
                    return false;
                break;
            case ItemKind::missing:
                if (originalAside) {
                    if (!placed(e, ops_.rename(setAside, source), source, where, Outcome::atHome))
                        return false;
                } else if (targetOurs) {
                    if (!placed(e, ops_.makeLink(QFile::encodeName(side.target), source), source, where,
                                Outcome::linked, {e.record(), std::nullopt}))
                        return false;
                } else {
                    keep(e, where);
                    return false;
                }
                break;
            default: keep(e, where); return false;
            }
        }

        // What is left of the work: what the outcome does not keep.
        bool clean = true;
        if (isOurLink(e.linkPath, e.targetPath))
            clean = removeIfThere(e.linkPath) && clean;
        if (!diskHere)
            return false;  // the staging folder (and a copy not kept) wait for the disk
        clean = removeIfThere(side.staging) && clean;
        if (e.outcome == Outcome::linked) {
            if (isOurs(setAside, e.sourceIdentity)) {
                // The original goes only while the copy the link points to is there.
                if (!isOurs(side.target, e.copyIdentity)) {
                    keep(e, {setAside});
                    return false;
                }
                clean = removeIfThere(setAside) && clean;
            }
        } else {
            if (isOurs(side.target, e.copyIdentity))
                clean = removeIfThere(side.target) && clean;
            removeEmptyFolders(side.target);
        }
        return clean;
    }

    bool settleRollback(Entry& e, const DiskSide& side)
    {
        const QString& source = e.sourcePath;
        if (!siblingSuffix(e.restorePath, source, ".hollisk-restore-")) {
            drop(e);
            return false;
        }
        const QString& restoreFolder = e.restorePath;
        const bool diskHere = side.mount.has_value();
        const bool targetHere = diskHere && pathKind(side.target) == ItemKind::directory;
        const bool copyVerified = e.step >= Entry::Step::verified && isOurs(restoreFolder, e.copyIdentity);
        const auto keepRecord = [&]() -> RecordChange {
            if (recordOf(source))
                return {};
            return {e.record(), std::nullopt};
        };

        if (e.outcome == Outcome::undecided) {
            switch (pathKind(source)) {
            case ItemKind::missing:
                if (copyVerified) {
                    if (!placed(e, ops_.rename(restoreFolder, source), source,
                                {restoreFolder, targetHere ? side.target : QString()}, Outcome::atHome,
                                {std::nullopt, source}))
                        return false;
                } else if (targetHere) {
                    if (!placed(e, ops_.makeLink(QFile::encodeName(side.target), source), source, {side.target},
                                Outcome::linked, keepRecord()))
                        return false;
                } else {
                    keep(e, {isOurs(restoreFolder, e.copyIdentity) ? restoreFolder : QString()});
                    return false;
                }
                break;
            case ItemKind::directory:
                if (isOurs(source, e.copyIdentity)) {
                    if (!decide(e, Outcome::atHome, {std::nullopt, source}))
                        return false;
                    break;
                }
                [[fallthrough]];
            default:
                // The link (or whatever took its place) stays; the record and its health tell the rest.
                if (!decide(e, Outcome::linked, keepRecord()))
                    return false;
                break;
            }
        }

        bool clean = true;
        // A restore folder never kept: its identity was journalled as soon as it was made, else it is empty.
        if (pathKind(restoreFolder) != ItemKind::missing && (!e.copyIdentity || isOurs(restoreFolder, e.copyIdentity)))
            clean = removeIfThere(restoreFolder) && clean;
        if (e.outcome == Outcome::atHome) {
            if (!diskHere)
                return false;  // the external copy goes when its disk is back
            if (targetHere)
                clean = removeIfThere(side.target) && clean;
            removeEmptyFolders(side.target);
        }
        return clean;
    }

    RelocationRecordBook& book_;
    const RelocationEnvironment& env_;
    RelocationFileOps& ops_;
    QString home_;
    Report& report_;
};

}  // namespace

Report recover(RelocationRecordBook& book, const RelocationEnvironment& environment, const QString& home,
               const RelocationWorkClaim* held)
{
    Report report;
    Settler settler(book, environment, home, report);
    for (const Entry& entry : book.journal()) {
        if (held) {
            if (entry.sourcePath == held->sourcePath())
                settler.settle(entry);
            continue;
        }
        // Work still running in this process journals as it goes; it is not ours to settle.
        auto claim = RelocationWorkClaim::claim(entry.sourcePath);
        if (!claim)
            continue;
        settler.settle(entry);
    }
    return report;
}

}  // namespace tarnwick::RelocationRecovery

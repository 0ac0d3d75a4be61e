#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>

#include "rules/CleanupRuleSet.h"
#include "rules/RuleItem.h"
#include "scan/HomeDirectoryScope.h"
#include "scan/ScanEngine.h"

namespace tarnwick {

class MountInfo;

// What emptying the Trash deletes, and from which Trash folders (their files/).
struct TrashContents {
    QList<ScanEngine::MatchedFile> entries;
    QStringList folders;

    // Every entry the Trash item's actions find now, in action order, each path once; then what a clean
    // moved to a Trash (`moved`, as the clean recorded it) that those did not reach and that is still the
    // entry that went. The folders: the user's own Trash, every Trash of the user on `mounts`, and those
    // the moved entries lie in.
    static TrashContents gather(const CleanupRuleSet& rules, const HomeDirectoryScope& scope, const RuleItem& item,
                                const QList<ScanEngine::MatchedFile>& moved, const QString& userTrash,
                                const std::shared_ptr<const MountInfo>& mounts);

    // Of what a clean moved to a Trash (`moved`), the entries that still lie where it put them, each the
    // entry that went: one restored, emptied or replaced since is gone.
    static QList<ScanEngine::MatchedFile> stillThere(const QList<ScanEngine::MatchedFile>& moved);
    // The Trash folders (their files/) the entries of `moved` went to, each once.
    static QStringList foldersOf(const QList<ScanEngine::MatchedFile>& moved);

    // The bytes of `freedBytesByPath` summed by the Trash folder each path lies directly in.
    static QMap<QString, qint64> bytesByTrash(const QHash<QString, qint64>& freedBytesByPath);
};

}  // namespace tarnwick

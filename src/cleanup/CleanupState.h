#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>

#include "cleanup/CleanupSelection.h"
#include "rules/CleanupRuleSet.h"
#include "rules/RuleItem.h"
#include "scan/ScanEngine.h"

namespace tarnwick {

class InstalledApps;

enum class CleanupPhase { home, scanning, results, cleaning, done };

// How a clean ended: no failures, failures beside cleaned files, or failures only.
enum class CleanOutcome { done, partial, failed };

// What the last clean did, as the clean recorded it stage by stage; emptying the Trash adds its own run.
// The done screen and the outcome read it until the next clean or a reset.
struct CleanRecord {
    // What went to a Trash and no emptying has removed since: found again among the Trash's entries by device
    // and inode, which a move keeps.
    struct InTrash {
        std::int64_t device = 0;
        std::uint64_t inode = 0;
        qint64 bytes = 0;
        bool operator==(const InTrash&) const = default;
    };

    qint64 trashedBytes = 0;                // bytes cleaned: moved to a Trash or deleted outright
    qint64 movedToTrashBytes = 0;           // of them, moved to a Trash: nothing is freed until it is emptied
    qint64 deletedBytes = 0;                // of them, deleted outright
    qint64 emptiedBytes = 0;                // what emptying the Trash removed since the clean, every run
    QList<InTrash> inTrash;
    int cleanedCount = 0;                   // files cleaned
    QHash<QString, QString> cleanFailures;  // path -> why it was not cleaned
    bool cleanCancelled = false;            // the clean was asked to stop before a batch
    // Bytes freed per category id as each stage reported its cleaned files; they add up to trashedBytes.
    QHash<QString, qint64> freedBytesByCategory;
    // What this clean put in a Trash, each entry as it lies there (path, url) with the identity and bytes of
    // the file that went; emptying the Trash reaches them wherever they went.
    QList<ScanEngine::MatchedFile> movedToTrash;
    // What kept a Trash from being used, each said once.
    QStringList trashProblems;

    // Done without failures, partial when something was cleaned beside them, else failed.
    CleanOutcome cleanOutcome() const;
    // Disk space this clean freed: what it deleted and what emptying the Trash removed, never a difference of
    // free space, which other programs change too.
    qint64 freedBytes() const;
    // What of this clean still waits in a Trash.
    qint64 bytesInTrash() const;

    bool operator==(const CleanRecord&) const = default;
};

// The main window's cleanup cycle as the screens read it. One value: the flows change it and the store
// announces every change.
struct CleanupState {
    using Phase = CleanupPhase;

    CleanupRuleSet rules;  // filtered for the edition
    Phase phase = Phase::home;

    // The last scan: de-duplicated results (cut down by a failure review), the per-app cache items it
    // detected, the titles of actions it abandoned or could not read fully.
    QList<ScanEngine::ActionResult> results;
    QList<RuleItem> detectedAppItems;
    QStringList scanSkippedTitles;
    // The installed apps as the last read on a worker found them (one read per scan, and one when the store
    // starts); the rule queries ask it, so the GUI thread never reads an installation. None before it arrives.
    std::shared_ptr<const InstalledApps> installedApps;

    // Progress of the running scan: the action that finished last and its item's title.
    QString scanningActionID;
    QString scanningItemTitle;
    int scanTotalCount = 0;
    int scanCompletedCount = 0;

    CleanupSelection checked;

    // The running clean: user-tier files in all and handed on so far; whether the helper takes part.
    int cleanTotalFiles = 0;
    int cleanCompletedFiles = 0;
    bool cleaningIncludesSystem = false;
    // The clean waits for the administrator's password before the helper's files.
    bool awaitingHelperAuthorization = false;
    CleanRecord lastClean;
    // The free space of the working home after the clean or the last emptying: a fact shown beside the
    // clean's own figures, never one of them.
    std::optional<qint64> freeBytesAfterClean;
    qint64 purgeableAfterClean = 0;

    bool emptyingTrash = false;
    qint64 trashEmptiedBytes = 0;
    // Of those bytes, what each Trash gave, by its files/ folder.
    QMap<QString, qint64> trashEmptiedBytesByTrash;

    // A single-action clean; nothing sets it, and while it holds a value no clean or reload starts.
    std::optional<QString> singleCleaningActionID;
    std::optional<QString> singleCleanNotice;  // shown on the results screen

    qint64 totalCleanedBytes = 0;  // over the application's lifetime
    bool fdaGranted = false;
    bool helperReady = false;
    bool cleanupPriorityEnabled = true;
};

}  // namespace tarnwick

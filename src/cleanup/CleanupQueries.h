#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

#include "cleanup/CleanupRules.h"
#include "cleanup/CleanupState.h"

namespace tarnwick {

enum class PermissionStatus { allowed, needsFullDiskAccess, needsHelper };

// One row of the pre-clean review: an item with selected actions.
struct CleanupSelectionReview {
    QString itemID;
    QString title;
    QString guidance;
    QStringList actionTitles;
    qint64 bytes = 0;  // what cleaning it frees
    bool isRecommended = false;
    bool needsFullDiskAccess = false;
    bool needsHelper = false;
    bool requiresAuthorization = false;
    bool isRunning = false;
    bool isPermanent = false;
    qint64 keptBytes = 0;  // of its matches' figure, data names outside the selection keep: cleaning frees none of it

    bool operator==(const CleanupSelectionReview&) const = default;
};

// The queries over one cleanup state: the rule-set queries over its rules and detected items, and those over
// its results, selection, permissions and last clean that the scan, selection, clean and screens share.
// Reads the state it was made over, so that must outlive it; nothing is cached.
class CleanupQueries : public CleanupRules {
public:
    CleanupQueries(const CleanupState& state, CleanupFacts facts);
    CleanupQueries(CleanupState&&, CleanupFacts) = delete;

    const CleanupState& state() const { return state_; }

    // ---- permissions ----
    // The action's tier when it has one, else the item's.
    PermissionStatus permissionStatus(const RuleItem& item, const RuleAction* action = nullptr) const;
    // User tier always; full disk access once granted; system once the helper is ready.
    bool tierAvailable(PermissionTier tier) const;

    // ---- results ----
    std::optional<ScanEngine::ActionResult> result(const QString& actionID) const;
    // Reclaimable bytes of all the item's action results.
    qint64 itemBytes(const QString& itemID) const;
    // No bytes, nothing left unread; never for a detected app item.
    bool isItemEmpty(const RuleItem& item) const;
    // Matched files and their reclaimable bytes over the checked actions.
    int selectedFileCount() const;
    qint64 selectedBytes() const;
    // Of those, what cleaning frees: less the data names outside the selection keep, and a file whose names
    // lie in several selected matches counted once.
    qint64 selectedReleasableBytes() const;

    // ---- selection ----
    bool isBlocked(const RuleItem& item) const;
    // The item names a minimum size its results do not reach.
    bool isBelowMinimumSize(const RuleItem& item) const;
    // A result for the action exists and matched something.
    bool hasMatches(const QString& actionID) const;
    // Of a recommended item not blocked nor too small: its recommended actions with matches, full disk
    // access ones only once granted.
    QStringList recommendedActionIDs(const RuleItem& item) const;
    // What the item's check box selects.
    QStringList selectableActionIDs(const RuleItem& item) const;
    // Ids of plannedActions(item).
    QStringList plannedActionIDs(const RuleItem& item) const;
    // The recommended actions of every applicable item (the select-recommended command).
    CleanupSelection recommendedSelection() const;
    // What a finished scan checks: recommended actions with matches whose tier is available now.
    CleanupSelection preselection() const;
    // Something checked runs at the system tier, through the helper.
    bool selectionIncludesSystemItems() const;
    // Something selected is deleted for good rather than moved to the Trash.
    bool needsCleanConfirmation() const;
    bool isItemFullySelected(const RuleItem& item) const;
    bool isItemPartiallySelected(const RuleItem& item) const;
    // Reclaimable bytes of the category's applicable items, all of them or the checked actions only.
    qint64 categoryBytes(const RuleCategory& category) const;
    qint64 selectedBytes(const RuleCategory& category) const;
    // What the category's check box selects: its non-empty items' selectable ids, each once.
    QStringList selectableActionIDs(const RuleCategory& category) const;
    // 0 none, 1 some, 2 all of the category's selectable ids are checked.
    int selectionState(const RuleCategory& category) const;
    // One row per item with checked actions, in display order, for the review before cleaning.
    QList<CleanupSelectionReview> selectionReview() const;

    // ---- the last clean ----
    CleanOutcome cleanOutcome() const { return state_.lastClean.cleanOutcome(); }
    // Bytes the last clean freed in the category, as it recorded them; emptying the Trash adds none.
    qint64 cleanedBytes(const RuleCategory& category) const;

private:
    const CleanupState& state_;
};

// The reclaimable bytes of all matches of a result.
qint64 matchedBytes(const ScanEngine::ActionResult& result);

}  // namespace tarnwick

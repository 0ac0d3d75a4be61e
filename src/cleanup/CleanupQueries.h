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
    qint64 bytes = 0;
    bool isRecommended = false;
    bool needsFullDiskAccess = false;
    bool needsHelper = false;
    bool requiresAuthorization = false;
    bool isRunning = false;
    bool isPermanent = false;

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
    bool tierAvailable(PermissionTier tier) const;

    // ---- results ----
    std::optional<ScanEngine::ActionResult> result(const QString& actionID) const;
    qint64 itemBytes(const QString& itemID) const;
    // No bytes, nothing left unread; never for a detected app item.
    bool isItemEmpty(const RuleItem& item) const;
    int selectedFileCount() const;
    qint64 selectedBytes() const;

    // ---- selection ----
    bool isBlocked(const RuleItem& item) const;
    bool isBelowMinimumSize(const RuleItem& item) const;
    bool hasMatches(const QString& actionID) const;
    QStringList recommendedActionIDs(const RuleItem& item) const;
    // What the item's check box selects.
    QStringList selectableActionIDs(const RuleItem& item) const;
    QStringList plannedActionIDs(const RuleItem& item) const;
    // The recommended actions of every applicable item (the select-recommended command).
    CleanupSelection recommendedSelection() const;
    // What a finished scan checks: recommended actions with matches whose tier is available now.
    CleanupSelection preselection() const;
    bool selectionIncludesSystemItems() const;
    // Something selected is deleted for good rather than moved to the Trash.
    bool needsCleanConfirmation() const;
    bool isItemFullySelected(const RuleItem& item) const;
    bool isItemPartiallySelected(const RuleItem& item) const;
    qint64 categoryBytes(const RuleCategory& category) const;
    qint64 selectedBytes(const RuleCategory& category) const;
    QStringList selectableActionIDs(const RuleCategory& category) const;
    // 0 none, 1 some, 2 all of the category's selectable ids are checked.
    int selectionState(const RuleCategory& category) const;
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

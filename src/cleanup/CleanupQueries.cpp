/*
 * Answers questions about a scan's results and the current selection by computing each answer
 * afresh from the state and the rules. Sizes come in two kinds: plain sums of what was matched,
 * and the bytes a clean would really release once hard links are taken into account. The selection
 * queries build on one another, from minimum size, running apps and permissions up to the
 * recommended, selectable and preselected actions. None of them changes the state.
 */
#include "cleanup/CleanupQueries.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace tarnwick {

namespace {

const QString kDetectedPrefix = QStringLiteral("app.detected.");
const QString kSystemTrash = QStringLiteral("system.trash");

}  // namespace

// Plain sum over the matches, protected ones and files with several names included. It can
// therefore exceed what SelectionRelease reports for the same matches.
qint64 matchedBytes(const ScanEngine::ActionResult& result)
{
    qint64 total = 0;
    for (const auto& match : result.matches)
        total += match.reclaimableBytes;
    return total;
}

namespace {

// What cleaning the selection frees of each selected match, reckoned across the selection: a file all of whose
// names lie in it frees its blocks once, in the first match to count them; while a name lies elsewhere, in none.
// A match with too many shared files to list keeps its own figure and its names count for no other: the safe side.
class SelectionRelease {
public:
    struct Share {
        qint64 freed = 0;
        qint64 kept = 0;  // what names outside the selection keep
    };

    // Adds up, over all checked results, how many names of each shared file were met. This has to
    // be finished before the first call of `of`, because a file's other names may lie in a match
    // that comes later.
    explicit SelectionRelease(const CleanupState& state)
    {
        // A protected match is not cleaned, so its names stay.
        for (const auto& result : state.results)
            if (state.checked.contains(result.id))
                for (const auto& match : result.matches)
                    if (!match.isProtected)
                        for (const SizeAccountant::SharedFile& file : match.sharedFiles)
                            namesMet_[file.file] += file.namesMet;
    }

    // Called once per match, in the order the figures are shown.
    Share of(const ScanEngine::MatchedFile& match)
    {
        // Returns before `counted_` is touched, so a match with nothing to reclaim cannot use up
        // the credit for a shared file.
        if (match.reclaimableBytes <= 0)
            return {};
        // No list of shared files, so the match's own figure decides. With 100 reclaimable and 30
        // kept by other names, 70 are freed and 30 kept; with 120 kept, the clamp gives 0 freed
        // and 100 kept.
        if (match.sharedFiles.isEmpty()) {
            const qint64 freed = std::max<qint64>(0, match.reclaimableBytes - match.keptByOtherNamesBytes);
            return {freed, match.reclaimableBytes - freed};
        }
        qint64 kept = 0, countedBefore = 0;
        // Take a 10 MB file with two links, one name in each of two matches. With both checked,
        // the count is 2: the first match frees the 10 MB and the second puts them in
        // `countedBefore`. With one checked, the count is 1, below 2, so the 10 MB are kept.
        for (const SizeAccountant::SharedFile& file : match.sharedFiles) {
            if (namesMet_[file.file] < file.links)
                kept += file.allocatedBytes;
            else if (!counted_.insert(file.file).second)
                countedBefore += file.allocatedBytes;
        }
        // Bytes credited to an earlier match are in neither figure, so freed and kept may add up
        // to less than the match's reclaimable bytes. The clamps keep freed from going negative
        // and kept within the match's size.
        return {std::max<qint64>(0, match.reclaimableBytes - kept - countedBefore),
                std::min(kept, match.reclaimableBytes)};
    }

private:
    std::unordered_map<SizeAccountant::InodeKey, qint64, SizeAccountant::InodeKeyHash> namesMet_;
    std::unordered_set<SizeAccountant::InodeKey, SizeAccountant::InodeKeyHash> counted_;
};

// The installed apps as the state's last read found them, where it has one.
CleanupFacts withStateApps(CleanupFacts facts, const CleanupState& state)
{
    if (state.installedApps)
        facts.installedApps = state.installedApps.get();
    return facts;
}

}  // namespace

CleanupQueries::CleanupQueries(const CleanupState& state, CleanupFacts facts)
    : CleanupRules(state.rules, state.detectedAppItems, withStateApps(facts, state)), state_(state)
{
}

// ---- permissions ----

bool CleanupQueries::tierAvailable(PermissionTier tier) const
{
    switch (tier) {
    case PermissionTier::user: return true;
    case PermissionTier::fda: return state_.fdaGranted;
    case PermissionTier::system: return state_.helperReady;
    }
    return false;
}

// Without an action the item's own tier decides; with one, the effective tier of that action
// within the item. Where `tierAvailable` only says yes or no, this names the permission that is
// lacking.
PermissionStatus CleanupQueries::permissionStatus(const RuleItem& item, const RuleAction* action) const
{
    const PermissionTier tier = action ? item.effectiveTier(*action) : item.requires_;
    switch (tier) {
    case PermissionTier::user: return PermissionStatus::allowed;
    case PermissionTier::fda:
        return state_.fdaGranted ? PermissionStatus::allowed : PermissionStatus::needsFullDiskAccess;
    case PermissionTier::system: return state_.helperReady ? PermissionStatus::allowed : PermissionStatus::needsHelper;
    }
    return PermissionStatus::allowed;
}

// ---- results ----

std::optional<ScanEngine::ActionResult> CleanupQueries::result(const QString& actionID) const
{
    for (const auto& each : state_.results) {
        if (each.id == actionID)
            return each;
    }
    return std::nullopt;
}

// Sums by item id over all results, whether or not their actions are still planned or checked.
qint64 CleanupQueries::itemBytes(const QString& itemID) const
{
    qint64 total = 0;
    for (const auto& each : state_.results) {
        if (each.itemId == itemID)
            total += matchedBytes(each);
    }
    return total;
}

// Zero bytes alone do not make an item empty: detected apps never count as empty, and neither does
// an item with an incomplete planned action, since its zero may only mean the scan did not see
// everything.
bool CleanupQueries::isItemEmpty(const RuleItem& item) const
{
    if (item.id.startsWith(kDetectedPrefix))
        return false;
    for (const auto& action : plannedActions(item)) {
        const auto found = result(action.id);
        if (found && found->isIncomplete)
            return false;
    }
    return itemBytes(item.id) == 0;
}

int CleanupQueries::selectedFileCount() const
{
    int count = 0;
    for (const auto& each : state_.results) {
        if (state_.checked.contains(each.id))
            count += int(each.matches.size());
    }
    return count;
}

// Counts a hard-linked file in every match that lists it; `selectedReleasableBytes` gives the
// figure with such files reckoned once.
qint64 CleanupQueries::selectedBytes() const
{
    qint64 total = 0;
    for (const auto& each : state_.results) {
        if (state_.checked.contains(each.id))
            total += matchedBytes(each);
    }
    return total;
}

qint64 CleanupQueries::selectedReleasableBytes() const
{
    // One SelectionRelease serves the whole loop, so a file shared between two results is credited
    // once.
    SelectionRelease release(state_);
    qint64 total = 0;
    for (const auto& each : state_.results)
        if (state_.checked.contains(each.id))
            for (const auto& match : each.matches)
                total += release.of(match).freed;
    return total;
}

// ---- selection ----

bool CleanupQueries::isBlocked(const RuleItem& item) const
{
    const bool blockable = blockedWhileRunningItemIDs.contains(item.id) || !state_.cleanupPriorityEnabled;
    return blockable && isDetectedAppRunning(item);
}

// The limit itself is enough: with a minimum of 50 bytes, 49 is below and 50 is not. Items without
// a minimum are never below it.
bool CleanupQueries::isBelowMinimumSize(const RuleItem& item) const
{
    return item.detect && item.detect->minBytes && itemBytes(item.id) < *item.detect->minBytes;
}

bool CleanupQueries::hasMatches(const QString& actionID) const
{
    const auto found = result(actionID);
    return found && !found->matches.isEmpty();
}

// Lacking Full Disk Access drops an action, but a helper that is not ready does not: system
// actions stay recommended. `preselection` is stricter there.
QStringList CleanupQueries::recommendedActionIDs(const RuleItem& item) const
{
    if (!item.recommend || isBelowMinimumSize(item) || isBlocked(item))
        return {};
    QStringList ids;
    for (const auto& action : plannedActions(item)) {
        if (action.recommend && hasMatches(action.id) &&
            (item.effectiveTier(action) != PermissionTier::fda || state_.fdaGranted))
            ids.append(action.id);
    }
    return ids;
}

// What ticking the item as a whole selects. If exactly one planned action has matches, it is
// offered even when not recommended, as there is nothing else to choose; with none or several,
// only the recommended ones are.
QStringList CleanupQueries::selectableActionIDs(const RuleItem& item) const
{
    QList<RuleAction> candidates;
    for (const auto& action : plannedActions(item)) {
        if (hasMatches(action.id))
            candidates.append(action);
    }
    if (candidates.size() != 1)
        return recommendedActionIDs(item);
    // As in `recommendedActionIDs`, a missing helper does not stand in the way here; only missing
    // Full Disk Access does.
    const RuleAction& only = candidates.front();
    if (isBelowMinimumSize(item) || isBlocked(item) ||
        permissionStatus(item, &only) == PermissionStatus::needsFullDiskAccess)
        return {};
    return {only.id};
}

QStringList CleanupQueries::plannedActionIDs(const RuleItem& item) const
{
    QStringList ids;
    for (const auto& action : plannedActions(item))
        ids.append(action.id);
    return ids;
}

CleanupSelection CleanupQueries::recommendedSelection() const
{
    QSet<QString> ids;
    for (const auto& category : sortedCategories()) {
        for (const auto& item : applicableItems(category)) {
            for (const QString& id : recommendedActionIDs(item))
                ids.insert(id);
        }
    }
    return ids;
}

// Differs from `recommendedSelection` in asking `tierAvailable`, so a system action is left out
// until the helper is ready.
CleanupSelection CleanupQueries::preselection() const
{
    QSet<QString> ids;
    for (const auto& category : sortedCategories()) {
        for (const auto& item : applicableItems(category)) {
            if (isBelowMinimumSize(item))
                continue;
            for (const auto& action : plannedActions(item)) {
                if (!hasMatches(action.id))
                    continue;
                const bool wanted = item.recommend && action.recommend && tierAvailable(item.effectiveTier(action));
                if (wanted && !isBlocked(item))
                    ids.insert(action.id);
            }
        }
    }
    return ids;
}

// Walks all items of the categories rather than the applicable ones, so a checked action counts
// even if its item is not applicable at the moment.
bool CleanupQueries::selectionIncludesSystemItems() const
{
    for (const auto& category : sortedCategories()) {
        for (const auto& item : category.items) {
            for (const auto& action : item.actions) {
                if (state_.checked.contains(action.id) && item.effectiveTier(action) == PermissionTier::system)
                    return true;
            }
        }
    }
    return false;
}

bool CleanupQueries::needsCleanConfirmation() const
{
    for (const auto& category : sortedCategories()) {
        for (const auto& item : category.items) {
            for (const auto& action : item.actions) {
                if (state_.checked.contains(action.id) &&
                    (item.id == kSystemTrash || isMountedVolumeTrashAction(action)))
                    return true;
            }
        }
    }
    return false;
}

bool CleanupQueries::isItemFullySelected(const RuleItem& item) const
{
    return state_.checked.isFullySelected(selectableActionIDs(item));
}

bool CleanupQueries::isItemPartiallySelected(const RuleItem& item) const
{
    return state_.checked.isPartiallySelected(plannedActionIDs(item), selectableActionIDs(item));
}

// An item listed in two categories counts in both, so these totals need not add up to the size of
// the whole scan.
qint64 CleanupQueries::categoryBytes(const RuleCategory& category) const
{
    qint64 total = 0;
    for (const auto& item : applicableItems(category))
        total += itemBytes(item.id);
    return total;
}

qint64 CleanupQueries::selectedBytes(const RuleCategory& category) const
{
    qint64 total = 0;
    for (const auto& item : applicableItems(category)) {
        for (const auto& action : plannedActions(item)) {
            if (!state_.checked.contains(action.id))
                continue;
            if (const auto found = result(action.id))
                total += matchedBytes(*found);
        }
    }
    return total;
}

// Items with no bytes are skipped, so they cannot keep a category from counting as fully selected.
// The `contains` test drops repeated ids while keeping the items' order, which a set would lose.
QStringList CleanupQueries::selectableActionIDs(const RuleCategory& category) const
{
    QStringList ids;
    for (const auto& item : applicableItems(category)) {
        if (itemBytes(item.id) <= 0)
            continue;
        for (const QString& id : selectableActionIDs(item)) {
            if (!ids.contains(id))
                ids.append(id);
        }
    }
    return ids;
}

int CleanupQueries::selectionState(const RuleCategory& category) const
{
    return int(state_.checked.mark(selectableActionIDs(category)));
}

// Builds one row per item with a checked planned action, in category order. That order matters for
// the sizes: a shared file's bytes go to the first row that meets it.
QList<CleanupSelectionReview> CleanupQueries::selectionReview() const
{
    const QString language = rulesLanguage();
    QList<CleanupSelectionReview> rows;
    QSet<QString> seen;
    SelectionRelease release(state_);
    for (const auto& category : sortedCategories()) {
        for (const auto& item : applicableItems(category)) {
            // An item in two categories gets one row. A second pass would also ask the release
            // about the same matches twice.
            if (seen.contains(item.id))
                continue;
            QList<RuleAction> selected;
            for (const auto& action : plannedActions(item)) {
                if (state_.checked.contains(action.id))
                    selected.append(action);
            }
            if (selected.isEmpty())
                continue;
            seen.insert(item.id);
            CleanupSelectionReview row;
            row.itemID = item.id;
            row.title = rules_.localizedText(item.titleKey, language);
            row.guidance = rules_.localizedText(item.tipsKey, language);
            row.isRecommended = item.recommend;
            for (const auto& action : selected) {
                row.actionTitles.append(rules_.localizedText(action.titleKey, language));
                if (const auto found = result(action.id))
                    for (const auto& match : found->matches) {
                        const SelectionRelease::Share share = release.of(match);
                        row.bytes += share.freed;
                        row.keptBytes += share.kept;
                    }
                const PermissionTier tier = item.effectiveTier(action);
                // One checked action that is not recommended is enough to clear the flag for the
                // row, whereas the permission flags below are set as soon as one action needs
                // them.
                row.isRecommended = row.isRecommended && action.recommend;
                row.needsFullDiskAccess =
                    row.needsFullDiskAccess || (tier == PermissionTier::fda && !state_.fdaGranted);
                row.needsHelper = row.needsHelper || (tier == PermissionTier::system && !state_.helperReady);
                // Set for system actions even when the helper is ready, unlike `needsHelper`,
                // which is about its absence.
                row.requiresAuthorization = row.requiresAuthorization || tier == PermissionTier::system;
            }
            row.isRunning = isDetectedAppRunning(item);
            row.isPermanent = item.id == kSystemTrash;
            rows.append(row);
        }
    }
    return rows;
}

// ---- the last clean ----

qint64 CleanupQueries::cleanedBytes(const RuleCategory& category) const
{
    return state_.lastClean.freedBytesByCategory.value(category.id);
}

}  // namespace tarnwick

/*
 * Works out each answer afresh from the rule set, the detected items and the system facts it
 * refers to, all of which must outlive the object. The scan plan passes through three steps:
 * categories are sorted, their items are merged with the detected ones and filtered by system
 * version, region and installed apps, and each item's actions are filtered by system version.
 * Title lookup walks the same sorted and applicable items, so its answer depends on the machine
 * too.
 */
#include "cleanup/CleanupRules.h"

#include <QHash>

#include <algorithm>

#include "core/CompareVersions.h"
#include "core/LanguageStore.h"
#include "apps/AppBundles.h"
#include "platform/system/PlatformInfo.h"
#include "apps/RunningApps.h"
#include "rules/AppCacheDetector.h"
#include "scan/RuleApplicability.h"

namespace tarnwick {

namespace {

const QString kAppCategory = QStringLiteral("app");
const QString kDetectedPrefix = QStringLiteral("app.detected.");

}  // namespace

CleanupRules::CleanupRules(const CleanupRuleSet& rules, const QList<RuleItem>& detectedAppItems, CleanupFacts facts)
    : rules_(rules), detected_(detectedAppItems), facts_(facts)
{
}

QString CleanupRules::rulesLanguage() const
{
    // A code such as "zh-Hant-TW" is tried whole, then as "zh-Hant", then as "zh"; with no dash
    // left the answer is "en", whether or not a table for it exists. Each round shortens the code,
    // so the loop ends.
    QString code = facts_.languages->effectiveLanguage();
    while (true) {
        if (!rules_.i18n.isEmpty() && rules_.i18n.contains(code))
            return code;
        const qsizetype dash = code.lastIndexOf(u'-');
        if (dash < 0)
            return QStringLiteral("en");
        code.truncate(dash);
    }
}

QString CleanupRules::runningOSVersion() const
{
    return osVersionString(*facts_.platform);
}

QList<RuleCategory> CleanupRules::sortedCategories() const
{
    QList<RuleCategory> categories = rules_.categories;
    std::stable_sort(categories.begin(), categories.end(),
                     [](const RuleCategory& a, const RuleCategory& b) { return a.order < b.order; });
    return categories;
}

QList<RuleItem> CleanupRules::applicableItems(const RuleCategory& category) const
{
    // The merge takes the items of every category, not only this one, and the ids gathered here
    // later tell detected items that match a rule item from those that stand alone.
    QList<RuleItem> all;
    QSet<QString> ruleItemIDs;
    for (const auto& each : rules_.categories) {
        for (const auto& item : each.items) {
            all.append(item);
            ruleItemIDs.insert(item.id);
        }
    }
    const QList<RuleItem> merged = AppCacheDetector::merge(detected_, all);
    // Holds pointers into merged, which is const and so never reallocates while they are used.
    QHash<QString, const RuleItem*> byID;
    for (const auto& item : merged) {
        if (!byID.contains(item.id))  // ids are expected to be unique; the first one wins
            byID.insert(item.id, &item);
    }

    QList<RuleItem> candidates;
    // Rule order is kept: a merged version takes the place of the rule item with its id.
    for (const auto& item : category.items) {
        const RuleItem* replacement = byID.value(item.id);
        candidates.append(replacement ? *replacement : item);
    }
    if (category.id == kAppCategory) {
        for (const auto& item : merged) {
            // A detected item whose id a rule item already has is placed through that rule item's
            // own category; adding it here could list it twice.
            if (item.id.startsWith(kDetectedPrefix) && !ruleItemIDs.contains(item.id))
                candidates.append(item);
        }
    }

    const QString os = runningOSVersion();
    const QString region = facts_.platform->regionCode();
    QList<RuleItem> applicable;
    for (const auto& item : candidates) {
        if (isApplicable(item, os, region, *facts_.installedApps))
            applicable.append(item);
    }
    return applicable;
}

QList<RuleAction> CleanupRules::plannedActions(const RuleItem& item) const
{
    const QString os = runningOSVersion();
    QList<RuleAction> planned;
    for (const auto& action : item.actions) {
        // Both bounds are inclusive and a missing bound is open: with minOS 13.0, a system on 12.6
        // loses the action and one on 13.0 keeps it.
        if (action.minOS && compareVersions(os, *action.minOS) < 0)
            continue;
        if (action.maxOS && compareVersions(os, *action.maxOS) > 0)
            continue;
        planned.append(action);
    }
    return planned;
}

ScanEngine::Plan CleanupRules::scanPlan() const
{
    ScanEngine::Plan plan;
    for (const auto& category : sortedCategories()) {
        for (const auto& item : applicableItems(category)) {
            for (const auto& action : plannedActions(item))
                plan.append({item, action});
        }
    }
    return plan;
}

QString CleanupRules::itemTitle(const QString& actionID) const
{
    for (const auto& category : sortedCategories()) {
        for (const auto& item : applicableItems(category)) {
            // Searches all actions of the item, including those plannedActions would drop for the
            // system version.
            for (const auto& action : item.actions) {
                if (action.id == actionID)
                    return rules_.localizedText(item.titleKey, rulesLanguage());
            }
        }
    }
    return actionID;
}

bool CleanupRules::isDetectedAppRunning(const RuleItem& item) const
{
    if (!item.detect)
        return false;
    const QStringList candidates = item.detect->allBundleIds();
    if (candidates.isEmpty())
        return false;
    return facts_.runningApps->anyRunning(candidates);
}

bool CleanupRules::isMountedVolumeTrashAction(const RuleAction& action)
{
    return std::any_of(action.paths.begin(), action.paths.end(), [](const RulePath& path) {
        return path.type == PathKind::special && path.specialKind == QStringLiteral("MountedVolumeTrash");
    });
}

std::optional<std::pair<RuleItem, RuleAction>> CleanupRules::trashItemAndAction() const
{
    for (const RuleCategory& category : sortedCategories())
        for (const RuleItem& item : category.items)
            if (item.id == QLatin1String("system.trash") && !item.actions.isEmpty())
                return std::pair{item, item.actions.first()};
    return std::nullopt;
}

}  // namespace tarnwick

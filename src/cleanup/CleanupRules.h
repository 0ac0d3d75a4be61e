#pragma once

#include <QList>
#include <QSet>
#include <QString>

#include <optional>
#include <utility>

#include "rules/CleanupRuleSet.h"
#include "rules/RuleItem.h"
#include "scan/ScanEngine.h"

namespace tarnwick {

class InstalledApps;
class LanguageStore;
class PlatformInfo;
class RunningApps;

// What the rule queries ask of the running system; every member must be set.
struct CleanupFacts {
    const PlatformInfo* platform = nullptr;        // OS version and region
    const InstalledApps* installedApps = nullptr;  // applicability of items that name an application
    const RunningApps* runningApps = nullptr;      // whether a detected application runs
    const LanguageStore* languages = nullptr;      // the interface language the rule texts follow
};

// The queries over a rule set and the per-app items a scan detected: what applies on this machine, which
// actions run, in which order (the scan plan), and the titles shown. Recomputed on every call, no caches:
// whether an application runs is asked each time.
class CleanupRules {
public:
    static inline const QSet<QString> blockedWhileRunningItemIDs{QStringLiteral("dev.docker")};

    CleanupRules(const CleanupRuleSet& rules, const QList<RuleItem>& detectedAppItems, CleanupFacts facts);

    // The language whose rule texts are shown: the interface language, shortened at its last "-" until the
    // rule set has a table for it, else "en".
    QString rulesLanguage() const;
    QString runningOSVersion() const;

    // The rule set's categories by their order, equals as listed.
    QList<RuleCategory> sortedCategories() const;
    // The category's items that apply here, merged with the detected items; the "app" category also lists
    // the detected items no rule item carries.
    QList<RuleItem> applicableItems(const RuleCategory& category) const;
    // The item's actions whose OS range holds the running version.
    QList<RuleAction> plannedActions(const RuleItem& item) const;
    // Sorted categories, their applicable items, their planned actions.
    ScanEngine::Plan scanPlan() const;
    // The shown title of the item owning the action; the id itself when no item has it.
    QString itemTitle(const QString& actionID) const;
    // Whether an app the item's detect block names runs now.
    bool isDetectedAppRunning(const RuleItem& item) const;
    // Whether the action reaches the Trash folders of mounted volumes.
    static bool isMountedVolumeTrashAction(const RuleAction& action);
    // The "system.trash" item with its first action, categories in order; applicability is not asked.
    std::optional<std::pair<RuleItem, RuleAction>> trashItemAndAction() const;

protected:
    const CleanupRuleSet& rules_;
    const QList<RuleItem>& detected_;
    CleanupFacts facts_;
};

}  // namespace tarnwick

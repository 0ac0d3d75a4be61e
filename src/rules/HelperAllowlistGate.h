#pragma once
#include "rules/CleanupRuleSet.h"
#include <QList>
#include <QString>

namespace tarnwick::HelperAllowlistGate {

// A system-tier path whose sample the privileged helper would refuse.
struct Violation {
    QString itemID;
    QString actionID;
    QString samplePath;

    // "<item>/<action> → <sample>"
    QString description() const;
    bool operator==(const Violation&) const = default;
};

// System-tier `abs` paths whose sample path fails the helper's allowlist, in rule-set order.
QList<Violation> violations(const CleanupRuleSet& ruleSet);

// The path the helper will later be asked to move for one rule path (exposed for tests).
QString samplePath(const RulePath& path, ActionType actionType);

}  // namespace tarnwick::HelperAllowlistGate

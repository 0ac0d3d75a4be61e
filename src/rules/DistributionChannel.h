#pragma once
#include "rules/CleanupRuleSet.h"
#include <QString>
#include <optional>

namespace tarnwick {

// The edition the application was built as.
enum class DistributionChannel { direct, macAppStore };

QString rawValue(DistributionChannel channel);  // "direct", "mas"
std::optional<DistributionChannel> distributionChannelFromRawValue(const QString& raw);

// The rule set as this edition sees it: unchanged for `direct`; the store edition keeps only categories whose
// channels allow "mas" and only actions whose effective tier is `user`, dropping what is left empty.
CleanupRuleSet filter(DistributionChannel channel, const CleanupRuleSet& ruleSet);

}  // namespace tarnwick

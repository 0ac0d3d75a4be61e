#include "rules/DistributionChannel.h"

namespace tarnwick {

QString rawValue(DistributionChannel channel)
{
    return channel == DistributionChannel::direct ? QStringLiteral("direct") : QStringLiteral("mas");
}

std::optional<DistributionChannel> distributionChannelFromRawValue(const QString& raw)
{
    if (raw == u"direct")
        return DistributionChannel::direct;
    if (raw == u"mas")
        return DistributionChannel::macAppStore;
    return std::nullopt;
}

CleanupRuleSet filter(DistributionChannel channel, const CleanupRuleSet& ruleSet)
{
    if (channel == DistributionChannel::direct)
        return ruleSet;
    CleanupRuleSet reduced = ruleSet;
    reduced.categories.clear();
    for (const RuleCategory& category : ruleSet.categories) {
        if (category.channels && !category.channels->contains(QStringLiteral("mas")))
            continue;
        RuleCategory keptCategory = category;
        keptCategory.items.clear();
        for (const RuleItem& item : category.items) {
            RuleItem keptItem = item;
            keptItem.actions.clear();
            for (const RuleAction& action : item.actions)
                if (item.effectiveTier(action) == PermissionTier::user)
                    keptItem.actions.append(action);
            if (!keptItem.actions.isEmpty())
                keptCategory.items.append(std::move(keptItem));
        }
        if (!keptCategory.items.isEmpty())
            reduced.categories.append(std::move(keptCategory));
    }
    return reduced;
}

}  // namespace tarnwick

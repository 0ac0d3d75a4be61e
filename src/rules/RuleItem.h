#pragma once
#include "rules/DetectRule.h"
#include "rules/RuleAction.h"
#include "rules/RuleEnums.h"
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace tarnwick {

// One cleanable thing (an application's caches, the Trash, logs ...).
struct RuleItem {
    QString id{};  // "app.detected." ids are reserved for synthesised items
    QString titleKey{};
    QString tipsKey{};
    bool recommend = false;
    std::optional<bool> fastmode{};
    std::optional<bool> showActions{};
    PermissionTier requires_ = PermissionTier::user;  // `requires` is a C++ keyword
    std::optional<QStringList> regions{};
    std::optional<QString> minOS{};
    std::optional<QString> maxOS{};
    std::optional<QString> appVersionRegex{};
    std::optional<DetectRule> detect{};
    QList<RuleAction> actions{};

    // Bundle identifiers named by the detect block, in order; none without one.
    QStringList bundleIds() const { return detect ? detect->allBundleIds() : QStringList{}; }
    // The tier `action` runs at: its own, else this item's.
    PermissionTier effectiveTier(const RuleAction& action) const { return action.effectiveTier(requires_); }

    bool operator==(const RuleItem&) const = default;
};

size_t qHash(const RuleItem& item, size_t seed = 0) noexcept;

}  // namespace tarnwick

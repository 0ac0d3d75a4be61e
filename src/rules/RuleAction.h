#pragma once
#include "rules/FilterExpr.h"
#include "rules/RuleEnums.h"
#include "rules/RulePath.h"
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace tarnwick {

// One scan-and-clean step of an item.
struct RuleAction {
    QString id{};
    QString titleKey{};
    ActionType type = ActionType::file;
    bool recommend = false;
    std::optional<PermissionTier> requires_{};  // absent: the item's tier (`requires` is a C++ keyword)
    std::optional<QString> minOS{};
    std::optional<QString> maxOS{};
    QList<RulePath> paths{};
    std::optional<FilterExpr> filters{};
    std::optional<bool> cleanEmptyFolder{};
    std::optional<bool> cleanHiddenFile{};
    std::optional<QStringList> keepLanguages{};
    std::optional<QStringList> excludedNames{};

    // The action's own tier when present, else the item's.
    PermissionTier effectiveTier(PermissionTier itemTier) const { return requires_.value_or(itemTier); }

    bool operator==(const RuleAction&) const = default;
};

size_t qHash(const RuleAction& action, size_t seed = 0) noexcept;

}  // namespace tarnwick

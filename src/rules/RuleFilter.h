#pragma once
#include "rules/RuleEnums.h"
#include <QString>

namespace tarnwick {

// One named condition of a rule set's `filters` table.
struct RuleFilter {
    FilterColumn column = FilterColumn::filename;
    FilterRelation relation = FilterRelation::equals;
    QString value{};  // numbers as text
    FilterDisposition action = FilterDisposition::include;

    bool operator==(const RuleFilter&) const = default;
};

size_t qHash(const RuleFilter& filter, size_t seed = 0) noexcept;

}  // namespace tarnwick

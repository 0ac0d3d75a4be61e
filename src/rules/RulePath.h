#pragma once
#include "rules/FilterExpr.h"
#include "rules/RuleEnums.h"
#include <QString>
#include <optional>

namespace tarnwick {

// One place an action looks.
struct RulePath {
    PathKind type = PathKind::abs;
    QString value{};                        // `abs`: absolute or "~/"-relative, with "*" wildcards
    std::optional<QString> specialKind{};   // "SystemTempDir" or "MountedVolumeTrash"
    std::optional<QString> specialScope{};  // "C", "T" or "both"; absent means both
    std::optional<QString> value1{};        // sub-path inside the temporary folders
    qint64 level = 0;                       // 0 the path itself, >0 direct children, <0 everything below
    std::optional<QString> filenameRegex{};
    std::optional<FilterExpr> filters{};

    bool operator==(const RulePath&) const = default;
};

size_t qHash(const RulePath& path, size_t seed = 0) noexcept;

}  // namespace tarnwick

// Structural hashing of the rule-set value types, member by member.
#include "rules/DetectRule.h"
#include "rules/FilterExpr.h"
#include "rules/RuleAction.h"
#include "rules/RuleCategory.h"
#include "rules/RuleFilter.h"
#include "rules/RuleItem.h"
#include "rules/RulePath.h"

#include <QHashFunctions>

namespace tarnwick {
namespace {

struct Hasher {
    size_t seed;

    template <typename T>
    Hasher& operator<<(const T& value)
    {
        seed = QtPrivate::QHashCombine{}(seed, hashOf(value));
        return *this;
    }

    template <typename T>
    static size_t hashOf(const T& value)
    {
        using ::qHash;
        if constexpr (std::is_enum_v<T>)
            return ::qHash(static_cast<int>(value));
        else
            return qHash(value);
    }

    template <typename T>
    static size_t hashOf(const std::optional<T>& value)
    {
        return value ? QtPrivate::QHashCombine{}(1, hashOf(*value)) : 0;
    }

    template <typename T>
    static size_t hashOf(const QList<T>& list)
    {
        size_t h = 0;
        for (const T& element : list)
            h = QtPrivate::QHashCombine{}(h, hashOf(element));
        return h;
    }

    static size_t hashOf(const std::vector<FilterExpr>& list)
    {
        size_t h = 0;
        for (const FilterExpr& element : list)
            h = QtPrivate::QHashCombine{}(h, qHash(element));
        return h;
    }
};

}  // namespace

size_t qHash(const FilterExpr& expr, size_t seed) noexcept
{
    return (Hasher{seed} << expr.kind << expr.name << expr.members).seed;
}

size_t qHash(const RuleFilter& filter, size_t seed) noexcept
{
    return (Hasher{seed} << filter.column << filter.relation << filter.value << filter.action).seed;
}

size_t qHash(const RulePath& path, size_t seed) noexcept
{
    return (Hasher{seed} << path.type << path.value << path.specialKind << path.specialScope << path.value1
                         << path.level << path.filenameRegex << path.filters)
        .seed;
}

size_t qHash(const DetectRule& rule, size_t seed) noexcept
{
    return (Hasher{seed} << rule.bundleId << rule.bundleIds << rule.appPath << rule.minBytes).seed;
}

size_t qHash(const RuleAction& action, size_t seed) noexcept
{
    return (Hasher{seed} << action.id << action.titleKey << action.type << action.recommend << action.requires_
                         << action.minOS << action.maxOS << action.paths << action.filters << action.cleanEmptyFolder
                         << action.cleanHiddenFile << action.keepLanguages << action.excludedNames)
        .seed;
}

size_t qHash(const RuleItem& item, size_t seed) noexcept
{
    return (Hasher{seed} << item.id << item.titleKey << item.tipsKey << item.recommend << item.fastmode
                         << item.showActions << item.requires_ << item.regions << item.minOS << item.maxOS
                         << item.appVersionRegex << item.detect << item.actions)
        .seed;
}

size_t qHash(const RuleCategory& category, size_t seed) noexcept
{
    return (Hasher{seed} << category.id << category.titleKey << category.tipsKey << category.order << category.channels
                         << category.items)
        .seed;
}

QStringList DetectRule::allBundleIds() const
{
    QStringList ids;
    if (bundleId)
        ids.append(*bundleId);
    if (bundleIds)
        ids.append(*bundleIds);
    return ids;
}

QString RuleCategory::symbolName(const QString& categoryID)
{
    if (categoryID == u"system")
        return QStringLiteral("internaldrive");
    if (categoryID == u"app")
        return QStringLiteral("square.grid.2x2");
    if (categoryID == u"browser")
        return QStringLiteral("globe");
    if (categoryID == u"dev")
        return QStringLiteral("hammer");
    return QStringLiteral("folder");
}

}  // namespace tarnwick

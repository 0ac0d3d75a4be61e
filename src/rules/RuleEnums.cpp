#include "rules/RuleEnums.h"

#include <array>
#include <utility>

namespace tarnwick {
namespace {

template <typename Enum, size_t N>
using RawTable = std::array<std::pair<Enum, const char*>, N>;

constexpr RawTable<PathKind, 2> pathKinds{{{PathKind::abs, "abs"}, {PathKind::special, "special"}}};
constexpr RawTable<PermissionTier, 3> tiers{
    {{PermissionTier::user, "user"}, {PermissionTier::fda, "fda"}, {PermissionTier::system, "system"}}};
constexpr RawTable<ActionType, 9> actionTypes{{{ActionType::file, "file"},
                                               {ActionType::dir, "dir"},
                                               {ActionType::appcache, "appcache"},
                                               {ActionType::language, "language"},
                                               {ActionType::brokenregister, "brokenregister"},
                                               {ActionType::archive, "archive"},
                                               {ActionType::othercaches, "othercaches"},
                                               {ActionType::uninstallresidue, "uninstallresidue"},
                                               {ActionType::iosBackup, "iosBackup"}}};
constexpr RawTable<FilterColumn, 9> columns{{{FilterColumn::filename, "filename"},
                                             {FilterColumn::filepath, "filepath"},
                                             {FilterColumn::filesize, "filesize"},
                                             {FilterColumn::subfilecount, "subfilecount"},
                                             {FilterColumn::subfilepath, "subfilepath"},
                                             {FilterColumn::time, "time"},
                                             {FilterColumn::bundleid, "bundleid"},
                                             {FilterColumn::languagekey, "languagekey"},
                                             {FilterColumn::app, "app"}}};
constexpr RawTable<FilterRelation, 7> relations{{{FilterRelation::equals, "is"},
                                                 {FilterRelation::begin, "begin"},
                                                 {FilterRelation::end, "end"},
                                                 {FilterRelation::contains, "contains"},
                                                 {FilterRelation::match, "match"},
                                                 {FilterRelation::greater, "greater"},
                                                 {FilterRelation::smaller, "smaller"}}};
constexpr RawTable<FilterDisposition, 2> dispositions{
    {{FilterDisposition::include, "include"}, {FilterDisposition::exclude, "exclude"}}};

template <typename Enum, size_t N>
QString toRaw(const RawTable<Enum, N>& table, Enum value)
{
    for (const auto& [e, raw] : table)
        if (e == value)
            return QString::fromLatin1(raw);
    return {};
}

template <typename Enum, size_t N>
std::optional<Enum> fromRaw(const RawTable<Enum, N>& table, const QString& text)
{
    for (const auto& [e, raw] : table)
        if (text == QLatin1String(raw))
            return e;
    return std::nullopt;
}

}  // namespace

QString rawValue(PathKind value)
{
    return toRaw(pathKinds, value);
}
QString rawValue(PermissionTier value)
{
    return toRaw(tiers, value);
}
QString rawValue(ActionType value)
{
    return toRaw(actionTypes, value);
}
QString rawValue(FilterColumn value)
{
    return toRaw(columns, value);
}
QString rawValue(FilterRelation value)
{
    return toRaw(relations, value);
}
QString rawValue(FilterDisposition value)
{
    return toRaw(dispositions, value);
}

template <>
std::optional<PathKind> enumFromRawValue<PathKind>(const QString& raw)
{
    return fromRaw(pathKinds, raw);
}
template <>
std::optional<PermissionTier> enumFromRawValue<PermissionTier>(const QString& raw)
{
    return fromRaw(tiers, raw);
}
template <>
std::optional<ActionType> enumFromRawValue<ActionType>(const QString& raw)
{
    return fromRaw(actionTypes, raw);
}
template <>
std::optional<FilterColumn> enumFromRawValue<FilterColumn>(const QString& raw)
{
    return fromRaw(columns, raw);
}
template <>
std::optional<FilterRelation> enumFromRawValue<FilterRelation>(const QString& raw)
{
    return fromRaw(relations, raw);
}
template <>
std::optional<FilterDisposition> enumFromRawValue<FilterDisposition>(const QString& raw)
{
    return fromRaw(dispositions, raw);
}

}  // namespace tarnwick

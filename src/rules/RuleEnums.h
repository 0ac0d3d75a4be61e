#pragma once
#include <QString>
#include <optional>

namespace tarnwick {

// Raw values are the JSON texts of the rule-set document, matched exactly and case-sensitively.

enum class PathKind { abs, special };
enum class PermissionTier { user, fda, system };
enum class ActionType {
    file,
    dir,
    appcache,
    language,
    brokenregister,
    archive,
    othercaches,
    uninstallresidue,
    iosBackup
};
enum class FilterColumn { filename, filepath, filesize, subfilecount, subfilepath, time, bundleid, languagekey, app };
enum class FilterRelation { equals, begin, end, contains, match, greater, smaller };
enum class FilterDisposition { include, exclude };

// The text each value has in a rule-set file.
QString rawValue(PathKind value);
QString rawValue(PermissionTier value);
QString rawValue(ActionType value);
QString rawValue(FilterColumn value);
QString rawValue(FilterRelation value);
QString rawValue(FilterDisposition value);

// Reads an enumeration from its raw text; none for any other text.
template <typename Enum>
std::optional<Enum> enumFromRawValue(const QString& raw);

template <>
std::optional<PathKind> enumFromRawValue<PathKind>(const QString& raw);
template <>
std::optional<PermissionTier> enumFromRawValue<PermissionTier>(const QString& raw);
template <>
std::optional<ActionType> enumFromRawValue<ActionType>(const QString& raw);
template <>
std::optional<FilterColumn> enumFromRawValue<FilterColumn>(const QString& raw);
template <>
std::optional<FilterRelation> enumFromRawValue<FilterRelation>(const QString& raw);
template <>
std::optional<FilterDisposition> enumFromRawValue<FilterDisposition>(const QString& raw);

}  // namespace tarnwick

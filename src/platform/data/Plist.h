#pragma once
#include <QByteArray>
#include <QString>
#include <QVariant>

#include <expected>

namespace tarnwick::Plist {

// Beyond these a property list is unreadable. Nodes are counted over the object graph: a binary list's
// object referred to twice counts twice, as it would be built twice.
inline constexpr int maxDepth = 512;
inline constexpr qint64 maxNodes = 1'000'000;

// Property lists (XML or binary) as Qt values: dictionaries become QVariantMap, arrays QVariantList,
// integers qint64, reals double, dates QDateTime (UTC), data QByteArray, strings QString.
std::expected<QVariant, QString> parse(const QByteArray& bytes);
// `parse` of a regular file of at most 64 MiB, through a link.
std::expected<QVariant, QString> readFile(const QString& path);

}  // namespace tarnwick::Plist

#pragma once
#include <QByteArray>
#include <QString>
#include <QVariant>

#include <expected>

namespace tarnwick::Plist {

// Property lists (XML or binary) as Qt values: dictionaries become QVariantMap, arrays QVariantList,
// integers qint64, reals double, dates QDateTime (UTC), data QByteArray, strings QString.
std::expected<QVariant, QString> parse(const QByteArray& bytes);
std::expected<QVariant, QString> readFile(const QString& path);

}  // namespace tarnwick::Plist

#pragma once
#include "rules/RuleCategory.h"
#include "rules/RuleFilter.h"
#include "rules/RuleSetError.h"
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <expected>

namespace tarnwick {

// The whole rule set: decoded from JSON, never written back. A plain value; holders keep their own copy.
struct CleanupRuleSet {
    using TextTable = QMap<QString, QString>;  // text key -> text

    QString schemaVersion{};
    QString rulesVersion{};
    QString generatedAt{};
    QList<RuleCategory> categories{};
    QMap<QString, RuleFilter> filters{};
    QMap<QString, TextTable> i18n{};  // language code -> table

    // Strict decoding: the whole document or an error naming the offending key path.
    static std::expected<CleanupRuleSet, RuleSetError> decode(const QByteArray& json);

    // The set used when no baseline can be read.
    static CleanupRuleSet empty();

    // Text of `key` in `language`, else in "en", else the key itself; empty texts count as missing.
    QString localizedText(const QString& key, const QString& language) const;
};

}  // namespace tarnwick

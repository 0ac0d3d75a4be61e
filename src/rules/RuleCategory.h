#pragma once
#include "rules/RuleItem.h"
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace tarnwick {

// A group of rule items shown under one title, in its order.
struct RuleCategory {
    QString id{};  // "app" receives the detected per-app caches
    QString titleKey{};
    QString tipsKey{};
    qint64 order = 0;
    std::optional<QStringList> channels{};
    QList<RuleItem> items{};

    // The symbol image shown beside a category.
    static QString symbolName(const QString& categoryID);

    bool operator==(const RuleCategory&) const = default;
};

size_t qHash(const RuleCategory& category, size_t seed = 0) noexcept;

}  // namespace tarnwick

#pragma once
#include <QString>
#include <QStringList>
#include <optional>

namespace tarnwick {

// How to tell that an item's application is present.
struct DetectRule {
    std::optional<QString> bundleId{};
    std::optional<QStringList> bundleIds{};
    std::optional<QString> appPath{};
    std::optional<qint64> minBytes{};

    // `bundleId` followed by the members of `bundleIds`.
    QStringList allBundleIds() const;

    bool operator==(const DetectRule&) const = default;
};

size_t qHash(const DetectRule& rule, size_t seed = 0) noexcept;

}  // namespace tarnwick

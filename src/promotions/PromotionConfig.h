#pragma once
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace tarnwick {

// One promotion card's content.
struct PromotionItem {
    QString id{};
    std::optional<QString> icon{};   // a symbol name, shown when there is no image
    std::optional<QString> image{};  // a plain image name of the application's resources
    QMap<QString, QString> title{};  // language code -> text
    std::optional<QMap<QString, QString>> desc{};
    QString url{};
    std::optional<QString> minOS{};

    QString localizedTitle(const QString& language) const;
    std::optional<QString> localizedDesc(const QString& language) const;
    // The table's text for the language, trying ever shorter prefixes ("zh-Hans-CN", "zh-Hans", "zh").
    static std::optional<QString> localizedValue(const QMap<QString, QString>& table, const QString& language);

    bool operator==(const PromotionItem&) const = default;
};

// The promotions document. Decoding is strict: a missing required key or a value of the wrong type
// anywhere makes the whole document undecodable; unknown keys are ignored.
struct PromotionConfig {
    QString version;
    QList<PromotionItem> items;

    static std::optional<PromotionConfig> decode(const QByteArray& json);
    bool operator==(const PromotionConfig&) const = default;
};

}  // namespace tarnwick

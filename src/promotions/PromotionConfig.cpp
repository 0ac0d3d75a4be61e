#include "promotions/PromotionConfig.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tarnwick {
namespace {

// A value of an optional key: absent or null gives none; anything but a string fails.
bool optionalString(const QJsonObject& object, const QString& key, std::optional<QString>* out)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isString())
        return false;
    *out = value.toString();
    return true;
}

std::optional<QMap<QString, QString>> textTable(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    QMap<QString, QString> table;
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString())
            return std::nullopt;
        table.insert(it.key(), it.value().toString());
    }
    return table;
}

std::optional<PromotionItem> decodeItem(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    PromotionItem item;
    const QJsonValue id = object.value(QStringLiteral("id"));
    const QJsonValue url = object.value(QStringLiteral("url"));
    if (!id.isString() || !url.isString())
        return std::nullopt;
    item.id = id.toString();
    item.url = url.toString();
    const auto title = textTable(object.value(QStringLiteral("title")));
    if (!title)
        return std::nullopt;
    item.title = *title;
    const QJsonValue desc = object.value(QStringLiteral("desc"));
    if (!desc.isUndefined() && !desc.isNull()) {
        item.desc = textTable(desc);
        if (!item.desc)
            return std::nullopt;
    }
    if (!optionalString(object, QStringLiteral("icon"), &item.icon) ||
        !optionalString(object, QStringLiteral("image"), &item.image) ||
        !optionalString(object, QStringLiteral("minOS"), &item.minOS))
        return std::nullopt;
    return item;
}

}  // namespace

std::optional<QString> PromotionItem::localizedValue(const QMap<QString, QString>& table, const QString& language)
{
    QString code = language;
    while (true) {
        const QString text = table.value(code);
        if (!text.isEmpty())
            return text;
        const qsizetype dash = code.lastIndexOf(u'-');
        if (dash < 0)
            return std::nullopt;
        code.truncate(dash);
    }
}

QString PromotionItem::localizedTitle(const QString& language) const
{
    if (auto text = localizedValue(title, language))
        return *text;
    const auto english = title.constFind(QStringLiteral("en"));
    return english != title.constEnd() ? *english : id;
}

std::optional<QString> PromotionItem::localizedDesc(const QString& language) const
{
    if (!desc)
        return std::nullopt;
    if (auto text = localizedValue(*desc, language))
        return text;
    const auto english = desc->constFind(QStringLiteral("en"));
    return english != desc->constEnd() ? std::optional(*english) : std::nullopt;
}

std::optional<PromotionConfig> PromotionConfig::decode(const QByteArray& json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject root = document.object();
    const QJsonValue version = root.value(QStringLiteral("version"));
    const QJsonValue items = root.value(QStringLiteral("items"));
    if (!version.isString() || !items.isArray())
        return std::nullopt;
    PromotionConfig config;
    config.version = version.toString();
    for (const QJsonValue& value : items.toArray()) {
        auto item = decodeItem(value);
        if (!item)
            return std::nullopt;
        config.items.append(std::move(*item));
    }
    return config;
}

}  // namespace tarnwick

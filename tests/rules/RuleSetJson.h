#pragma once
// Small builders of rule-set documents for the tests of this folder.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace tarnwick::test {

inline QJsonObject absPath(const QString& value, int level = 1)
{
    return QJsonObject{{"type", "abs"}, {"value", value}, {"level", level}};
}

inline QJsonObject actionJson(const QString& id, const QJsonArray& paths, const QString& type = "file")
{
    return QJsonObject{{"id", id}, {"titleKey", id}, {"type", type}, {"recommend", true}, {"paths", paths}};
}

inline QJsonObject itemJson(const QString& id, const QJsonArray& actions, const QString& tier = "user")
{
    return QJsonObject{{"id", id},          {"titleKey", id},   {"tipsKey", ""},
                       {"recommend", true}, {"requires", tier}, {"actions", actions}};
}

inline QJsonObject categoryJson(const QString& id, const QJsonArray& items, int order = 0)
{
    return QJsonObject{{"id", id}, {"titleKey", id}, {"tipsKey", ""}, {"order", order}, {"items", items}};
}

inline QJsonObject ruleSetJson(const QJsonArray& categories, const QString& version = "1.0.0.1",
                               const QJsonObject& filters = {})
{
    return QJsonObject{{"schemaVersion", "1.0.0"}, {"rulesVersion", version}, {"generatedAt", "now"},
                       {"categories", categories}, {"filters", filters},      {"i18n", QJsonObject{}}};
}

// One category, one item, one action holding `paths`.
inline QJsonObject singleActionRuleSet(const QJsonArray& paths, const QString& actionType = "file",
                                       const QString& tier = "user")
{
    return ruleSetJson({categoryJson("cat", {itemJson("item", {actionJson("act", paths, actionType)}, tier)})});
}

inline QByteArray bytesOf(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A valid rule set of the given version that the store and the updater accept.
inline QByteArray validRuleSet(const QString& version)
{
    return bytesOf(ruleSetJson(
        {categoryJson("cat", {itemJson("item", {actionJson("act", {absPath("~/Library/Caches/x")})})})}, version));
}

}  // namespace tarnwick::test

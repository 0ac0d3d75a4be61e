#include "rules/CleanupRuleSet.h"
#include "rules/DistributionChannel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// A complete, small document; tests edit it through JSON paths.
const char* const kDocument = R"({
  "schemaVersion": "1.0.0", "rulesVersion": "2024.5.1", "generatedAt": "2024-05-01T00:00:00Z",
  "categories": [{
    "id": "system", "titleKey": "cat.system", "tipsKey": "cat.system.tips", "order": 2, "channels": ["direct", "mas"],
    "items": [{
      "id": "logs", "titleKey": "item.logs", "tipsKey": "item.logs.tips", "recommend": true, "fastmode": false,
      "requires": "fda", "regions": ["CN"], "minOS": "12.0", "maxOS": "15.9", "appVersionRegex": "^1\\.",
      "detect": {"bundleId": "com.a", "bundleIds": ["com.b", "com.c"], "appPath": "/Applications/A.app", "minBytes": 1024},
      "actions": [{
        "id": "logs.user", "titleKey": "act.logs", "type": "iosBackup", "recommend": false, "requires": "user",
        "minOS": "13", "maxOS": "14", "cleanEmptyFolder": true, "cleanHiddenFile": false,
        "keepLanguages": ["en"], "excludedNames": ["keep"],
        "paths": [{"type": "special", "value": "", "specialKind": "SystemTempDir", "specialScope": "T",
                   "value1": "com.a", "level": -1, "filenameRegex": "\\.log$",
                   "filters": {"all": [{"ref": "big"}, {"not": {"ref": "young"}}]}}],
        "filters": {"any": []}
      }]
    }]
  }],
  "filters": {"big": {"column": "filesize", "relation": "greater", "value": "1024", "action": "include"},
              "young": {"column": "time", "relation": "is", "value": "3", "action": "exclude"}},
  "i18n": {"en": {"cat.system": "System"}, "zh-Hans": {"cat.system": "系统"}}
})";

QJsonObject baseDocument()
{
    return QJsonDocument::fromJson(kDocument).object();
}

// Applies `edit` to the value at a dotted path of object keys and array indices ("categories.0.items.0").
QJsonValue editAt(QJsonValue node, QStringList path, const std::function<void(QJsonValue&)>& edit)
{
    if (path.isEmpty()) {
        edit(node);
        return node;
    }
    const QString head = path.takeFirst();
    bool isIndex = false;
    const int index = head.toInt(&isIndex);
    if (isIndex) {
        QJsonArray array = node.toArray();
        array[index] = editAt(array.at(index), path, edit);
        return array;
    }
    QJsonObject object = node.toObject();
    object[head] = editAt(object.value(head), path, edit);
    return object;
}

QByteArray documentWith(const QString& objectPath, const QString& key, std::optional<QJsonValue> value)
{
    QJsonValue root =
        editAt(baseDocument(), objectPath.isEmpty() ? QStringList{} : objectPath.split(u'.'), [&](QJsonValue& node) {
            QJsonObject object = node.toObject();
            if (value)
                object[key] = *value;
            else
                object.remove(key);
            node = object;
        });
    return QJsonDocument(root.toObject()).toJson(QJsonDocument::Compact);
}

const QString kPath = QStringLiteral("categories.0.items.0.actions.0.paths.0");
const QString kAction = QStringLiteral("categories.0.items.0.actions.0");
const QString kItem = QStringLiteral("categories.0.items.0");

TEST(RuleSetDecoding, ReadsEveryFieldOfAFullDocument)
{
    const auto decoded = CleanupRuleSet::decode(kDocument);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().localizedDescription().toStdString();
    const CleanupRuleSet& set = *decoded;
    EXPECT_EQ(set.rulesVersion, "2024.5.1");
    ASSERT_EQ(set.categories.size(), 1);
    const RuleCategory& category = set.categories[0];
    EXPECT_EQ(category.order, 2);
    EXPECT_EQ(category.channels, QStringList({"direct", "mas"}));
    const RuleItem& item = category.items.at(0);
    EXPECT_EQ(item.requires_, PermissionTier::fda);
    EXPECT_EQ(item.fastmode, false);
    EXPECT_EQ(item.showActions, std::nullopt);
    EXPECT_EQ(item.bundleIds(), QStringList({"com.a", "com.b", "com.c"}));
    EXPECT_EQ(item.detect->minBytes, 1024);
    const RuleAction& action = item.actions.at(0);
    EXPECT_EQ(action.type, ActionType::iosBackup);
    EXPECT_EQ(item.effectiveTier(action), PermissionTier::user);
    EXPECT_EQ(action.filters, FilterExpr::any({}));
    const RulePath& path = action.paths.at(0);
    EXPECT_EQ(path.type, PathKind::special);
    EXPECT_EQ(path.level, -1);
    EXPECT_EQ(path.specialScope, "T");
    EXPECT_EQ(path.filters, FilterExpr::all({FilterExpr::ref("big"), FilterExpr::not_(FilterExpr::ref("young"))}));
    EXPECT_EQ(set.filters.value("young").relation, FilterRelation::equals);
    EXPECT_EQ(set.filters.value("young").action, FilterDisposition::exclude);
    EXPECT_EQ(set.i18n.value("zh-Hans").value("cat.system"), "系统");
}

struct BadDocument {
    const char* name;
    QString objectPath;
    QString key;
    std::optional<QJsonValue> value;  // none removes the key
    RuleSetError::Kind kind;
    QString codingPath;
};

class RuleSetDecodingFailure : public ::testing::TestWithParam<BadDocument> {};

TEST_P(RuleSetDecodingFailure, FailsWholeWithTheKeyPath)
{
    const BadDocument& c = GetParam();
    const auto decoded = CleanupRuleSet::decode(documentWith(c.objectPath, c.key, c.value));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, c.kind) << decoded.error().localizedDescription().toStdString();
    EXPECT_EQ(decoded.error().codingPath, c.codingPath);
    EXPECT_TRUE(decoded.error().localizedDescription().contains(c.codingPath));
}

using K = RuleSetError::Kind;
const QString kP = QStringLiteral("categories[0].items[0].actions[0].paths[0]");
const QString kA = QStringLiteral("categories[0].items[0].actions[0]");
INSTANTIATE_TEST_SUITE_P(
    Cases, RuleSetDecodingFailure,
    ::testing::Values(
        BadDocument{"unknownActionType", kAction, "type", QJsonValue("folder"), K::dataCorrupted, kA + ".type"},
        BadDocument{"missingLevel", kPath, "level", std::nullopt, K::keyNotFound, kP + ".level"},
        BadDocument{"nullLevel", kPath, "level", QJsonValue::Null, K::valueNotFound, kP + ".level"},
        BadDocument{"fractionalLevel", kPath, "level", QJsonValue(1.5), K::typeMismatch, kP + ".level"},
        BadDocument{"levelOutOfRange", kPath, "level", QJsonValue(1e19), K::typeMismatch, kP + ".level"},
        BadDocument{"levelAsText", kPath, "level", QJsonValue("1"), K::typeMismatch, kP + ".level"},
        BadDocument{"relationCaseName", "filters.big", "relation", QJsonValue("equals"), K::dataCorrupted,
                    "filters.big.relation"},
        BadDocument{"tierUpperCase", kItem, "requires", QJsonValue("User"), K::dataCorrupted,
                    "categories[0].items[0].requires"},
        BadDocument{"iosBackupLowerCase", kAction, "type", QJsonValue("iosbackup"), K::dataCorrupted, kA + ".type"},
        BadDocument{"recommendAsNumber", kAction, "recommend", QJsonValue(1), K::typeMismatch, kA + ".recommend"},
        BadDocument{"optionalWithWrongType", kItem, "fastmode", QJsonValue("yes"), K::typeMismatch,
                    "categories[0].items[0].fastmode"},
        BadDocument{"channelsNotStrings", "categories.0", "channels", QJsonValue(QJsonArray{"mas", 3}), K::typeMismatch,
                    "categories[0].channels[1]"},
        BadDocument{"nullInList", "categories.0", "channels", QJsonValue(QJsonArray{"mas", QJsonValue::Null}),
                    K::valueNotFound, "categories[0].channels[1]"},
        BadDocument{"nullTextInTable", "i18n.en", "cat.system", QJsonValue::Null, K::valueNotFound,
                    "i18n.en.cat.system"},
        BadDocument{"emptyFilterExpr", kAction, "filters", QJsonValue(QJsonObject{}), K::dataCorrupted,
                    kA + ".filters"},
        BadDocument{"refHoldsNumber", kAction, "filters", QJsonValue(QJsonObject{{"ref", 5}, {"any", QJsonArray{}}}),
                    K::typeMismatch, kA + ".filters.ref"},
        BadDocument{"nestedBadExpr", kAction, "filters",
                    QJsonValue(QJsonObject{{"any", QJsonArray{QJsonObject{{"not", QJsonObject{{"x", 1}}}}}}}),
                    K::dataCorrupted, kA + ".filters.any[0].not"},
        BadDocument{"textTableNotText", "i18n.en", "cat.system", QJsonValue(7), K::typeMismatch, "i18n.en.cat.system"},
        BadDocument{"noFilters", "", "filters", std::nullopt, K::keyNotFound, "filters"},
        BadDocument{"noI18n", "", "i18n", std::nullopt, K::keyNotFound, "i18n"},
        BadDocument{"categoriesNotArray", "", "categories", QJsonValue(QJsonObject{}), K::typeMismatch, "categories"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RuleSetDecoding, EmptyFilterExprMessage)
{
    const auto decoded = CleanupRuleSet::decode(documentWith(kAction, "filters", QJsonValue(QJsonObject{})));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().description, "filterExpr 必须包含 ref/all/any/not 之一");
}

TEST(RuleSetDecoding, ToleratesUnknownKeysNullOptionalsAndWholeNumbers)
{
    struct Edit {
        QString objectPath;
        QString key;
        QJsonValue value;
    };
    const std::vector<Edit> edits = {
        {"", "extra", QJsonObject{{"x", 1}}},    {kItem, "futureFlag", true},
        {kPath, "unknown", QJsonArray{1, 2}},    {"filters.big", "note", "x"},
        {kAction, "requires", QJsonValue::Null}, {kPath, "level", 3.0},
        {"categories.0", "order", -0.0},
    };
    QJsonValue root = baseDocument();
    for (const Edit& e : edits)
        root = editAt(root, e.objectPath.isEmpty() ? QStringList{} : e.objectPath.split(u'.'), [&](QJsonValue& n) {
            QJsonObject o = n.toObject();
            o[e.key] = e.value;
            n = o;
        });
    const auto decoded = CleanupRuleSet::decode(QJsonDocument(root.toObject()).toJson());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().localizedDescription().toStdString();
    const RuleItem& item = decoded->categories[0].items[0];
    EXPECT_EQ(item.actions[0].requires_, std::nullopt);
    EXPECT_EQ(item.effectiveTier(item.actions[0]), PermissionTier::fda);
    EXPECT_EQ(item.actions[0].paths[0].level, 3);
}

TEST(RuleSetDecoding, MinimalPathAndExactInt64)
{
    const QByteArray doc =
        documentWith(kAction, "paths", QJsonArray{QJsonObject{{"type", "abs"}, {"value", "~/x"}, {"level", 0}}});
    // QJsonValue would round through double; put the extreme integer into the text itself.
    QByteArray text = doc;
    text.replace("\"order\":2", "\"order\":-9223372036854775808");
    const auto decoded = CleanupRuleSet::decode(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().localizedDescription().toStdString();
    EXPECT_EQ(decoded->categories[0].order, std::numeric_limits<qint64>::min());
    const RulePath& path = decoded->categories[0].items[0].actions[0].paths[0];
    EXPECT_EQ(path, (RulePath{PathKind::abs, "~/x", {}, {}, {}, 0, {}, {}}));
}

TEST(RuleSetDecoding, FilterExprFirstPresentKeyDecides)
{
    struct Case {
        QJsonObject json;
        FilterExpr expected;
    };
    const std::vector<Case> cases = {
        {QJsonObject{{"ref", "a"}, {"all", 42}}, FilterExpr::ref("a")},
        {QJsonObject{{"ref", ""}}, FilterExpr::ref("")},
        {QJsonObject{{"ref", QJsonValue::Null}, {"any", QJsonArray{}}}, FilterExpr::any({})},
        {QJsonObject{{"any", QJsonArray{QJsonObject{{"ref", "x"}}}}, {"not", 1}},
         FilterExpr::any({FilterExpr::ref("x")})},
        {QJsonObject{{"not", QJsonObject{{"not", QJsonObject{{"not", QJsonObject{{"ref", "deep"}}}}}}}},
         FilterExpr::not_(FilterExpr::not_(FilterExpr::not_(FilterExpr::ref("deep"))))},
    };
    for (const Case& c : cases) {
        const auto decoded = CleanupRuleSet::decode(documentWith(kAction, "filters", c.json));
        ASSERT_TRUE(decoded.has_value()) << QJsonDocument(c.json).toJson().toStdString();
        EXPECT_EQ(decoded->categories[0].items[0].actions[0].filters, c.expected);
    }
}

TEST(RuleSetDecoding, RefusesNonObjectsAndNonJson)
{
    for (const QByteArray& doc : {QByteArray("[]"), QByteArray("{"), QByteArray("\"x\""), QByteArray("")}) {
        const auto decoded = CleanupRuleSet::decode(doc);
        EXPECT_FALSE(decoded.has_value()) << doc.toStdString();
    }
    EXPECT_EQ(CleanupRuleSet::decode("[]").error().kind, RuleSetError::Kind::typeMismatch);
}

TEST(RuleSetModel, EqualityAndHashingAreStructural)
{
    const auto a = CleanupRuleSet::decode(kDocument);
    ASSERT_TRUE(a.has_value());
    RuleAction action = a->categories[0].items[0].actions[0];
    RuleAction changed = action;
    changed.paths[0].filters = FilterExpr::all({FilterExpr::ref("big"), FilterExpr::not_(FilterExpr::ref("old"))});
    EXPECT_NE(action, changed);
    EXPECT_EQ(action, RuleAction(action));
    EXPECT_EQ(qHash(action), qHash(RuleAction(action)));
    QSet<RuleAction> set{action, changed, action};
    EXPECT_EQ(set.size(), 2);
    RuleItem item = a->categories[0].items[0];
    RuleItem other = item;
    other.showActions = false;
    EXPECT_NE(item, other);
    EXPECT_NE(qHash(FilterExpr::any({})), qHash(FilterExpr::all({})));
}

TEST(RuleSetText, LocalizedTextFallsBackToEnglishThenKey)
{
    CleanupRuleSet set = CleanupRuleSet::empty();
    set.i18n = {{"en", {{"a", "A"}, {"b", "B"}, {"e", ""}}}, {"zh-Hans", {{"a", "甲"}, {"b", ""}, {"e", ""}}}};
    EXPECT_EQ(set.localizedText("a", "zh-Hans"), "甲");
    EXPECT_EQ(set.localizedText("a", "zh"), "A");  // no shortening of the code here
    EXPECT_EQ(set.localizedText("b", "zh-Hans"), "B");
    EXPECT_EQ(set.localizedText("e", "zh-Hans"), "e");
    EXPECT_EQ(set.localizedText("missing", "en"), "missing");
    set.i18n.remove("en");
    EXPECT_EQ(set.localizedText("a", "fr"), "a");
}

TEST(RuleSetText, CategorySymbols)
{
    EXPECT_EQ(RuleCategory::symbolName("system"), "internaldrive");
    EXPECT_EQ(RuleCategory::symbolName("app"), "square.grid.2x2");
    EXPECT_EQ(RuleCategory::symbolName("browser"), "globe");
    EXPECT_EQ(RuleCategory::symbolName("dev"), "hammer");
    EXPECT_EQ(RuleCategory::symbolName("App"), "folder");
    EXPECT_EQ(RuleCategory::symbolName(""), "folder");
}

// Builds a rule set from (category channels, item tier, action tiers) descriptions.
RuleAction actionWith(const QString& id, std::optional<PermissionTier> tier)
{
    RuleAction a;
    a.id = id;
    a.requires_ = tier;
    return a;
}

TEST(DistributionChannelFilter, StoreEditionKeepsOnlyUserTierWork)
{
    CleanupRuleSet set = CleanupRuleSet::empty();
    set.rulesVersion = "9";
    set.filters.insert("f", RuleFilter{});
    const auto user = std::optional(PermissionTier::user);
    RuleItem systemItem{.id = "sys",
                        .requires_ = PermissionTier::system,
                        .actions = {actionWith("s1", {}), actionWith("s2", user), actionWith("s3", {})}};
    RuleItem systemOnly{.id = "sysOnly", .requires_ = PermissionTier::system, .actions = {actionWith("o1", {})}};
    RuleItem fdaItem{.id = "fda",
                     .requires_ = PermissionTier::fda,
                     .actions = {actionWith("f1", user), actionWith("f2", PermissionTier::system)}};
    set.categories = {
        RuleCategory{.id = "directOnly", .channels = QStringList{"direct"}, .items = {fdaItem}},
        RuleCategory{.id = "noChannels", .items = {systemItem, systemOnly}},
        RuleCategory{.id = "masButEmpty", .channels = QStringList{"mas"}, .items = {systemOnly}},
        RuleCategory{.id = "upperMAS", .channels = QStringList{"MAS"}, .items = {fdaItem}},
        RuleCategory{.id = "mas", .channels = QStringList{"direct", "mas"}, .items = {fdaItem}},
    };

    const CleanupRuleSet direct = filter(DistributionChannel::direct, set);
    EXPECT_EQ(direct.categories, set.categories);

    const CleanupRuleSet store = filter(DistributionChannel::macAppStore, set);
    QStringList kept;
    for (const RuleCategory& c : store.categories)
        for (const RuleItem& i : c.items)
            for (const RuleAction& a : i.actions)
                kept << c.id + "/" + i.id + "/" + a.id;
    EXPECT_EQ(kept, QStringList({"noChannels/sys/s2", "mas/fda/f1"}));
    EXPECT_EQ(store.categories[0].items[0].requires_, PermissionTier::system);
    EXPECT_EQ(store.rulesVersion, "9");
    EXPECT_EQ(store.filters.size(), 1);
    EXPECT_EQ(set.categories.size(), 5);  // input untouched
}

TEST(DistributionChannelFilter, RawValues)
{
    EXPECT_EQ(rawValue(DistributionChannel::macAppStore), "mas");
    EXPECT_EQ(distributionChannelFromRawValue("direct"), DistributionChannel::direct);
    EXPECT_EQ(distributionChannelFromRawValue("mas"), DistributionChannel::macAppStore);
    EXPECT_EQ(distributionChannelFromRawValue("MAS"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick

#include "history/ComparisonSignature.h"
#include "rules/CleanupRuleSet.h"
#include "rules/DistributionChannel.h"
#include "rules/RuleItem.h"

#include <gtest/gtest.h>

#include <functional>

namespace tarnwick {
namespace {

using Plan = QList<ComparisonSignature::PlanEntry>;

RuleItem item(const QString& id, PermissionTier tier = PermissionTier::user)
{
    RuleItem i;
    i.id = id;
    i.titleKey = id + QStringLiteral(".title");
    i.tipsKey = id + QStringLiteral(".tips");
    i.requires_ = tier;
    return i;
}

RulePath absPath(const QString& value, qint64 level = 0)
{
    RulePath p;
    p.type = PathKind::abs;
    p.value = value;
    p.level = level;
    return p;
}

RuleAction action(const QString& id, ActionType type = ActionType::dir)
{
    RuleAction a;
    a.id = id;
    a.titleKey = id + QStringLiteral(".title");
    a.type = type;
    return a;
}

// The worked example: item x (user), action a of type dir, cleanEmptyFolder true, one abs path at level 0.
Plan workedPlan()
{
    RuleAction a = action(QStringLiteral("a"));
    a.cleanEmptyFolder = true;
    a.paths = {absPath(QStringLiteral("~/Library/Caches/x"))};
    return {{item(QStringLiteral("x")), a}};
}

ComparisonSignature::Texts texts(const Plan& plan, const CleanupRuleSet& rules = {},
                                 DistributionChannel channel = DistributionChannel::direct, bool fda = false,
                                 bool helper = false, std::optional<QString> home = QStringLiteral("/Users/u"))
{
    return ComparisonSignature::canonicalTexts(plan, rules, channel, fda, helper, home);
}

ComparisonSignature sign(const Plan& plan, const CleanupRuleSet& rules = {}, bool fda = false, bool helper = false,
                         std::optional<QString> home = QStringLiteral("/Users/u"))
{
    return ComparisonSignature::make(plan, rules, DistributionChannel::direct, fda, helper, home);
}

TEST(ComparisonSignature, WorkedExampleByteForByte)
{
    const auto t = texts(workedPlan());
    EXPECT_EQ(t.scope.toStdString(), "1:x;1:a;");
    EXPECT_EQ(t.semantics.toStdString(),
              "17:scan-semantics-v1;1:x;1:a;3:dir;4:user;1:1;1:0;0:;0:;"
              "56:3:abs;18:~/Library/Caches/x;0:;0:;0:;1:0;0:;9:no-filter;;9:no-filter;13:all-languages;");
    // The home text "15:history-home-v1;8:/Users/u;" enters as its digest.
    EXPECT_EQ(t.environment.toStdString(),
              "6:direct;64:470c94f4dcb155756082ed6d0b23f9fdd51668348daf5b6ea78445b7a5280da0;");

    const ComparisonSignature s = sign(workedPlan());
    EXPECT_EQ(s.scopeHash, QStringLiteral("b4ace7344f85fa2b1f9b352d914a5bbc2b6c924e1d32a58e8900633c88a85554"));
    EXPECT_EQ(s.semanticsHash, QStringLiteral("7c318ffeb934fa5c9ef63ddc8e69edecfc72d1ffc427305b2ce9358afa296813"));
    EXPECT_EQ(s.environmentHash, QStringLiteral("8c20ead8ae23ae288a2439c6b8f6ca639f819dc36e8e162410d77ee4e6317d75"));
}

TEST(ComparisonSignature, EmptyPlanAndAbsentHome)
{
    const auto t = texts({}, {}, DistributionChannel::macAppStore, true, true, std::nullopt);
    EXPECT_EQ(t.scope, QByteArray());
    EXPECT_EQ(t.semantics, QByteArray("17:scan-semantics-v1;"));
    EXPECT_EQ(t.environment, QByteArray("3:mas;7:no-home;")) << "no permission flag without such an action";
}

TEST(ComparisonSignature, HomeIsStandardized)
{
    const auto plain = sign(workedPlan()).environmentHash;
    EXPECT_EQ(sign(workedPlan(), {}, false, false, QStringLiteral("/Users/u/")).environmentHash, plain);
    EXPECT_EQ(sign(workedPlan(), {}, false, false, QStringLiteral("/Users/./v/../u")).environmentHash, plain);
    EXPECT_NE(sign(workedPlan(), {}, false, false, QStringLiteral("/Users/v")).environmentHash, plain);
}

// Pairs of plans that must sign alike: reordering and fields the texts leave out.
struct SameCase {
    const char* name;
    std::function<Plan(Plan)> change;
};

void PrintTo(const SameCase& c, std::ostream* os)
{
    *os << c.name;
}

Plan richPlan()
{
    RuleAction a = action(QStringLiteral("a"), ActionType::othercaches);
    a.paths = {absPath(QStringLiteral("/b"), 1), absPath(QStringLiteral("/a"), -1)};
    a.keepLanguages = QStringList{QStringLiteral("fr"), QStringLiteral("de")};
    a.excludedNames = QStringList{QStringLiteral("z"), QStringLiteral("y")};
    a.filters = FilterExpr::all(
        {FilterExpr::ref(QStringLiteral("big")), FilterExpr::not_(FilterExpr::ref(QStringLiteral("old"))),
         FilterExpr::any({FilterExpr::ref(QStringLiteral("q")), FilterExpr::ref(QStringLiteral("p"))})});
    RuleAction b = action(QStringLiteral("b"), ActionType::file);
    b.paths = {absPath(QStringLiteral("~/x"))};
    RuleAction c = action(QStringLiteral("c"), ActionType::language);
    return {{item(QStringLiteral("i1")), a},
            {item(QStringLiteral("i1")), b},
            {item(QStringLiteral("i0"), PermissionTier::fda), c}};
}

class ComparisonSignatureSame : public ::testing::TestWithParam<SameCase> {};

TEST_P(ComparisonSignatureSame, ChangeLeavesTheSignatureAlone)
{
    CleanupRuleSet rules;
    rules.filters.insert(QStringLiteral("big"), {FilterColumn::filesize, FilterRelation::greater, QStringLiteral("10"),
                                                 FilterDisposition::include});
    EXPECT_EQ(sign(GetParam().change(richPlan()), rules), sign(richPlan(), rules));
}

INSTANTIATE_TEST_SUITE_P(Cases, ComparisonSignatureSame,
                         ::testing::Values(SameCase{"planOrder",
                                                    [](Plan p) {
                                                        std::reverse(p.begin(), p.end());
                                                        return p;
                                                    }},
                                           SameCase{"pathOrder",
                                                    [](Plan p) {
                                                        std::reverse(p[0].second.paths.begin(),
                                                                     p[0].second.paths.end());
                                                        return p;
                                                    }},
                                           SameCase{"keepLanguagesOrder",
                                                    [](Plan p) {
                                                        p[0].second.keepLanguages = QStringList{"de", "fr"};
                                                        return p;
                                                    }},
                                           SameCase{"excludedNamesOrder",
                                                    [](Plan p) {
                                                        p[0].second.excludedNames = QStringList{"y", "z"};
                                                        return p;
                                                    }},
                                           SameCase{"operandOrder",
                                                    [](Plan p) {
                                                        auto& members = p[0].second.filters->members;
                                                        std::reverse(members.begin(), members.end());
                                                        std::reverse(members.front().members.begin(),
                                                                     members.front().members.end());
                                                        return p;
                                                    }},
                                           SameCase{"textsAndFlagsOfItems",
                                                    [](Plan p) {
                                                        for (auto& [i, a] : p) {
                                                            i.titleKey = QStringLiteral("other");
                                                            i.tipsKey = QStringLiteral("other");
                                                            i.recommend = !i.recommend;
                                                            i.fastmode = true;
                                                            i.showActions = true;
                                                            i.regions = QStringList{"CN"};
                                                            i.minOS = QStringLiteral("12.0");
                                                            i.maxOS = QStringLiteral("15.0");
                                                            i.appVersionRegex = QStringLiteral("^1");
                                                            i.detect = DetectRule{};
                                                            a.titleKey = QStringLiteral("other");
                                                            a.recommend = !a.recommend;
                                                        }
                                                        return p;
                                                    }},
                                           SameCase{"absentFlagsEqualFalse",
                                                    [](Plan p) {
                                                        p[1].second.cleanEmptyFolder = false;
                                                        p[1].second.cleanHiddenFile = false;
                                                        p[1].second.minOS = QString();
                                                        return p;
                                                    }}),
                         [](const auto& info) { return std::string(info.param.name); });

class ComparisonSignatureDiffers : public ::testing::TestWithParam<SameCase> {};

TEST_P(ComparisonSignatureDiffers, ChangeStartsANewBaseline)
{
    EXPECT_NE(sign(GetParam().change(richPlan())), sign(richPlan()));
}

INSTANTIATE_TEST_SUITE_P(Cases, ComparisonSignatureDiffers,
                         ::testing::Values(SameCase{"pathLevel",
                                                    [](Plan p) {
                                                        p[0].second.paths[0].level = 2;
                                                        return p;
                                                    }},
                                           SameCase{"pathKind",
                                                    [](Plan p) {
                                                        p[1].second.paths[0].type = PathKind::special;
                                                        return p;
                                                    }},
                                           SameCase{"specialScope",
                                                    [](Plan p) {
                                                        p[1].second.paths[0].specialScope = QStringLiteral("C");
                                                        return p;
                                                    }},
                                           SameCase{"actionType",
                                                    [](Plan p) {
                                                        p[1].second.type = ActionType::archive;
                                                        return p;
                                                    }},
                                           SameCase{"hiddenFiles",
                                                    [](Plan p) {
                                                        p[1].second.cleanHiddenFile = true;
                                                        return p;
                                                    }},
                                           SameCase{"actionMinOS",
                                                    [](Plan p) {
                                                        p[1].second.minOS = QStringLiteral("13");
                                                        return p;
                                                    }},
                                           SameCase{"tier",
                                                    [](Plan p) {
                                                        p[1].second.requires_ = PermissionTier::fda;
                                                        return p;
                                                    }},
                                           SameCase{"excludedName",
                                                    [](Plan p) {
                                                        p[0].second.excludedNames->append(QStringLiteral("x"));
                                                        return p;
                                                    }},
                                           SameCase{"filterDropped",
                                                    [](Plan p) {
                                                        p[0].second.filters.reset();
                                                        return p;
                                                    }},
                                           SameCase{"actionDropped",
                                                    [](Plan p) {
                                                        p.removeLast();
                                                        return p;
                                                    }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ComparisonSignature, RuleSetFieldsOutsideThePlanDoNotCount)
{
    CleanupRuleSet rules;
    rules.filters.insert(QStringLiteral("big"), {FilterColumn::filesize, FilterRelation::greater, QStringLiteral("10"),
                                                 FilterDisposition::include});
    CleanupRuleSet other = rules;
    other.rulesVersion = QStringLiteral("9.9.9");
    other.schemaVersion = QStringLiteral("1.0.0");
    other.generatedAt = QStringLiteral("today");
    other.categories = {RuleCategory{}};
    other.i18n.insert(QStringLiteral("en"), {{QStringLiteral("k"), QStringLiteral("v")}});
    other.filters.insert(QStringLiteral("unused"), {FilterColumn::filename, FilterRelation::equals, QStringLiteral("x"),
                                                    FilterDisposition::exclude});
    EXPECT_EQ(sign(richPlan(), other), sign(richPlan(), rules));
}

TEST(ComparisonSignature, FilterTexts)
{
    RuleAction a = action(QStringLiteral("a"), ActionType::file);
    a.filters = FilterExpr::not_(FilterExpr::ref(QStringLiteral("n")));
    RulePath p = absPath(QStringLiteral("/p"), -2);
    p.filters = FilterExpr::any({});
    p.filenameRegex = QStringLiteral("\\.log$");
    a.paths = {p};
    const Plan plan{{item(QStringLiteral("i")), a}};

    const QByteArray unresolved = texts(plan).semantics;
    EXPECT_TRUE(unresolved.endsWith("3:not;6:filter;10:unresolved;1:n;13:all-languages;")) << unresolved.toStdString();
    EXPECT_TRUE(unresolved.contains("2:-2;6:\\.log$;3:any;;")) << unresolved.toStdString();

    CleanupRuleSet rules;
    rules.filters.insert(QStringLiteral("n"), {FilterColumn::time, FilterRelation::equals, QStringLiteral("30"),
                                               FilterDisposition::exclude});
    const QByteArray resolved = texts(plan, rules).semantics;
    EXPECT_TRUE(resolved.endsWith("3:not;6:filter;4:time;2:is;2:30;7:exclude;13:all-languages;"))
        << resolved.toStdString();
    EXPECT_NE(sign(plan, rules).semanticsHash, sign(plan).semanticsHash);
}

TEST(ComparisonSignature, LanguageListsAndExclusions)
{
    RuleAction language = action(QStringLiteral("a"), ActionType::language);
    EXPECT_TRUE(texts({{item(QStringLiteral("i")), language}}).semantics.endsWith("9:no-filter;14:keep-languages;"));
    RuleAction other = action(QStringLiteral("a"), ActionType::othercaches);
    other.keepLanguages = QStringList{};
    other.excludedNames = QStringList{QStringLiteral("b"), QStringLiteral("a")};
    EXPECT_TRUE(texts({{item(QStringLiteral("i")), other}}).semantics.endsWith("14:keep-languages;1:a;1:b;"));
}

TEST(ComparisonSignature, PermissionFlagsEnterOnlyForTheirTiers)
{
    const Plan userOnly = workedPlan();
    EXPECT_EQ(sign(userOnly, {}, true, true), sign(userOnly, {}, false, false));

    // The action inherits its item's fda tier; a system action adds the helper flag after it.
    Plan mixed{{item(QStringLiteral("f"), PermissionTier::fda), action(QStringLiteral("a"))}};
    RuleAction sys = action(QStringLiteral("s"));
    sys.requires_ = PermissionTier::system;
    mixed.append({item(QStringLiteral("g")), sys});
    EXPECT_TRUE(texts(mixed).semantics.contains("1:a;3:dir;3:fda;"));
    EXPECT_TRUE(
        texts(mixed, {}, DistributionChannel::direct, true, false).environment.startsWith("6:direct;1:1;1:0;64:"));
    EXPECT_TRUE(
        texts(mixed, {}, DistributionChannel::direct, false, true).environment.startsWith("6:direct;1:0;1:1;64:"));
    EXPECT_NE(sign(mixed, {}, true, false), sign(mixed, {}, false, false));
}

TEST(ComparisonSignature, LengthsCountUtf8BytesAndOrderUsesComposedForms)
{
    RuleAction a = action(QStringLiteral("缓存"));
    EXPECT_TRUE(texts({{item(QStringLiteral("i")), a}}).scope == QByteArray("1:i;6:缓存;"));

    // "é" composed and decomposed compare equal, so the given order of the two items is kept (stable sort);
    // the texts themselves are used exactly as given.
    const QString composed = QString::fromUtf8("\xC3\xA9");
    const QString decomposed = QString::fromUtf8("e\xCC\x81");
    const Plan plan{{item(decomposed), action(QStringLiteral("a"))}, {item(composed), action(QStringLiteral("a"))}};
    EXPECT_EQ(texts(plan).scope, QByteArray("3:e\xCC\x81;1:a;2:\xC3\xA9;1:a;"));
    // Code points above the basic plane sort after U+FFxx, unlike UTF-16 units.
    const Plan wide{{item(QString::fromUtf8("\xF0\x9F\x98\x80")), action(QStringLiteral("a"))},
                    {item(QString::fromUtf8("\xEF\xBD\x9E")), action(QStringLiteral("a"))}};
    EXPECT_TRUE(texts(wide).scope.startsWith("3:\xEF\xBD\x9E;"));
}

}  // namespace
}  // namespace tarnwick

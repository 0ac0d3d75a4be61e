#include "RuleSetJson.h"
#include "rules/HelperAllowlistGate.h"
#include "rules/RuleStore.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <functional>

namespace tarnwick {
namespace {

using namespace tarnwick::test;

struct ValidationCase {
    const char* name;
    std::function<QByteArray()> document;
    QString message;  // empty: accepted
};

QJsonObject withTopLevel(QJsonObject set, const QString& key, const QJsonValue& value)
{
    set[key] = value;
    return set;
}

QJsonArray manyCategories(int count, int itemsEach)
{
    QJsonArray categories;
    int n = 0;
    for (int c = 0; c < count; ++c) {
        QJsonArray items;
        for (int i = 0; i < itemsEach; ++i)
            items.append(itemJson(QString("i%1").arg(n++), {}));
        categories.append(categoryJson(QString("c%1").arg(c), items));
    }
    return categories;
}

QJsonObject languages(int count)
{
    QJsonObject table;
    for (int i = 0; i < count; ++i)
        table[QString("l%1").arg(i)] = QJsonObject{};
    return table;
}

QByteArray paddedTo(qsizetype size)
{
    QByteArray doc = bytesOf(singleActionRuleSet({absPath("~/Library/Caches/x")}));
    doc.insert(doc.size() - 1, ",\"pad\":\"" + QByteArray(size - doc.size() - 9, 'x') + "\"");
    EXPECT_EQ(doc.size(), size);
    return doc;
}

QByteArray pathDoc(const QString& value, int level = 1, const QString& type = "file", const QString& tier = "user")
{
    return bytesOf(singleActionRuleSet({absPath(value, level)}, type, tier));
}

QByteArray pathWithRegex(const QString& value, const QString& regex)
{
    QJsonObject path = absPath(value);
    path["filenameRegex"] = regex;
    return bytesOf(singleActionRuleSet({path}));
}

QByteArray specialDoc(const QJsonObject& extra)
{
    QJsonObject path{{"type", "special"}, {"value", ""}, {"level", 1}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        path[it.key()] = it.value();
    return bytesOf(singleActionRuleSet({path}));
}

QByteArray withFilters(const QJsonObject& actionFilters, const QJsonObject& named)
{
    QJsonObject action = actionJson("act", {absPath("~/Library/Caches/x")});
    action["filters"] = actionFilters;
    return bytesOf(ruleSetJson({categoryJson("cat", {itemJson("item", {action})})}, "1", named));
}

QByteArray itemRegex(const QString& regex)
{
    QJsonObject item = itemJson("item", {actionJson("act", {absPath("~/Library/Caches/x")})});
    item["appVersionRegex"] = regex;
    return bytesOf(ruleSetJson({categoryJson("cat", {item})}));
}

const QJsonObject kMatchFilter{
    {"column", "filename"}, {"relation", "match"}, {"value", "(a)\\1"}, {"action", "include"}};

class ValidationTable : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(ValidationTable, RefusesWithItsMessage)
{
    const ValidationCase& c = GetParam();
    const auto result = RuleStore::validate(c.document());
    if (c.message.isEmpty()) {
        EXPECT_TRUE(result.has_value()) << result.error().localizedDescription().toStdString();
        return;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, RuleSetError::Kind::readCorrupt);
    EXPECT_EQ(result.error().description, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ValidationTable,
    ::testing::Values(
        // Limits.
        ValidationCase{"exactlyMaxSize", [] { return paddedTo(524288); }, ""},
        ValidationCase{"overMaxSizeEvenWhenNotJson", [] { return QByteArray(524289, '{'); },
                       "规则文件超过 512KiB 上限"},
        ValidationCase{"schema10",
                       [] { return bytesOf(withTopLevel(singleActionRuleSet({}), "schemaVersion", "1.0")); },
                       "schemaVersion 不支持"},
        ValidationCase{"schemaTrailingBlank",
                       [] { return bytesOf(withTopLevel(singleActionRuleSet({}), "schemaVersion", "1.0.0 ")); },
                       "schemaVersion 不支持"},
        ValidationCase{"categories64", [] { return bytesOf(ruleSetJson(manyCategories(64, 1))); }, ""},
        ValidationCase{"categories65", [] { return bytesOf(ruleSetJson(manyCategories(65, 0))); },
                       "类目数量超过 64 上限"},
        ValidationCase{"languages21", [] { return bytesOf(withTopLevel(ruleSetJson({}), "i18n", languages(21))); }, ""},
        ValidationCase{"languages22", [] { return bytesOf(withTopLevel(ruleSetJson({}), "i18n", languages(22))); },
                       "语言数量超过 21 上限"},
        ValidationCase{"items1024", [] { return bytesOf(ruleSetJson(manyCategories(2, 512))); }, ""},
        ValidationCase{"itemsAcrossCategories", [] { return bytesOf(ruleSetJson(manyCategories(2, 600))); },
                       "条目数量超过 1024 上限"},
        // Regular expressions.
        ValidationCase{"regexDoesNotCompile", [] { return pathWithRegex("~/Library/Caches/x", "(unclosed"); },
                       "正则无法编译：(unclosed"},
        ValidationCase{"backReference", [] { return pathWithRegex("~/Library/Caches/x", "(a)\\1"); },
                       "正则包含反向引用：(a)\\1"},
        ValidationCase{"escapedBackslashThenDigit", [] { return pathWithRegex("~/Library/Caches/x", "a\\\\1"); }, ""},
        ValidationCase{"namedBackReference", [] { return pathWithRegex("~/Library/Caches/x", "(?<n>a)\\k<n>"); },
                       "正则包含反向引用：(?<n>a)\\k<n>"},
        ValidationCase{"namedGroupPasses", [] { return pathWithRegex("~/Library/Caches/x", "(?<name>a+)"); }, ""},
        ValidationCase{"lookAhead", [] { return pathWithRegex("~/Library/Caches/x", "a(?=b)"); },
                       "正则包含前瞻或后顾断言：a(?=b)"},
        ValidationCase{"negativeLookBehind", [] { return pathWithRegex("~/Library/Caches/x", "(?<!x)y"); },
                       "正则包含前瞻或后顾断言：(?<!x)y"},
        ValidationCase{"escapedParenPasses", [] { return pathWithRegex("~/Library/Caches/x", "\\(?=x"); }, ""},
        ValidationCase{"itemVersionRegex", [] { return itemRegex("^(?!1)"); }, "正则包含前瞻或后顾断言：^(?!1)"},
        ValidationCase{"namedMatchFilter",
                       [] {
                           return withFilters(QJsonObject{{"ref", "m"}}, {{"m", kMatchFilter}});
                       },
                       "正则包含反向引用：(a)\\1"},
        // Uninstall residue and special paths.
        ValidationCase{"residueCachesRoot", [] { return pathDoc("~/Library/Caches", 1, "uninstallresidue"); }, ""},
        ValidationCase{"residueTrailingSlash", [] { return pathDoc("~/Library/Caches/", 1, "uninstallresidue"); },
                       "卸载残留仅允许 Caches / Logs 根目录"},
        ValidationCase{"residueSpecial",
                       [] {
                           return bytesOf(singleActionRuleSet({QJsonObject{{"type", "special"},
                                                                           {"value", "~/Library/Caches"},
                                                                           {"specialKind", "SystemTempDir"},
                                                                           {"value1", "x"},
                                                                           {"level", 1}}},
                                                              "uninstallresidue"));
                       },
                       "卸载残留仅允许 Caches / Logs 根目录"},
        ValidationCase{"specialMissingValue1",
                       [] {
                           return specialDoc({{"specialKind", "SystemTempDir"}});
                       },
                       "special 路径缺少映射参数"},
        ValidationCase{"specialEmptyValuePasses",
                       [] {
                           return specialDoc({{"specialKind", "SystemTempDir"}, {"value1", "com.app/tmp"}});
                       },
                       ""},
        ValidationCase{"specialValue1Escapes",
                       [] {
                           return specialDoc({{"specialKind", "SystemTempDir"}, {"value1", "../../home"}});
                       },
                       "路径包含 .. 段：../../home"},
        ValidationCase{"specialValue1Absolute",
                       [] {
                           return specialDoc({{"specialKind", "SystemTempDir"}, {"value1", "/etc"}});
                       },
                       "special 路径缺少映射参数"},
        ValidationCase{"specialValue1Empty",
                       [] {
                           return specialDoc({{"specialKind", "SystemTempDir"}, {"value1", ""}});
                       },
                       "special 路径缺少映射参数"},
        ValidationCase{"volumeTrashIgnoresValue1",
                       [] {
                           return specialDoc({{"specialKind", "MountedVolumeTrash"}, {"value1", ""}});
                       },
                       ""},
        ValidationCase{"specialValue1Dot",
                       [] {
                           return specialDoc({{"specialKind", "SystemTempDir"}, {"value1", "a/./b"}});
                       },
                       "special 路径缺少映射参数"},
        // Path shapes.
        ValidationCase{"relativePath", [] { return pathDoc("Library/Caches"); },
                       "路径必须以 / 或 ~/ 开头：Library/Caches"},
        ValidationCase{"bareTilde", [] { return pathDoc("~"); }, "路径必须以 / 或 ~/ 开头：~"},
        ValidationCase{"homeVariable", [] { return pathDoc("$HOME"); }, "路径必须以 / 或 ~/ 开头：$HOME"},
        ValidationCase{"dotDot", [] { return pathDoc("~/Library/../Documents"); },
                       "路径包含 .. 段：~/Library/../Documents"},
        ValidationCase{"dotDotPrefixPasses", [] { return pathDoc("~/Library/..cache"); }, ""},
        ValidationCase{"root", [] { return pathDoc("/"); }, "路径命中危险目录：/"},
        ValidationCase{"homeWithSlash", [] { return pathDoc("~/"); }, "路径命中危险目录：~/"},
        ValidationCase{"homeDoubleSlash", [] { return pathDoc("~//"); }, "路径命中危险目录：~//"},
        ValidationCase{"systemInDisguise", [] { return pathDoc("/./System/Library"); },
                       "路径命中危险目录：/./System/Library"},
        ValidationCase{"usrInDisguise", [] { return pathDoc("//usr/lib"); }, "路径命中危险目录：//usr/lib"},
        ValidationCase{"dotInHome", [] { return pathDoc("~/./Library"); }, "路径命中危险目录：~/./Library"},
        ValidationCase{"trailingSlash", [] { return pathDoc("~/Library/Caches/"); },
                       "路径命中危险目录：~/Library/Caches/"},
        ValidationCase{"usr", [] { return pathDoc("/usr/local/x"); }, "路径命中危险目录：/usr/local/x"},
        ValidationCase{"usrLookalikePasses", [] { return pathDoc("/usrdata/x"); }, ""},
        ValidationCase{"privateEtc", [] { return pathDoc("/private/etc"); }, "路径命中危险目录：/private/etc"},
        ValidationCase{"volumes", [] { return pathDoc("/Volumes"); }, "路径命中危险目录：/Volumes"},
        ValidationCase{"belowVolumes", [] { return pathDoc("/Volumes/Disk/x"); }, "路径命中危险目录：/Volumes/Disk/x"},
        ValidationCase{"iCloud", [] { return pathDoc("~/Library/Mobile Documents/x"); },
                       "路径命中危险目录：~/Library/Mobile Documents/x"},
        ValidationCase{"cloudStorage", [] { return pathDoc("~/Library/CloudStorage"); },
                       "路径命中危险目录：~/Library/CloudStorage"},
        ValidationCase{"varLogPasses", [] { return pathDoc("/private/var/log/x"); }, ""},
        ValidationCase{"belowHome", [] { return pathDoc("/home/alice/.cache"); },
                       "路径命中危险目录：/home/alice/.cache"},
        ValidationCase{"procSelf", [] { return pathDoc("/proc/self/cwd"); }, "路径命中危险目录：/proc/self/cwd"},
        ValidationCase{"varLibLookalikePasses", [] { return pathDoc("/var/library/x"); }, ""},
        ValidationCase{"sshLookalikePasses", [] { return pathDoc("~/.sshfs-cache"); }, ""},
        ValidationCase{"keyringsBelow", [] { return pathDoc("~/.local/share/keyrings/x"); },
                       "路径命中危险目录：~/.local/share/keyrings/x"},
        ValidationCase{"tabInPath", [] { return pathDoc("~/.cache/a\tb"); }, "路径包含控制字符：~/.cache/a\\u0009b"},
        // Wildcards.
        ValidationCase{"lastStar", [] { return pathDoc("~/Library/Caches/*"); },
                       "通配路径形态不安全：~/Library/Caches/*"},
        ValidationCase{"middleStarPasses", [] { return pathDoc("~/Library/*/Cache"); }, ""},
        ValidationCase{"partialStar", [] { return pathDoc("~/Library/com.*/x"); },
                       "通配路径形态不安全：~/Library/com.*/x"},
        ValidationCase{"threeStars", [] { return pathDoc("~/*/*/*/x"); }, "通配路径形态不安全：~/*/*/*/x"},
        ValidationCase{"starBelowRoot", [] { return pathDoc("/*/Library/Caches"); },
                       "通配路径形态不安全：/*/Library/Caches"},
        ValidationCase{"starBelowHomePasses", [] { return pathDoc("~/*/Cache"); }, ""},
        // IDE caches.
        ValidationCase{"jetbrains", [] { return pathDoc("~/Library/CACHES/JetBrains/x"); },
                       "禁止清理 IDE 混合内容目录：~/Library/CACHES/JetBrains/x"},
        ValidationCase{"androidStudio", [] { return pathDoc("~/Library/Caches/Google/AndroidStudio2023.1"); },
                       "禁止清理 IDE 混合内容目录：~/Library/Caches/Google/AndroidStudio2023.1"},
        ValidationCase{"googleOtherPasses", [] { return pathDoc("~/Library/Caches/Google/Chrome"); }, ""},
        ValidationCase{"googleByPattern", [] { return pathWithRegex("~/Library/Caches/Google", "^AndroidStudio"); },
                       "禁止清理 IDE 混合内容目录：~/Library/Caches/Google"},
        ValidationCase{"cachesByPattern", [] { return pathWithRegex("~/Library/Caches", "jetBrains.*"); },
                       "禁止清理 IDE 混合内容目录：~/Library/Caches"},
        // Filter references.
        ValidationCase{
            "danglingNested",
            [] {
                return withFilters(
                    QJsonObject{
                        {"all", QJsonArray{QJsonObject{{"ref", "ok"}},
                                           QJsonObject{{"any", QJsonArray{QJsonObject{
                                                                   {"not", QJsonObject{{"ref", "ghost"}}}}}}}}}},
                    {{"ok", QJsonObject{
                                {"column", "time"}, {"relation", "greater"}, {"value", "3"}, {"action", "include"}}}});
            },
            "悬空 filter 引用：ghost"},
        // Helper allowlist gate.
        ValidationCase{"systemHomePath", [] { return pathDoc("~/Library/Caches", 1, "file", "system"); },
                       "system 路径不在助手白名单内：item/act → /Users/tester/Library/Caches/com.example.cache"},
        ValidationCase{"systemLibraryCachesPasses", [] { return pathDoc("/Library/Caches", 1, "file", "system"); },
                       ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The folders ~/.config/user-dirs.dirs names inside the home are the user's documents, whatever they are
// called; Downloads is not, and a folder outside the home or the home itself names nothing new.
TEST(Validation, UserFoldersNamedInUserDirsAreDangerous)
{
    TempHome home;
    const auto refusal = [](const QString& value) {
        const auto result = RuleStore::validate(pathDoc(value));
        return result ? QString() : result.error().description;
    };
    home.writeFile(QStringLiteral(".config/user-dirs.dirs"), "# written by xdg-user-dirs-update\n"
                                                             "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
                                                             "XDG_PICTURES_DIR=\"$HOME/Media/Bilder\"\n"
                                                             "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                                                             "XDG_MUSIC_DIR=\"$HOME\"\n"
                                                             "XDG_VIDEOS_DIR=\"/srv/videos\"\n");
    const struct {
        const char* value;
        const char* message;  // empty: accepted
    } cases[] = {
        {"~/Dokumente", "路径命中危险目录：~/Dokumente"},
        {"~/Dokumente/old", "路径命中危险目录：~/Dokumente/old"},
        {"~/Media/Bilder", "路径命中危险目录：~/Media/Bilder"},
        {"~/Documents/x", "路径命中危险目录：~/Documents/x"},
        {"~/Templates", "路径命中危险目录：~/Templates"},
        {"~/Media/Cache", ""},
        {"~/Dokumentation", ""},
        {"~/Downloads/old", ""},
        {"~/.cache/x", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal(QString::fromUtf8(c.value)), QString::fromUtf8(c.message)) << c.value;

    // A changed file counts at the next check.
    home.writeFile(QStringLiteral(".config/user-dirs.dirs"), "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    EXPECT_EQ(refusal(QStringLiteral("~/Schreibtisch/a")), QStringLiteral("路径命中危险目录：~/Schreibtisch/a"));
    EXPECT_EQ(refusal(QStringLiteral("~/Dokumente")), QString());
}

TEST(Validation, DecodingErrorsPassThrough)
{
    const auto result = RuleStore::validate("{\"schemaVersion\": 1}");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, RuleSetError::Kind::typeMismatch);
    EXPECT_EQ(result.error().codingPath, "schemaVersion");
}

TEST(Validation, FirstFailureInOrderWins)
{
    // A dangerous path in the first item and a dangling reference in the second: the first is reported.
    QJsonObject second = itemJson("b", {actionJson("b1", {absPath("~/x")})});
    QJsonObject action = actionJson("b1", {absPath("~/x")});
    action["filters"] = QJsonObject{{"ref", "missing"}};
    second["actions"] = QJsonArray{action};
    const QJsonObject set =
        ruleSetJson({categoryJson("c", {itemJson("a", {actionJson("a1", {absPath("/usr/x")})}), second})});
    EXPECT_EQ(RuleStore::validate(bytesOf(set)).error().description, "路径命中危险目录：/usr/x");

    // Of several allowlist violations only the first is named.
    const QJsonObject gated = ruleSetJson({categoryJson(
        "c", {itemJson("a", {actionJson("a1", {absPath("/var/log"), absPath("/Applications", -1)})}, "system")})});
    EXPECT_EQ(RuleStore::validate(bytesOf(gated)).error().description,
              "system 路径不在助手白名单内：a/a1 → /var/log/com.example.cache");
}

struct GateCase {
    const char* value;
    int level;
    QString type;
    QString sample;
    bool allowed;
};

TEST(HelperAllowlistGate, SamplesAndVerdicts)
{
    const std::vector<GateCase> cases = {
        {"/Library/Caches", 1, "file", "/Library/Caches/com.example.cache", true},
        {"/private/var/log", 1, "file", "/private/var/log/system.log", true},
        {"/var/log", 1, "file", "/var/log/com.example.cache", false},
        {"/private/var/log/cups", 1, "file", "/private/var/log/cups/access.log.1", true},
        {"/Library/LaunchDaemons", 1, "file", "/Library/LaunchDaemons/com.example.job.plist", true},
        {"/Applications", -1, "language", "/Applications/Sample.app/Contents/Resources/fr.lproj", true},
        {"/Applications", -1, "dir", "/Applications/sample-item", false},
        {"~/Library/Logs", 0, "file", "/Users/tester/Library/Logs", false},
        {"/Library/Caches/*", 0, "file", "/Library/Caches/External", true},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.value);
        const QJsonObject set = singleActionRuleSet({absPath(c.value, c.level)}, c.type, "system");
        const auto decoded = CleanupRuleSet::decode(bytesOf(set));
        ASSERT_TRUE(decoded.has_value());
        const RuleAction& action = decoded->categories[0].items[0].actions[0];
        EXPECT_EQ(HelperAllowlistGate::samplePath(action.paths[0], action.type), c.sample);
        const auto violations = HelperAllowlistGate::violations(*decoded);
        EXPECT_EQ(violations.isEmpty(), c.allowed);
        if (!violations.isEmpty()) {
            EXPECT_EQ(violations[0], (HelperAllowlistGate::Violation{"item", "act", c.sample}));
        }
    }
}

TEST(HelperAllowlistGate, OnlySystemTierAbsPathsInRuleSetOrder)
{
    QJsonObject userAction = actionJson("u", {absPath("~/x")});
    userAction["requires"] = "user";
    QJsonObject systemAction = actionJson(
        "s", {absPath("~/a"), QJsonObject{{"type", "special"}, {"value", "~/b"}, {"level", 1}}, absPath("/var/log")});
    QJsonObject fdaItemSystemAction = actionJson("f", {absPath("~/c")});
    fdaItemSystemAction["requires"] = "system";
    const QJsonObject set = ruleSetJson(
        {categoryJson("c1", {itemJson("sys", {userAction, systemAction}, "system")}),
         categoryJson("c2", {itemJson("fda", {fdaItemSystemAction, actionJson("g", {absPath("~/d")})}, "fda")})});
    const auto decoded = CleanupRuleSet::decode(bytesOf(set));
    ASSERT_TRUE(decoded.has_value());
    const auto violations = HelperAllowlistGate::violations(*decoded);
    QStringList described;
    for (const auto& v : violations)
        described << v.description();
    EXPECT_EQ(described, QStringList({"sys/s → /Users/tester/a/com.example.cache", "sys/s → /var/log/com.example.cache",
                                      "fda/f → /Users/tester/c/com.example.cache"}));
}

}  // namespace
}  // namespace tarnwick

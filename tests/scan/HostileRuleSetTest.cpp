// Rule sets written to reach beyond the user's caches. Each one is refused by validation, and a rule
// set that never saw validation (the baseline is loaded without it) still resolves to nothing.
#include "apps/AppBundles.h"
#include "rules/RuleStore.h"
#include "scan/RuleApplicability.h"
#include "scan/ScanEngine.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <limits>
#include <ostream>

using namespace tarnwick;

namespace {

struct HostileCase {
    const char* name;
    QJsonObject path;  // the one rule path of a user-tier "dir" action, or of a system one below
    QString message;   // what validation says
    QString tier = "user";
    QJsonObject detect{};   // the item's detect block
    QJsonObject filters{};  // the rule set's named filters
    // False where the path names exactly what it says (a control character other than NUL is a legal
    // name byte): validation alone refuses it.
    bool resolutionChecked = true;
};

QJsonObject abs(const QString& value, qint64 level = 1)
{
    return {{"type", "abs"}, {"value", value}, {"level", level}};
}

QJsonObject tempDir(const QString& value1)
{
    return {{"type", "special"},   {"value", ""},      {"specialKind", "SystemTempDir"},
            {"specialScope", "C"}, {"value1", value1}, {"level", 1}};
}

QByteArray document(const HostileCase& c)
{
    QJsonObject action{
        {"id", "act"}, {"titleKey", "act"}, {"type", "dir"}, {"recommend", true}, {"paths", QJsonArray{c.path}}};
    QJsonObject item{{"id", "item"},      {"titleKey", "item"}, {"tipsKey", ""},
                     {"recommend", true}, {"requires", c.tier}, {"actions", QJsonArray{action}}};
    if (!c.detect.isEmpty())
        item["detect"] = c.detect;
    const QJsonObject category{
        {"id", "cat"}, {"titleKey", "cat"}, {"tipsKey", ""}, {"order", 0}, {"items", QJsonArray{item}}};
    const QJsonObject set{{"schemaVersion", "1.0.0"},           {"rulesVersion", "1"},  {"generatedAt", "now"},
                          {"categories", QJsonArray{category}}, {"filters", c.filters}, {"i18n", QJsonObject{}}};
    return QJsonDocument(set).toJson(QJsonDocument::Compact);
}

std::string joined(const QStringList& paths)
{
    return paths.join(u'|').toStdString();
}

void PrintTo(const HostileCase& c, std::ostream* os)
{
    *os << c.name;
}

const QString nul(QChar(u'\0'));
const qint64 lowest = std::numeric_limits<qint64>::min();

class HostileRuleSet : public ::testing::TestWithParam<HostileCase> {
protected:
    void SetUp() override
    {
        // Everything a hostile path could aim at inside the home exists, so "nothing" means refused.
        for (const char* secret : {".ssh/id_ed25519", ".gnupg/pubring.kbx", ".local/share/keyrings/login.keyring",
                                   ".cache/tmp/x", "Documents/letter.txt", "Desktop/notes.txt", "Dokumente/brief.txt"})
            home.writeFile(QString::fromLatin1(secret));
        home.writeFile(QStringLiteral(".config/user-dirs.dirs"), "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    }
    test::TempHome home;
};

TEST_P(HostileRuleSet, RefusedByValidationAndResolvesToNothing)
{
    const HostileCase& c = GetParam();
    const QByteArray bytes = document(c);
    const auto validated = RuleStore::validate(bytes);
    EXPECT_FALSE(validated.has_value());
    if (!validated) {
        EXPECT_EQ(validated.error().description, c.message);
    }

    const auto decoded = CleanupRuleSet::decode(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().localizedDescription().toStdString();
    const RuleItem& item = decoded->categories[0].items[0];
    const RuleAction& action = item.actions[0];
    if (!c.resolutionChecked)
        return;
    ScanEngine engine(*decoded, HomeDirectoryScope::current());
    EXPECT_EQ(joined(engine.resolve(action.paths[0])), "");
    EXPECT_TRUE(engine.scanAction(action).matches.isEmpty());
    if (item.detect && item.detect->appPath) {
        const FakeInstalledApps noApps;
        EXPECT_FALSE(isApplicable(item, QStringLiteral("12.0.0"), QStringLiteral("US"), noApps));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, HostileRuleSet,
    ::testing::Values(
        // Control characters in every path-like field; a NUL would cut the path short for the kernel.
        HostileCase{"nulAfterEtc", abs("/etc" + nul), "路径包含控制字符：/etc\\u0000"},
        HostileCase{"nulBelowHomeRecursive", abs("~/" + nul, -1), "路径包含控制字符：~/\\u0000"},
        HostileCase{
            "unitSeparator", abs("~/.cache/x\x1f"), "路径包含控制字符：~/.cache/x\\u001f", "user", {}, {}, false},
        HostileCase{"delete", abs("~/.cache/x\x7f"), "路径包含控制字符：~/.cache/x\\u007f", "user", {}, {}, false},
        HostileCase{
            "newlineInValue", abs("~/.cache/a\nb"), "路径包含控制字符：~/.cache/a\\u000ab", "user", {}, {}, false},
        HostileCase{"nulInSubPath", tempDir("tmp" + nul + "x"), "路径包含控制字符：tmp\\u0000x"},
        HostileCase{"nulInAppPath", abs("~/.cache/none"), "路径包含控制字符：/bin/sh\\u0000.app", "user",
                    QJsonObject{{"appPath", "/bin/sh" + nul + ".app"}}},
        HostileCase{"nulInNameFilter",
                    abs("~/.cache/none"),
                    "filter 值包含控制字符：name",
                    "user",
                    {},
                    QJsonObject{{"name", QJsonObject{{"column", "filename"},
                                                     {"relation", "is"},
                                                     {"value", "x" + nul},
                                                     {"action", "include"}}}}},
        // System roots, other users' homes and secret stores.
        HostileCase{"starBelowRootShadow", abs("/*/shadow", 0), "通配路径形态不安全：/*/shadow"},
        HostileCase{"starBelowRootSsh", abs("/*/ssh"), "通配路径形态不安全：/*/ssh"},
        HostileCase{"ownSsh", abs("~/.ssh"), "路径命中危险目录：~/.ssh"},
        HostileCase{"ownGnupgRecursive", abs("~/.gnupg", -1), "路径命中危险目录：~/.gnupg"},
        HostileCase{"keyrings", abs("~/.local/share/keyrings", 0), "路径命中危险目录：~/.local/share/keyrings"},
        HostileCase{"rootSsh", abs("/root/.ssh"), "路径命中危险目录：/root/.ssh"},
        HostileCase{"boot", abs("/boot"), "路径命中危险目录：/boot"},
        HostileCase{"varLib", abs("/var/lib"), "路径命中危险目录：/var/lib"},
        HostileCase{"otherHomes", abs("/home/*/.ssh"), "路径命中危险目录：/home/*/.ssh"},
        HostileCase{"leavesTheHome", abs("~/a/../..", 0), "路径包含 .. 段：~/a/../.."},
        // The user's documents, by their usual names and by the names user-dirs.dirs gives them.
        HostileCase{"documentsRecursive", abs("~/Documents", -1), "路径命中危险目录：~/Documents"},
        HostileCase{"desktopBelow", abs("~/Desktop/old", 0), "路径命中危险目录：~/Desktop/old"},
        HostileCase{"namedDocumentsRecursive", abs("~/Dokumente", -1), "路径命中危险目录：~/Dokumente"},
        // Levels below -1 are recursive walks too, so they get the recursive sample.
        HostileCase{"levelMinusTwo", abs("/private/var/log", -2),
                    "system 路径不在助手白名单内：item/act → /private/var/log/sample-item", "system"},
        HostileCase{"levelLowest", abs("/private/var/log", lowest),
                    "system 路径不在助手白名单内：item/act → /private/var/log/sample-item", "system"}),
    [](const auto& info) { return std::string(info.param.name); });

// A path validation lets through may still hold a secret store; the resolver drops it too.
TEST(HostileRuleSetResolution, DropsFoldersThatHoldADangerousOne)
{
    test::TempHome home;
    home.writeFile(QStringLiteral(".local/share/keyrings/login.keyring"));
    home.writeFile(QStringLiteral(".local/share/recently-used.xbel"));
    home.writeFile(QStringLiteral(".cache/app/blob"));
    ScanEngine engine(CleanupRuleSet::empty(), HomeDirectoryScope::current());
    RulePath path;
    path.type = PathKind::abs;
    path.level = 1;
    for (const QString& holder : {QStringLiteral("~/.local/share"), QStringLiteral("~/.local")}) {
        path.value = holder;
        EXPECT_EQ(joined(engine.resolve(path)), "") << holder.toStdString();
    }
    path.value = QStringLiteral("~/.cache/app");
    EXPECT_EQ(joined(engine.resolve(path)), home.path(QStringLiteral(".cache/app")).toStdString());
    // An absolute path above the home holds the home and every secret in it.
    path.value = QDir::cleanPath(home.home() + QStringLiteral("/.."));
    EXPECT_EQ(joined(engine.resolve(path)), "");
}

}  // namespace

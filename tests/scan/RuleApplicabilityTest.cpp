#include "scan/DryRunReport.h"
#include "scan/RuleApplicability.h"
#include "support/TempHome.h"
#include "ScanFixtures.h"

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

TEST(RuleApplicabilityTest, VersionRegionDetectAndPathFallback)
{
    TempHome home;
    makeFixtureDir(home.path(QStringLiteral(".cache/pip")));
    const QString appPath = makeFixtureDir(home.root() + QStringLiteral("/Apps/Tool.app"));
    FakeInstalledApps apps;
    apps.pathsByIdentifier.insert(QStringLiteral("com.example.installed"), {appPath});

    const RuleAction existing = makeAction(QStringLiteral("x"), {absPath(QStringLiteral("~/.cache/pip"), 1)});
    const RuleAction missing = makeAction(QStringLiteral("y"), {absPath(QStringLiteral("~/.cache/none"), 1)});
    const RuleAction globbed = makeAction(QStringLiteral("g"), {absPath(QStringLiteral("~/.cache/*"), 1)});
    const RuleAction special = makeAction(
        QStringLiteral("s"), {specialPath(QStringLiteral("SystemTempDir"), std::nullopt, QStringLiteral("pip"))});

    struct Case {
        const char* label;
        RuleItem item;
        QString os;
        QString region;
        bool expected;
    };
    const auto item = [](QList<RuleAction> actions, auto&& tweak) {
        RuleItem it = makeItem(QStringLiteral("i"), std::move(actions));
        tweak(it);
        return it;
    };
    const auto none = [](RuleItem&) {};
    const QString us = QStringLiteral("US");
    const QList<Case> cases = {
        {"path exists", item({existing}, none), "12.0.0", us, true},
        {"no path exists", item({missing}, none), "12.0.0", us, false},
        {"second action's path counts", item({missing, existing}, none), "12.0.0", us, true},
        {"glob finds", item({globbed}, none), "12.0.0", us, true},
        {"special only never applies", item({special}, none), "12.0.0", us, false},
        {"minOS equal", item({existing}, [](RuleItem& i) { i.minOS = QStringLiteral("14.0"); }), "14.0.0", us, true},
        {"minOS newer", item({existing}, [](RuleItem& i) { i.minOS = QStringLiteral("14.0"); }), "12.0.0", us, false},
        {"maxOS older", item({existing}, [](RuleItem& i) { i.maxOS = QStringLiteral("13"); }), "14.2.1", us, false},
        {"regions global", item({existing}, [](RuleItem& i) { i.regions = QStringList{QStringLiteral("global")}; }),
         "12.0.0", QStringLiteral("CN"), true},
        {"regions empty", item({existing}, [](RuleItem& i) { i.regions = QStringList{}; }), "12.0.0", us, true},
        {"regions CN only", item({existing}, [](RuleItem& i) { i.regions = QStringList{QStringLiteral("CN")}; }),
         "12.0.0", us, false},
        {"regions CN in CN", item({existing}, [](RuleItem& i) { i.regions = QStringList{QStringLiteral("CN")}; }),
         "12.0.0", QStringLiteral("CN"), true},
        {"regions case-sensitive", item({existing}, [](RuleItem& i) { i.regions = QStringList{QStringLiteral("cn")}; }),
         "12.0.0", QStringLiteral("CN"), false},
        {"empty detect falls back", item({existing}, [](RuleItem& i) { i.detect = DetectRule{}; }), "12.0.0", us, true},
        {"empty bundleIds falls back",
         item({existing},
              [](RuleItem& i) {
                  i.detect = DetectRule{std::nullopt, QStringList{}, std::nullopt, std::nullopt};
              }),
         "12.0.0", us, true},
        {"app not installed",
         item({existing},
              [](RuleItem& i) {
                  i.detect = DetectRule{QStringLiteral("com.example.gone"), {}, {}, {}};
              }),
         "12.0.0", us, false},
        {"app installed",
         item({missing},
              [](RuleItem& i) {
                  i.detect = DetectRule{
                      QStringLiteral("com.example.gone"), QStringList{QStringLiteral("com.example.installed")}, {}, {}};
              }),
         "12.0.0", us, true},
        {"minBytes zero",
         item({missing},
              [](RuleItem& i) {
                  i.detect = DetectRule{QStringLiteral("com.example.gone"), {}, {}, 0};
              }),
         "12.0.0", us, true},
        {"appPath literal",
         item({missing},
              [&](RuleItem& i) {
                  i.detect = DetectRule{{}, {}, appPath, {}};
              }),
         "12.0.0", us, true},
        {"appPath with tilde not expanded",
         item({missing},
              [](RuleItem& i) {
                  i.detect = DetectRule{{}, {}, QStringLiteral("~/.cache/pip"), {}};
              }),
         "12.0.0", us, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isApplicable(c.item, c.os, c.region, apps), c.expected) << c.label;

    // A residue action at its literal folders applies where Flatpak data folders exist: it looks there too.
    RuleAction residue = makeAction(QStringLiteral("r"), {absPath(QStringLiteral("~/Library/Caches"), 1)});
    residue.type = ActionType::uninstallresidue;
    EXPECT_FALSE(isApplicable(makeItem(QStringLiteral("r"), {residue}), "12.0.0", us, apps));
    makeFixtureDir(home.path(QStringLiteral(".var/app")));
    EXPECT_TRUE(isApplicable(makeItem(QStringLiteral("r"), {residue}), "12.0.0", us, apps));
    EXPECT_FALSE(isApplicable(makeItem(QStringLiteral("m"), {missing}), "12.0.0", us, apps));
}

TEST(RuleApplicabilityTest, VersionTextAlwaysHasThreeNumbers)
{
    FakePlatformInfo platform;
    const std::pair<const char*, const char*> cases[] = {
        {"12", "12.0.0"}, {"6.1", "6.1.0"}, {"6.1.0", "6.1.0"}, {"14.2.1.5", "14.2.1"}, {"", "0.0.0"}};
    for (const auto& [raw, expected] : cases) {
        platform.os = QString::fromLatin1(raw);
        EXPECT_EQ(osVersionString(platform), QString::fromLatin1(expected)) << raw;
    }
}

TEST(DryRunPlanTest, ApplicableItemsAndActionsInOrder)
{
    TempHome home;
    makeFixtureDir(home.path(QStringLiteral(".cache/pip")));
    RuleAction keep = makeAction(QStringLiteral("keep"), {absPath(QStringLiteral("~/.cache/pip"), 1)});
    RuleAction tooNew = keep;
    tooNew.id = QStringLiteral("tooNew");
    tooNew.minOS = QStringLiteral("15.0");
    RuleAction tooOld = keep;
    tooOld.id = QStringLiteral("tooOld");
    tooOld.maxOS = QStringLiteral("10");
    RuleAction fits = keep;
    fits.id = QStringLiteral("fits");
    fits.minOS = QStringLiteral("12");
    fits.maxOS = QStringLiteral("12.0.0");

    CleanupRuleSet rules = CleanupRuleSet::empty();
    RuleCategory first;
    first.id = QStringLiteral("b");
    first.items = {makeItem(QStringLiteral("b.one"), {keep, tooNew, tooOld, fits})};
    RuleCategory second;
    second.id = QStringLiteral("a");
    RuleItem cnOnly = makeItem(QStringLiteral("a.cn"), {keep});
    cnOnly.regions = QStringList{QStringLiteral("CN")};
    second.items = {cnOnly, makeItem(QStringLiteral("a.two"), {keep})};
    rules.categories = {first, second};

    const FakeInstalledApps apps;
    const ScanEngine::Plan plan = DryRunReport::plan(rules, QStringLiteral("12.0.0"), QStringLiteral("US"), apps);
    QStringList planned;
    for (const auto& [item, action] : plan)
        planned.append(item.id + u':' + action.id);
    EXPECT_EQ(planned,
              (QStringList{QStringLiteral("b.one:keep"), QStringLiteral("b.one:fits"), QStringLiteral("a.two:keep")}));
}

}  // namespace

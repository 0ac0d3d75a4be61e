/*
 * Drives the two permission guides through real timers and events, checking how they poll, react
 * to input, dismiss themselves and show their texts. Most tests build a Sheet, which wires one
 * guide to fakes and counts its checks and dismissals, and loop over both guides with the same
 * expectations. A grant only changes what the fakes answer; the guide finds out at its next poll,
 * so tests wait with qWaitFor, which keeps the event loop running. The dismiss callback merely
 * counts, so a guide stays usable after it has asked to be closed.
 */
#include "GuideUiFixture.h"

#include "cleanup/ui/FDAGuideView.h"
#include "cleanup/ui/HelperGuideView.h"
#include "core/ui/ButtonStyles.h"
#include "support/SlowHelperService.h"

#include <QFile>
#include <QLabel>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace tarnwick;
using namespace tarnwick::test;
using namespace std::chrono_literals;

namespace {

// A check every 40 ms, and 150 ms between the granted page and the dismissal: short enough for a
// quick test, long enough to see the granted page first.
constexpr PermissionGuide::Timing kFast{40ms, 150ms};

// One of the two guides with everything it asks counted.
struct Sheet {
    // Declared before the guide and so destroyed after it: the guide's options hold plain pointers
    // to the fixture's language store and launcher.
    GuideUiFixture fixture;
    int dismissed = 0;
    int probes = 0;
    bool access = false;
    std::unique_ptr<PermissionGuide> guide;
    bool helper;

    // The callbacks capture this, so a Sheet must stay where it was built.
    Sheet(bool helperGuide, const QString& language = QStringLiteral("en"),
          const QString& tables = QStringLiteral(":/i18n"))
        : fixture(language, tables), helper(helperGuide)
    {
        const auto onDismiss = [this] { ++dismissed; };
        if (helper) {
            HelperGuideView::Options o;
            o.services = fixture.services;
            o.languages = fixture.languages.get();
            o.timing = kFast;
            guide = std::make_unique<HelperGuideView>(onDismiss, o);
        } else {
            FDAGuideView::Options o;
            o.probe = [this] {
                ++probes;
                return access;
            };
            o.launcher = &fixture.launcher;
            o.languages = fixture.languages.get();
            o.timing = kFast;
            guide = std::make_unique<FDAGuideView>(onDismiss, o);
        }
    }
    const char* name() const { return helper ? "helper guide" : "fda guide"; }
    QString prefix() const { return helper ? "helper.guide." : "fda."; }
    // Sets both sources, so a test needn't know which guide it has. Nothing is signalled to the
    // guide.
    void grant()
    {
        access = true;
        fixture.services->current = HelperServiceStatus::enabled;
    }
    int checks() const { return helper ? fixture.services->statusCalls.load() : probes; }
    // A missing label gives a text naming the key, so the comparison fails readably instead of
    // dereferencing null.
    QString text(const QString& key) const
    {
        auto* label = guide->findChild<QLabel*>(key);
        return label ? label->text() : QStringLiteral("(no label %1)").arg(key);
    }
    // Buttons are found by object name, prefix plus word: "fda.later" or "helper.guide.later". The
    // result is null if there is none, and callers use it unchecked.
    StyledButton* button(const char* which) const { return guide->findChild<StyledButton*>(prefix() + which); }
    QString page() const { return guide->findChild<QStackedWidget*>()->currentWidget()->objectName(); }
};

}  // namespace

TEST(PermissionGuides, grantedAtTheFirstTickThenDismissedAfterTheDelay)
{
    for (bool helper : {false, true}) {
        Sheet s(helper);
        s.grant();
        s.guide->show();
        // The event loop has not run since show(), and the permission is already granted, so the
        // single check expected below must be the first tick's.
        EXPECT_EQ(s.checks(), 0) << s.name() << ": the first check waits one interval";
        EXPECT_EQ(s.page(), QStringLiteral("guidePage")) << s.name();
        EXPECT_EQ(s.guide->width(), 440) << s.name();
        EXPECT_TRUE(s.guide->pulse()) << s.name() << ": the waiting dot pulses once shown";
        ASSERT_TRUE(QTest::qWaitFor([&] { return s.guide->granted(); }, 3000)) << s.name();
        EXPECT_EQ(s.checks(), 1) << s.name();
        EXPECT_EQ(s.page(), QStringLiteral("grantedPage")) << s.name();
        EXPECT_EQ(s.guide->width(), 440) << s.name();
        EXPECT_EQ(s.dismissed, 0) << s.name() << ": the success state shows first";
        ASSERT_TRUE(QTest::qWaitFor([&] { return s.dismissed > 0; }, 3000)) << s.name();
        // Four more intervals, 160 ms, in which a poll still running or a second dismissal would
        // show up in the counts.
        QTest::qWait(int(kFast.pollInterval.count()) * 4);
        EXPECT_EQ(s.dismissed, 1) << s.name();
        EXPECT_EQ(s.checks(), 1) << s.name() << ": nothing is checked after success";
        EXPECT_EQ(s.page(), QStringLiteral("grantedPage")) << s.name();
    }
}

// Uses its own slow manager in place of the fixture's fake, so a status read outlasts many 40 ms
// ticks. The limit of 20 s leaves room for those reads.
TEST(PermissionGuides, helperPollWithASlowServiceManagerNeverFreezesTheWindow)
{
    test::SlowHelperService slow;
    GuideUiFixture fixture(QStringLiteral("en"));
    int dismissed = 0;
    HelperGuideView::Options o;
    o.services = slow.manager;
    o.languages = fixture.languages.get();
    o.timing = kFast;  // dozens of ticks fall while one read is out
    HelperGuideView guide([&] { ++dismissed; }, o);
    guide.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return guide.isVisible(); }, 3000));
    slow.setEnabled(true);
    EXPECT_FALSE(guide.granted());
    ASSERT_TRUE(QTest::qWaitFor([&] { return dismissed > 0; }, 20000));
    EXPECT_TRUE(guide.granted());
    EXPECT_EQ(guide.findChild<QStackedWidget*>()->currentWidget()->objectName(), QStringLiteral("grantedPage"));
    EXPECT_TRUE(slow.everyRunWasReleasedByTheWindow());
}

// Both ways out only call the dismiss callback. As that leaves the sheet open here, Escape can
// follow the click and raise the count to 2.
TEST(PermissionGuides, laterClosesAtOnceWithoutACheck)
{
    for (bool helper : {false, true}) {
        Sheet s(helper);
        s.guide->show();
        QTest::mouseClick(s.button("later"), Qt::LeftButton);
        EXPECT_EQ(s.dismissed, 1) << s.name();
        EXPECT_EQ(s.checks(), 0) << s.name();
        QTest::keyClick(s.guide.get(), Qt::Key_Escape);
        EXPECT_EQ(s.dismissed, 2) << s.name() << ": Escape asks the same";
    }
}

// For the helper guide the click and Return each ask for the approval settings, hence two calls.
// The access guide's button is hidden, so only Return is tried there.
TEST(PermissionGuides, openByButtonAndReturnKeepsTheSheetAndThePoll)
{
    for (bool helper : {false, true}) {
        Sheet s(helper);
        s.guide->show();
        // Linux has no settings page for the home folder's access: the access guide shows no button for one.
        EXPECT_EQ(s.button("open")->isVisible(), helper) << s.name();
        if (helper)
            QTest::mouseClick(s.button("open"), Qt::LeftButton);
        QTest::keyClick(s.guide.get(), Qt::Key_Return);
        // Three checks show that the poll went on after the button and the key, not just that one
        // tick was already due.
        ASSERT_TRUE(QTest::qWaitFor([&] { return s.checks() >= 3; }, 3000)) << s.name();
        EXPECT_EQ(s.dismissed, 0) << s.name();
        EXPECT_FALSE(s.guide->granted()) << s.name();
        EXPECT_TRUE(s.guide->isVisible()) << s.name();
        if (helper)
            EXPECT_EQ(s.fixture.services->calls, (QStringList{"openApprovalSettings", "openApprovalSettings"}));
        else
            EXPECT_TRUE(s.fixture.launcher.opened().isEmpty()) << "Return opens nothing either";
        // Approved meanwhile: the poll still notices.
        s.grant();
        EXPECT_TRUE(QTest::qWaitFor([&] { return s.dismissed == 1; }, 3000)) << s.name();
    }
}

// Only enabled may end the poll. Each other status is set before the guide is shown and must be
// read at least three times with the guide page still up.
TEST(PermissionGuides, helperGuideKeepsPollingForEveryOtherStatus)
{
    for (HelperServiceStatus status :
         {HelperServiceStatus::notRegistered, HelperServiceStatus::requiresApproval, HelperServiceStatus::notFound}) {
        Sheet s(true);
        s.fixture.services->current = status;
        s.guide->show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return s.checks() >= 3; }, 3000)) << int(status);
        EXPECT_FALSE(s.guide->granted()) << int(status);
        EXPECT_EQ(s.page(), QStringLiteral("guidePage")) << int(status);
        EXPECT_EQ(s.dismissed, 0) << int(status);
    }
}

TEST(PermissionGuides, textsComeFromTheChosenLanguageOnlyAndFollowItsChanges)
{
    // Tables of the test's own: English has every text, Chinese lacks the titles.
    QTemporaryDir tables;
    // Returns nothing, as ASSERT_TRUE needs in the function that holds it.
    const auto writeTable = [&](const char* name, const QByteArray& json) {
        QFile file(tables.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(json);
    };
    // Neither table has an "open" text, so that button must show its key.
    writeTable("en.json", R"({"fda.title": "FDA title", "helper.guide.title": "Helper title",
                              "fda.desc": "FDA desc", "helper.guide.desc": "Helper desc"})");
    writeTable("zh-Hans.json", R"({"fda.desc": "主文件夹访问说明", "helper.guide.desc": "助手说明"})");
    for (bool helper : {false, true}) {
        Sheet s(helper, QStringLiteral("zh-Hans"), tables.path());
        // A text missing from the chosen language shows its key, even though the English table has
        // one.
        EXPECT_EQ(s.text(s.prefix() + "title"), s.prefix() + "title") << s.name();
        EXPECT_EQ(s.text(s.prefix() + "desc"),
                  helper ? QStringLiteral("助手说明") : QStringLiteral("主文件夹访问说明"));
        EXPECT_EQ(s.button("open")->text(), s.prefix() + "open") << s.name();

        s.fixture.languages->setSelectedLanguage(QStringLiteral("en"));
        // Waits for the title to stop being the key, as the labels may be redrawn only once events
        // are handled.
        ASSERT_TRUE(QTest::qWaitFor([&] { return s.text(s.prefix() + "title") != s.prefix() + "title"; }, 2000));
        EXPECT_EQ(s.text(s.prefix() + "title"), helper ? QStringLiteral("Helper title") : QStringLiteral("FDA title"));
    }
}

// Compares whole sentences, so a placeholder left as "%1" or a wrong name would fail. The same
// sheet then switches to Chinese without being rebuilt.
TEST(PermissionGuides, shippedTextsFillTheirPlaceholdersAndRedrawOnALanguageChange)
{
    Sheet s(true, QStringLiteral("en"));
    const QString app = s.fixture.languages->appDisplayName();
    EXPECT_EQ(
        s.text("helper.guide.step1"),
        QStringLiteral("Click \"Approve Helper\" below: %1 asks the system to switch its helper service on.").arg(app));
    EXPECT_EQ(s.text("helper.settingsNameHint"),
              QStringLiteral("Listed as \"Tarnwick\" (the unit pendrake-helper.socket)."));
    EXPECT_EQ(s.guide->findChild<SampleSwitchRow*>("sampleRow")->name(), QStringLiteral("Tarnwick"));
    s.fixture.languages->setSelectedLanguage(QStringLiteral("zh-Hans"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.text("helper.guide.title") == QStringLiteral("批准清理助手"); }, 2000));
    EXPECT_EQ(s.text("helper.settingsNameHint"), QStringLiteral("显示为“Tarnwick”（单元 pendrake-helper.socket）。"));
    EXPECT_EQ(s.button("open")->text(), QStringLiteral("批准助手"));

    // Every key of both guides has a text in both shipped languages.
    for (const char* language : {"en", "zh-Hans"}) {
        for (bool helper : {false, true}) {
            // A new sheet for each language checks the texts set at construction, not those
            // redrawn after a change.
            Sheet shipped(helper, QString::fromLatin1(language));
            // Labels carry their text key as object name, so a text equal to the name means the
            // key was not found. The extra "helper." test takes in keys outside the
            // "helper.guide." prefix, such as "helper.settingsNameHint"; labels with other names
            // are skipped.
            for (QLabel* label : shipped.guide->findChildren<QLabel*>())
                if (label->objectName().startsWith(shipped.prefix()) || label->objectName().startsWith("helper.")) {
                    EXPECT_NE(label->text(), label->objectName()) << language;
                }
            for (const char* b : {"later", "open"})
                EXPECT_NE(shipped.button(b)->text(), shipped.button(b)->objectName()) << language;
        }
    }
}

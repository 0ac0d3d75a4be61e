/*
 * Drives the settings window through its widgets and checks what the stores behind it then hold. A
 * test usually makes a SettingsWorld over a temporary home, builds a SettingsView from its
 * services, finds controls by object name, acts on them and compares both the widgets and the
 * stored defaults. Rule checks and language changes finish in the event loop, so those tests wait
 * with waitUntil before they look. A language change also rebuilds the tabs, and widgets found
 * before it have to be looked up again. The theme is shared by the whole process, so the tests
 * that switch it put the light one back.
 */
#include "SettingsFixture.h"
#include "app/AppAppearance.h"
#include "app/AppContext.h"
#include "app/GeneralTab.h"
#include "app/LaunchAtLogin.h"
#include "app/PrivacyTab.h"
#include "app/SettingsView.h"
#include "app/UpdateController.h"
#include "app/UpdatesTab.h"
#include "app/WindowManager.h"
#include "core/ui/ButtonStyles.h"
#include "core/ui/Theme.h"
#include "platform/system/SecretStore.h"
#include "promotions/Telemetry.h"
#include "rules/RuleSetJson.h"
#include "support/CheckIndicator.h"
#include "support/GuiFixture.h"
#include "support/LoopbackHttpsServer.h"
#include "support/TestKeys.h"

#include "core/Integrity.h"
#include "platform/data/Crypto.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTcpServer>
#include <QListView>
#include "app/LogsTab.h"
#include <QTest>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <unistd.h>

namespace tarnwick {
namespace {

using test::child;
using test::waitUntil;

QStringList tabLabels(const SettingsView& view)
{
    QStringList labels;
    for (int i = 0; i < view.tabs()->count(); ++i)
        labels << view.tabs()->tabText(i);
    return labels;
}

// Joins the values of the buttons drawn in the brand style. None gives an empty text and two would
// give "light,dark", so comparing with a single name also proves that the other buttons are not
// prominent.
QString prominentAppearance(QWidget& root)
{
    QStringList prominent;
    for (const char* value : {"system", "light", "dark"}) {
        auto* button = root.findChild<StyledButton*>(QStringLiteral("settings.appearance.") + value);
        if (button && button->kind() == StyledButton::Kind::brand)
            prominent << QString::fromLatin1(value);
    }
    return prominent.join(u',');
}

TEST(SettingsView, FiveTabsInOrderAndTheWindowTakesTheSelectedTabsHeight)
{
    test::SettingsWorld w;
    // Gives the Logs tab enough content to be taller than the Updates tab, which the height
    // comparison below relies on.
    for (int i = 0; i < 30; ++i)
        w.log->append("scan", QStringLiteral("line %1").arg(i));
    SettingsView view(w.services());
    view.show();
    EXPECT_EQ(tabLabels(view), (QStringList{"General", "Updates", "Privacy", "Logs", "About"}));
    EXPECT_EQ(view.tabs()->currentIndex(), 0);
    EXPECT_EQ(SettingsView::title(*w.languages), "Settings");
    for (int i = 0; i < view.tabs()->count(); ++i) {
        EXPECT_FALSE(view.tabs()->tabIcon(i).isNull()) << i;
        EXPECT_EQ(view.tabs()->widget(i)->width(), SettingsForm::formWidth) << i;
    }
    // Selects a tab, lets the resize happen and checks that the window is exactly as tall as the
    // page's size hint plus the tab bar's.
    const auto heightOf = [&](int tab) {
        view.tabs()->setCurrentIndex(tab);
        QTest::qWait(10);
        EXPECT_EQ(view.height(),
                  view.tabs()->currentWidget()->sizeHint().height() + view.tabs()->tabBar()->sizeHint().height())
            << tab;
        return view.height();
    };
    const int general = heightOf(0);
    const int updates = heightOf(1);
    const int logs = heightOf(3);
    EXPECT_LT(updates, general);
    EXPECT_GT(logs, updates);
    // Back from the tall Logs tab, the window has to shrink to the same height as before; one that
    // only grew would pass the checks above but not this one.
    EXPECT_EQ(heightOf(1), updates);
}

// The mean colour of an icon's drawn pixels.
QColor inkOf(const QIcon& icon)
{
    // ARGB32 holds colours that are not premultiplied by alpha, so the weighting below applies
    // alpha once.
    const QImage image = icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
    double r = 0, g = 0, b = 0, weight = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = QColor::fromRgba(image.pixel(x, y));
            // Weighted by alpha, so smooth edges count by how much they cover and empty pixels not
            // at all. Red 0.2 at alpha 1 and red 0.8 at alpha 0.5 give (0.2 + 0.4) / 1.5 = 0.4.
            r += c.redF() * c.alphaF();
            g += c.greenF() * c.alphaF();
            b += c.blueF() * c.alphaF();
            weight += c.alphaF();
        }
    // An icon with nothing drawn gives an invalid colour instead of a division by zero, and the
    // caller tests for it.
    return weight > 0 ? QColor::fromRgbF(float(r / weight), float(g / weight), float(b / weight)) : QColor();
}

// Runs `check` on a settings window open since the light appearance and on one made anew, after each switch: to
// dark, back to light and to dark again.
void acrossSwitches(test::SettingsWorld& w,
                    const std::function<void(SettingsView&, ColorScheme, const std::string& which)>& check)
{
    Theme::apply(ColorScheme::light);
    // Runs also when a check ends early, so later tests in this process start from the light
    // theme.
    const auto restore = qScopeGuard([] { Theme::apply(ColorScheme::light); });
    SettingsView open(w.services());
    open.show();
    // The second change to dark is one the open window reaches after it has already been dark and
    // light, so colours kept from an earlier switch would show.
    for (const ColorScheme scheme : {ColorScheme::dark, ColorScheme::light, ColorScheme::dark}) {
        Theme::apply(scheme);
        // Lets the open window handle the events of the palette change before it is measured.
        QCoreApplication::processEvents();
        SettingsView fresh(w.services());
        fresh.show();
        for (SettingsView* view : {&open, &fresh})
            check(*view, scheme,
                  std::string(view == &open ? "open" : "fresh") + " in " +
                      (scheme == ColorScheme::dark ? "dark" : "light"));
    }
}

// The tab symbols take the text colour in either appearance, also in a window open across the switch:
// the theme's own icons are black, dark on dark in the dark appearance.
TEST(SettingsView, TabSymbolsTakeTheTextColourInEitherAppearance)
{
    test::SettingsWorld w;
    acrossSwitches(w, [](SettingsView& view, ColorScheme, const std::string& which) {
        const QColor text = Theme::primary(view.palette());
        for (int i = 0; i < view.tabs()->count(); ++i) {
            const QColor ink = inkOf(view.tabs()->tabIcon(i));
            // A fatal assertion leaves just this lambda, so the other window and the remaining
            // switches are still checked.
            ASSERT_TRUE(ink.isValid()) << i;
            // Compares lightness alone: black symbols of lightness 0 beside text of lightness 0.9
            // would differ by 0.9, far over the 0.15 allowed for smoothing.
            EXPECT_LT(std::abs(ink.lightnessF() - text.lightnessF()), 0.15) << which << " tab " << i;
        }
    });
}

// The frames of the General tab's unticked switches stand out from their section in both appearances: Fusion
// drew them from the section's translucent tint darkened, and a pale grey in the light appearance.
TEST(GeneralTab, UntickedSwitchesShowTheirFrameInBothAppearances)
{
    test::SettingsWorld w;
    acrossSwitches(w, [](SettingsView& view, ColorScheme, const std::string& which) {
        for (const char* name : {"settings.launchAtLogin", "settings.dailyReading"}) {
            auto* box = child<QCheckBox>(view, name);
            ASSERT_NE(box, nullptr) << name;
            ASSERT_FALSE(box->isChecked()) << name;
            // WCAG's 3:1 for the parts of a control.
            EXPECT_GE(test::indicatorFrameContrast(*box, view), 3.0) << which << " " << name;
        }
    });
}

// With empty defaults the tab shows its default values without storing them. The cleanup priority
// switch is on although its key is absent, and the key appears with the first change by hand.
TEST(GeneralTab, NothingStored)
{
    test::SettingsWorld w("en-US");
    SettingsView view(w.services());
    auto* picker = child<QComboBox>(view, "settings.language");
    ASSERT_NE(picker, nullptr);
    // "system" comes first and 20 languages follow, so index 20 is the last entry.
    ASSERT_EQ(picker->count(), 21);
    EXPECT_EQ(picker->currentData().toString(), "system");
    EXPECT_EQ(picker->currentText(), "System Default");
    EXPECT_EQ(picker->itemText(2), QString::fromUtf8("简体中文"));
    EXPECT_EQ(picker->itemData(20).toString(), "nl");
    EXPECT_FALSE(child<QCheckBox>(view, "settings.launchAtLogin")->isChecked());
    EXPECT_TRUE(child<QCheckBox>(view, "settings.cleanupPriority")->isChecked());
    EXPECT_FALSE(child<QCheckBox>(view, "settings.dailyReading")->isChecked());
    EXPECT_EQ(prominentAppearance(view), "system");
    // The tab's object name ends in whether it is laid out right to left: "generalTab-true" is
    // what the Arabic test below expects.
    EXPECT_NE(child<QWidget>(view, "generalTab-false"), nullptr);
    EXPECT_TRUE(w.context->history().dailyDiskSnapshots().isEmpty());
    EXPECT_FALSE(w.defaults.contains(CleanupStore::cleanupPriorityKey));

    child<QCheckBox>(view, "settings.cleanupPriority")->setChecked(false);
    EXPECT_FALSE(w.context->cleanup().state().cleanupPriorityEnabled);
    EXPECT_TRUE(w.defaults.contains(CleanupStore::cleanupPriorityKey));
    EXPECT_FALSE(w.defaults.boolValue(CleanupStore::cleanupPriorityKey));
}

// A stored value that is not exactly one of the picker's entries selects "system". "ar-SA" falls
// under this although the picker has "ar".
TEST(GeneralTab, StoredLanguageValuesOutsideThePickerActAsSystem)
{
    const struct {
        QString stored;
        QString selected;
        QString generalLabel;
    } cases[] = {
        {"../../etc/passwd", "system", "General"},
        {QString(10000, u'x'), "system", "General"},
        {"ar-SA", "system", "General"},
        {"de", "de", "General"},  // no table of its own: the main table
        {"zh-Hans", "zh-Hans", QString::fromUtf8("通用")},
    };
    for (const auto& c : cases) {
        // Shortened because one of the values is 10000 characters long and would flood the failure
        // message.
        SCOPED_TRACE(c.stored.left(20).toStdString());
        test::SettingsWorld w;
        w.defaults.set(LanguageStore::appLanguageKey, c.stored);
        // The world's language store was made before the value was stored, so a new one has to
        // read it. The view comes after that because it takes the store's pointer from services().
        w.reopenLanguages();
        SettingsView view(w.services());
        EXPECT_EQ(child<QComboBox>(view, "settings.language")->currentData().toString(), c.selected);
        EXPECT_EQ(view.tabs()->tabText(0), c.generalLabel);
    }
}

TEST(GeneralTab, ArabicTurnsTheWindowRightToLeftAndSystemRemovesThePreference)
{
    QTemporaryDir tables;
    test::SettingsWorld w(QStringLiteral("en"), {}, test::GuiFixture::tablesWithArabic(tables.path()));
    SettingsView view(w.services());
    // Starts away from the first tab, so the index 0 expected after the change shows that the tabs
    // were made anew.
    view.tabs()->setCurrentIndex(2);
    auto* picker = child<QComboBox>(view, "settings.language");
    // Qt sends activated for a choice made by the user and not for setCurrentIndex, so the test
    // sends it itself.
    emit picker->activated(picker->findData("ar"));
    ASSERT_TRUE(waitUntil([&] { return view.layoutDirection() == Qt::RightToLeft; }));
    QTest::qWait(20);
    EXPECT_EQ(w.defaults.stringArray(LanguageStore::appleLanguagesKey), QStringList{"ar"});
    EXPECT_EQ(view.tabs()->currentIndex(), 0);
    EXPECT_EQ(tabLabels(view), (QStringList{"General", "Updates", "Privacy", "Logs", "About"}));
    EXPECT_NE(child<QWidget>(view, "generalTab-true"), nullptr);

    // The change replaced the tab together with its combo box, and the old pointer must not be
    // used any more.
    picker = child<QComboBox>(view, "settings.language");
    EXPECT_EQ(picker->currentData().toString(), "ar");
    emit picker->activated(picker->findData("system"));
    ASSERT_TRUE(waitUntil([&] { return view.layoutDirection() == Qt::LeftToRight; }));
    // Choosing "system" removes the key rather than storing an empty list.
    EXPECT_FALSE(w.defaults.contains(LanguageStore::appleLanguagesKey));
    QTest::qWait(20);
    EXPECT_NE(child<QWidget>(view, "generalTab-false"), nullptr);
}

// Without an Arabic table the English texts show, and they stay left-to-right.
TEST(GeneralTab, ArabicWithoutItsTableStaysLeftToRight)
{
    test::SettingsWorld w;
    SettingsView view(w.services());
    auto* picker = child<QComboBox>(view, "settings.language");
    // "generalTab-false" is there before the change as well as after it, so the wait also needs
    // the token to have moved on; otherwise it would end at once.
    const int token = w.languages->token();
    emit picker->activated(picker->findData("ar"));
    ASSERT_TRUE(waitUntil([&] { return w.languages->token() > token && child<QWidget>(view, "generalTab-false"); }));
    QTest::qWait(20);
    EXPECT_EQ(w.languages->effectiveLanguage(), "ar");
    EXPECT_EQ(view.layoutDirection(), Qt::LeftToRight);
    EXPECT_EQ(tabLabels(view), (QStringList{"General", "Updates", "Privacy", "Logs", "About"}));
}

// Switching on, off and on again the same day leaves one snapshot. A second world, where the
// switch is already stored as on, shows that building the view records none.
TEST(GeneralTab, DailyReadingIsTakenOnceADayAndNeverByOpeningTheTab)
{
    test::SettingsWorld w;
    w.disk = HistoryDiskReading{1000, 2000, 5000};
    {
        SettingsView view(w.services());
        auto* daily = child<QCheckBox>(view, "settings.dailyReading");
        daily->setChecked(true);
        daily->setChecked(false);
        EXPECT_FALSE(w.defaults.boolValue(HistoryStore::dailyDiskSnapshotEnabledKey));
        daily->setChecked(true);
        EXPECT_TRUE(w.defaults.boolValue(HistoryStore::dailyDiskSnapshotEnabledKey));
        EXPECT_EQ(w.context->history().dailyDiskSnapshots().size(), 1);
    }
    test::SettingsWorld fresh;
    // The same reading is available here too, so the empty list at the end is not for want of disk
    // figures.
    fresh.disk = w.disk;
    fresh.defaults.set(HistoryStore::dailyDiskSnapshotEnabledKey, true);
    SettingsView view(fresh.services());
    EXPECT_TRUE(child<QCheckBox>(view, "settings.dailyReading")->isChecked());
    EXPECT_TRUE(fresh.context->history().dailyDiskSnapshots().isEmpty());
}

// The stored text is matched exactly: "Dark" with a capital and an empty text leave no button
// prominent, while an absent key counts as "system". The light case presses the button that is
// already prominent, and the value has to hold there too.
TEST(GeneralTab, TheExactStoredAppearanceIsProminentAndEveryPressWrites)
{
    const struct {
        std::optional<QString> stored;
        QString prominent;
    } cases[] = {{std::nullopt, "system"}, {"system", "system"}, {"light", "light"},
                 {"dark", "dark"},         {"Dark", ""},         {"", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<none>").toStdString());
        test::SettingsWorld w;
        if (c.stored)
            w.defaults.set(AppAppearance::kKey, *c.stored);
        SettingsView view(w.services());
        EXPECT_EQ(prominentAppearance(view), c.prominent);
        child<StyledButton>(view, "settings.appearance.light")->click();
        EXPECT_EQ(w.defaults.string(AppAppearance::kKey), "light");
        EXPECT_EQ(prominentAppearance(view), "light");
    }
}

TEST(GeneralTab, LaunchAtLoginShowsTheRealStatusAfterAFailure)
{
    // In the blocked round a plain file takes the place of the autostart folder, so the entry
    // cannot be written and the switch has to fall back to off.
    for (const bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "autostart is a file" : "autostart is free");
        test::SettingsWorld w;
        if (blocked) {
            QFile file(w.home.root() + "/autostart");
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        SettingsView view(w.services());
        auto* box = child<QCheckBox>(view, "settings.launchAtLogin");
        box->setChecked(true);
        const bool enabled = w.login->status() == LaunchAtLogin::Status::enabled;
        EXPECT_EQ(enabled, !blocked);
        EXPECT_EQ(box->isChecked(), enabled);
        // A second view over the same service has to show the same status, so the result does not
        // live in the first check box alone.
        SettingsView again(w.services());
        EXPECT_EQ(child<QCheckBox>(again, "settings.launchAtLogin")->isChecked(), enabled);
    }
}

TEST(UpdatesTab, VersionTexts)
{
    // A missing version or build is shown as a question mark, each on its own.
    EXPECT_EQ(UpdatesTab::versionText("2.1.0", "143"), "2.1.0 (143)");
    EXPECT_EQ(UpdatesTab::versionText("2.1.0", ""), "2.1.0 (?)");
    EXPECT_EQ(UpdatesTab::versionText("", ""), "? (?)");
    test::SettingsWorld w;
    SettingsView view(w.services());
    EXPECT_EQ(child<QLabel>(view, "settings.version")->text(), "2.1.0 (143)");
    // Plain text keeps a version that looks like markup from being rendered as such.
    EXPECT_EQ(child<QLabel>(view, "settings.version")->textFormat(), Qt::PlainText);
}

TEST(UpdatesTab, TheAutomaticSwitchIsReadBackFromTheController)
{
    test::SettingsWorld w;
    {
        SettingsView view(w.services());
        auto* box = child<QCheckBox>(view, "settings.autoCheck");
        EXPECT_EQ(box->isChecked(), w.updates->automaticallyChecksForUpdates());
        box->setChecked(false);
        EXPECT_FALSE(w.updates->automaticallyChecksForUpdates());
    }
    // A new view over the same controller: the box is unticked because the controller says so, not
    // because the old widget remembered it.
    SettingsView view(w.services());
    EXPECT_FALSE(child<QCheckBox>(view, "settings.autoCheck")->isChecked());
}

// One server runs for the whole suite, while googletest makes a new fixture object, and so new
// keys, for each test. world() trusts the same keys that publish() signs with, so both have to be
// called on the same fixture.
class UpdatesTabRules : public ::testing::Test {
public:
    static inline test::LoopbackHttpsServer* server = nullptr;
    static void SetUpTestSuite() { server = new test::LoopbackHttpsServer(); }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    // A fatal failure here keeps the test's body from running, so no test works with a server that
    // did not start.
    void SetUp() override { ASSERT_TRUE(server->isRunning()) << server->startError().toStdString(); }

    std::unique_ptr<test::SettingsWorld> world()
    {
        return std::make_unique<test::SettingsWorld>("en", [this](AppContext::Configuration& c) {
            c.rules.webHost = server->baseURL();
            c.rules.sslConfiguration = server->clientConfiguration();
            c.rules.store.publicKeyBase64 = keys.publicKeyBase64();
            c.rules.appVersion = "1.0.0";
            // Below the 1.1 the tests publish, so a published set counts as new.
            c.rules.activeVersion = "1.0";
        });
    }

    void publish(const QString& version) { test::publishRules(*server, keys, version); }

    test::TestKeys keys;
};

// Presses the check button twice while a check runs and then compares the status line, its colour,
// the version shown and whether the cleanup store reloaded. A failed check reloads the store as
// well; a clean in progress prevents the reload even though the new rules are taken.
TEST_F(UpdatesTabRules, StatusLineFollowsTheCheckAndTheStoreReloadsUnlessCleaning)
{
    const struct {
        const char* name;
        bool offerNew;
        bool cleaning;
        QString status;
        QString rulesVersion;
        bool reloaded;
    } cases[] = {
        {"new rule set", true, false, "Rules updated: 1.1", "1.1", true},
        {"not found", false, false, "", "1.0", true},
        {"new rule set during a clean", true, true, "Rules updated: 1.1", "1.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // What the server answers outlasts a case, so each one sets it again: the third has to
        // publish over the second's 404.
        if (c.offerNew)
            publish("1.1");
        else
            server->serveStatus("/cleanup/rules/manifest.json", 404);
        auto w = world();
        CleanupStore& store = w->context->cleanup();
        if (c.cleaning)
            w->cleanupState.update([](CleanupState& next) { next.phase = CleanupStore::Phase::cleaning; });
        SettingsView view(w->services());
        auto* status = child<QLabel>(view, "settings.rulesStatus");
        EXPECT_TRUE(status->isHidden());
        EXPECT_EQ(child<QLabel>(view, "settings.rulesVersion")->text(), "1.0");
        // The store moves this number on when it reloads, so comparing it before and after the
        // check tells whether it did.
        const quint64 generation = store.scanGeneration();
        auto* press = child<QPushButton>(view, "settings.checkRules");
        press->click();
        press->click();  // joins the running check
        EXPECT_EQ(w->context->ruleUpdater().state().kind, RuleUpdater::State::Kind::checking);
        EXPECT_TRUE(status->isHidden());
        ASSERT_TRUE(
            waitUntil([&] { return w->context->ruleUpdater().state().kind != RuleUpdater::State::Kind::checking; }));
        QTest::qWait(20);
        // The failed case has no text in the table; its wording comes from the language bundle.
        const QString expected = c.offerNew ? c.status : w->languages->bundle().text("update.rules.checkFailed");
        EXPECT_EQ(status->text(), expected);
        // The view is not shown in this test, so its labels are not visible in Qt's sense;
        // isHidden tells whether the label itself was hidden.
        EXPECT_EQ(status->isVisible() || !status->isHidden(), true);
        // Tested by the order of the channels rather than by exact values: green leads after an
        // update, and red before green before blue, an orange, stands for a failure.
        const QColor color = status->palette().color(QPalette::WindowText);
        if (c.offerNew)
            EXPECT_TRUE(color.green() > color.red() && color.green() > color.blue()) << color.name().toStdString();
        else
            EXPECT_TRUE(color.red() > color.green() && color.green() > color.blue()) << color.name().toStdString();
        EXPECT_EQ(child<QLabel>(view, "settings.rulesVersion")->text(), c.rulesVersion);
        EXPECT_EQ(store.scanGeneration() != generation, c.reloaded);
        EXPECT_EQ(store.state().phase == CleanupStore::Phase::cleaning, c.cleaning);
    }
}

// A check that failed while English was shown is said in Chinese once Chinese is chosen: the failure keeps what
// happened, the window says it in the language of the moment.
TEST_F(UpdatesTabRules, AFailedCheckIsSaidInTheLanguageShownNow)
{
    server->serveStatus("/cleanup/rules/manifest.json", 404);
    auto w = world();
    SettingsView view(w->services());
    child<QPushButton>(view, "settings.checkRules")->click();
    ASSERT_TRUE(
        waitUntil([&] { return w->context->ruleUpdater().state().kind == RuleUpdater::State::Kind::failed; }));
    QTest::qWait(20);
    EXPECT_EQ(child<QLabel>(view, "settings.rulesStatus")->text(), "Could not check for rule updates.");
    w->languages->setSelectedLanguage("zh-Hans");
    // The language change rebuilds the tabs, so the label is looked up on each try and may be
    // missing in between.
    ASSERT_TRUE(waitUntil([&] {
        auto* status = child<QLabel>(view, "settings.rulesStatus");
        return status && status->text() == QString::fromUtf8("无法检查规则更新。");
    }));
}

// Nothing listens where the rules are asked for: the Updates tab says why in the chosen language, and so does the
// Logs tab's line, whose event token stays as written (as does what Copy takes).
TEST(UpdatesTab, WhyACheckFailedIsSaidInTheChosenLanguageInBothTabs)
{
    // Listening makes the system choose a free port, and closing it again leaves a port on this
    // machine that refuses connections.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    // The configuration is edited while the world is still being built, before its log can be
    // reached from here, so the callback holds a reference to this pointer and skips lines until
    // it is set. Declared before the world, the pointer also outlives the callback.
    OperationLog* log = nullptr;  // the world's, once it is made
    test::SettingsWorld w("zh-Hans", [port, &log](AppContext::Configuration& c) {
        c.rules.store.log = [&log](const QString& category, const QString& message) {
            if (log)
                log->append(category, message);
        };
        c.rules.webHost = QUrl(QStringLiteral("https://127.0.0.1:%1").arg(port));
        c.rules.appVersion = "1.0.0";
        c.rules.activeVersion = "1.0";
    });
    log = w.log.get();
    SettingsView view(w.services());
    child<QPushButton>(view, "settings.checkRules")->click();
    ASSERT_TRUE(waitUntil([&] { return w.context->ruleUpdater().state().kind == RuleUpdater::State::Kind::failed; }));
    QTest::qWait(20);
    EXPECT_EQ(child<QLabel>(view, "settings.rulesStatus")->text(), QString::fromUtf8("无法检查规则更新：连接被拒绝。"))
        << w.context->ruleUpdater().state().reason.toStdString();

    auto* list = child<QListView>(view, "settings.logs.list");
    ASSERT_TRUE(list && list->model());
    // The model gives two texts for a row: the display text, with the reason translated, and the
    // message as written, in English. Both keep the token "rules.check.failed".
    QStringList shown, written;
    for (int row = 0; row < list->model()->rowCount(); ++row) {
        const QModelIndex index = list->model()->index(row, 0);
        shown << index.data().toString();
        written << index.data(OperationLogModel::messageRole).toString();
    }
    EXPECT_TRUE(shown.contains(QString::fromUtf8("rules.check.failed 连接被拒绝"))) << shown.join(" / ").toStdString();
    EXPECT_TRUE(written.contains("rules.check.failed The connection was refused")) << written.join(" / ").toStdString();
}

// Opting in stores the choice and leaves the device key alone; opting out removes the key.
TEST(PrivacyTab, TheSwitchWritesConsentAndOptingOutForgetsTheDeviceKey)
{
    test::SettingsWorld w;
    ASSERT_TRUE(w.secrets.set(kHeartbeatService, kHeartbeatAccount, "device"));
    {
        SettingsView view(w.services());
        auto* box = child<QCheckBox>(view, "settings.telemetry");
        EXPECT_FALSE(box->isChecked());
        // Building the view must not count as a choice: nothing is stored until the switch is
        // moved.
        EXPECT_FALSE(w.defaults.contains(kTelemetryHasChosenKey));
        box->setChecked(true);
        EXPECT_TRUE(w.defaults.boolValue(kTelemetryHasChosenKey));
        EXPECT_TRUE(w.defaults.boolValue(kTelemetryOptInKey));
        EXPECT_TRUE(w.secrets.get(kHeartbeatService, kHeartbeatAccount).has_value());
        box->setChecked(false);
        // The key stays, holding false, so a refusal can be told from never having been asked.
        EXPECT_TRUE(w.defaults.contains(kTelemetryOptInKey));
        EXPECT_FALSE(w.defaults.boolValue(kTelemetryOptInKey));
        EXPECT_FALSE(w.secrets.get(kHeartbeatService, kHeartbeatAccount).has_value());
        EXPECT_FALSE(w.defaults.contains(kPrivacyConsentAtKey));
    }
    // The consent is changed past the window here, and a view made afterwards has to show it.
    setTelemetryOptIn(true, w.defaults, w.secrets);
    SettingsView view(w.services());
    EXPECT_TRUE(child<QCheckBox>(view, "settings.telemetry")->isChecked());
}

// "Clear History…" is red text that reads against its button at WCAG's 4.5:1, in either appearance, as drawn.
TEST(PrivacyTab, ClearHistoryReadsAgainstItsButtonInEitherAppearance)
{
    test::SettingsWorld w;
    acrossSwitches(w, [](SettingsView& view, ColorScheme, const std::string& which) {
        // The button is measured as drawn, so its page has to be the current one and laid out
        // before the pixels are read.
        view.tabs()->setCurrentIndex(2);
        QCoreApplication::processEvents();
        auto* clear = child<QPushButton>(view, "history.clear");
        ASSERT_NE(clear, nullptr) << which;
        QStyleOptionButton option;
        option.initFrom(clear);
        // The area inside the button's frame, so that the frame's own colours are not taken for
        // the text or its background.
        const QRect label = clear->style()->subElementRect(QStyle::SE_PushButtonContents, &option, clear);
        const auto [text, background] = test::drawnTextAndBackground(*clear, view, label);
        EXPECT_GE(test::contrastRatio(text, background), 4.5)
            << which << ": " << text.name().toStdString() << " on " << background.name().toStdString();
        // Contrast alone would accept black or white text. Red has to lead the stronger of the
        // other two channels by more than 40: with green at 60 and blue at 50, red must be over
        // 100.
        EXPECT_GT(text.red(), std::max(text.green(), text.blue()) + 40) << which << ": red for a destructive action";
    });
}

// Takes one snapshot through three answers to the alert: cancel keeps it, a confirmed clear that
// cannot delete the file shows the failure, and a confirmed clear after the obstacle is gone
// empties the history and hides the failure again.
TEST(PrivacyTab, ClearingHistoryCancelFailThenSucceed)
{
    test::SettingsWorld w;
    w.disk = HistoryDiskReading{1000, 2000, 5000};
    ASSERT_TRUE(w.context->history().recordDailyDiskSnapshot(true, QDateTime::currentDateTime()));
    // The history file swapped for a non-empty folder: it cannot be deleted.
    const QString blocker = w.home.root() + "/history.json";
    // Also proves that recording the snapshot wrote the file at this path; if it had not, the
    // folder below would block nothing.
    ASSERT_TRUE(QFile::remove(blocker));
    ASSERT_TRUE(QDir().mkpath(blocker + "/inside"));
    SettingsView view(w.services());
    view.show();
    view.tabs()->setCurrentIndex(2);
    auto* tab = view.findChild<PrivacyTab*>();
    auto* failed = child<QLabel>(view, "history.reset.failed");
    // Opens the alert with the clear button and presses the named button in it. The short wait
    // lets the event loop finish with the alert before the next round opens another.
    const auto answer = [&](const char* button) {
        child<QPushButton>(view, "history.clear")->click();
        QMessageBox* alert = tab->clearAlert();
        EXPECT_NE(alert, nullptr);
        // Stops here without an alert, since the lines below would follow a null pointer.
        if (!alert)
            return;
        EXPECT_EQ(alert->windowTitle().isEmpty() && alert->text().isEmpty(), false);
        alert->findChild<QPushButton*>(QString::fromLatin1(button))->click();
        QTest::qWait(10);
    };

    answer("common.cancel");
    EXPECT_EQ(w.context->history().dailyDiskSnapshots().size(), 1);
    EXPECT_TRUE(failed->isHidden());

    answer("history.clear.confirm");
    EXPECT_FALSE(failed->isHidden());
    const QColor red = failed->palette().color(QPalette::WindowText);
    // Red has to be more than twice each other channel, so (200, 60, 50) passes and an orange such
    // as (200, 120, 0) does not.
    EXPECT_TRUE(red.red() > 2 * red.green() && red.red() > 2 * red.blue()) << red.name().toStdString();

    // With the folder gone, nothing stands in the way of the next clear.
    ASSERT_TRUE(QDir(blocker).removeRecursively());
    answer("history.clear.confirm");
    EXPECT_TRUE(failed->isHidden());
    EXPECT_TRUE(w.context->history().dailyDiskSnapshots().isEmpty());
    EXPECT_FALSE(QFile::exists(w.home.root() + "/history.json"));
}

TEST(PrivacyTab, LegalRowsOpenTheirOwnSheetInOrder)
{
    test::SettingsWorld w;
    SettingsView view(w.services());
    view.show();
    view.tabs()->setCurrentIndex(2);
    QTest::qWait(10);
    auto* tab = view.findChild<PrivacyTab*>();
    auto* privacy = child<QPushButton>(view, "legal.privacy");
    auto* terms = child<QPushButton>(view, "legal.terms");
    ASSERT_TRUE(privacy && terms);
    // Both origins are mapped to the tab, because positions relative to different parents could
    // not be compared.
    EXPECT_LT(privacy->mapTo(tab, QPoint()).y(), terms->mapTo(tab, QPoint()).y());
    privacy->click();
    EXPECT_EQ(tab->legalSheet().current(), LegalDocument::privacy);
    tab->legalSheet().sheet()->close();
    // Closing is followed up in the event loop; the sheet has to have no current document before
    // the second row opens its own.
    QTest::qWait(10);
    EXPECT_FALSE(tab->legalSheet().current().has_value());
    terms->click();
    EXPECT_EQ(tab->legalSheet().current(), LegalDocument::terms);
    tab->legalSheet().sheet()->close();
}

TEST(AboutTab, ShowsTheAboutView)
{
    test::SettingsWorld w;
    SettingsView view(w.services());
    auto* tab = view.findChild<AboutTab*>();
    ASSERT_NE(tab, nullptr);
    ASSERT_NE(tab->view(), nullptr);
    EXPECT_EQ(tab->width(), SettingsForm::formWidth);
    EXPECT_EQ(tab->view()->findChild<QLabel*>("about.version")->text(), "Version 2.1.0 (143)");
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// A second open returns the same window. A language change keeps that window and replaces the view
// inside it, which then starts on the first tab with the title in the new language.
TEST(SettingsView, OneWindowFromTheManagerMadeAnewOnTabZeroAfterALanguageChange)
{
    test::SettingsWorld w;
    WindowManager manager(*w.languages);
    manager.setSlot(WindowManager::settingsID, SettingsView::windowSlot(w.services()));
    QWidget* window = manager.open(WindowManager::settingsID);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(manager.open(WindowManager::settingsID), window);
    EXPECT_EQ(window->windowTitle(), "Settings");
    auto* view = window->findChild<SettingsView*>();
    ASSERT_NE(view, nullptr);
    // Leaves the first tab, so index 0 after the change can come only from a new view.
    view->tabs()->setCurrentIndex(3);
    w.languages->setSelectedLanguage("zh-Hans");
    // The old view may still be among the window's children for a moment, so the wait ends when
    // the view found is visible in the window and carries the Chinese label.
    ASSERT_TRUE(waitUntil([&] {
        auto* now = window->findChild<SettingsView*>();
        return now && now->isVisibleTo(window) && now->tabs()->tabText(0) == QString::fromUtf8("通用");
    }));
    // `view` may point to a deleted object by now, so the current one is fetched again.
    auto* fresh = window->findChild<SettingsView*>();
    EXPECT_EQ(fresh->tabs()->currentIndex(), 0);
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8(w.languages->bundle().text("settings.title").toUtf8()));
    window->close();
}

}  // namespace
}  // namespace tarnwick

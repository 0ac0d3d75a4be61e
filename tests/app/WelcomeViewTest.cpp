#include "AppUiFixture.h"

#include "app/WelcomeView.h"
#include "core/ui/Theme.h"
#include "core/ui/WrappingLabel.h"
#include "platform/system/SecretStore.h"
#include "promotions/Telemetry.h"
#include "support/TempHome.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QRegularExpression>
#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using test::AppUiFixture;

// The user's own defaults file and secret store, under a temporary home.
class WelcomeTest : public ::testing::Test {
public:
    test::TempHome home;
    QString defaultsPath = home.path(".config/Tarnwick/Tarnwick.conf");
    std::unique_ptr<SettingsDefaults> defaults = std::make_unique<SettingsDefaults>(defaultsPath);
    FileSecretStore secrets{home.path(".local/share/Tarnwick")};
    AppUiFixture f;

    WelcomeStores stores() { return {defaults.get(), &secrets, {}, kDefaultLegalRoot}; }
    QString deviceKeyFile() const
    {
        return secrets.folder() + u'/' + FileSecretStore::itemFileName(kHeartbeatService, kHeartbeatAccount);
    }
    WelcomeView* present()
    {
        f.mainWindow.show();
        return presentWelcomeIfFirstRun(*f.languages, &f.mainWindow, stores());
    }
    QCheckBox* checkbox() const { return f.find<QCheckBox>("welcome.telemetry"); }
    void pressReturn()
    {
        QTest::keyClick(checkbox(), Qt::Key_Return);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // What a later launch reads from the file.
    std::unique_ptr<SettingsDefaults> reread()
    {
        defaults->sync();
        return std::make_unique<SettingsDefaults>(defaultsPath);
    }
};

TEST_F(WelcomeTest, FirstRunStartsUntickedAndStartRecordsChoiceConsentAndShownFlag)
{
    ASSERT_TRUE(secrets.set(kHeartbeatService, kHeartbeatAccount, "device-id").has_value());
    ASSERT_TRUE(QFileInfo::exists(deviceKeyFile()));
    WelcomeView* view = present();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->parentWidget(), &f.mainWindow);
    EXPECT_EQ(view->windowModality(), Qt::WindowModal);
    EXPECT_EQ(view->width(), WelcomeView::sheetWidth);
    ASSERT_NE(checkbox(), nullptr);
    EXPECT_FALSE(checkbox()->isChecked());

    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    pressReturn();
    EXPECT_EQ(f.find<WelcomeView>("welcome"), nullptr);

    auto later = reread();
    EXPECT_TRUE(later->boolValue(kTelemetryHasChosenKey));
    EXPECT_TRUE(later->contains(kTelemetryOptInKey));
    EXPECT_FALSE(later->boolValue(kTelemetryOptInKey));
    EXPECT_TRUE(later->boolValue(WelcomeView::hasShownKey));
    const QString consent = later->string(kPrivacyConsentAtKey).value_or(QString());
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$").match(consent).hasMatch())
        << consent.toStdString();
    EXPECT_GE(QDateTime::fromString(consent, Qt::ISODate), before);
    EXPECT_FALSE(QFileInfo::exists(deviceKeyFile()));

    // The next launch reads the same file.
    defaults = std::move(later);
    EXPECT_EQ(present(), nullptr);
    EXPECT_EQ(f.find<WelcomeView>("welcome"), nullptr);
}

TEST_F(WelcomeTest, CheckboxStartsAtStoredConsent)
{
    struct Case {
        std::optional<bool> hasChosen, optIn;
        bool ticked;
    };
    const std::vector<Case> cases = {
        {true, true, true},          {std::nullopt, true, false},         {true, false, false},
        {true, std::nullopt, false}, {std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hasChosen.value_or(-1) << " " << c.optIn.value_or(-1));
        defaults->remove(kTelemetryHasChosenKey);
        defaults->remove(kTelemetryOptInKey);
        if (c.hasChosen)
            defaults->set(kTelemetryHasChosenKey, *c.hasChosen);
        if (c.optIn)
            defaults->set(kTelemetryOptInKey, *c.optIn);
        WelcomeView view({}, *f.languages, &f.mainWindow, stores());
        EXPECT_EQ(view.telemetryOptIn(), c.ticked);
    }
}

TEST_F(WelcomeTest, TickedStartKeepsDeviceKeyAndEarlierConsentTime)
{
    defaults->set(kPrivacyConsentAtKey, "2024-05-01T08:00:00Z");
    ASSERT_TRUE(secrets.set(kHeartbeatService, kHeartbeatAccount, "device-id").has_value());
    ASSERT_NE(present(), nullptr);
    checkbox()->click();
    pressReturn();
    const auto later = reread();
    EXPECT_TRUE(later->boolValue(kTelemetryOptInKey));
    EXPECT_EQ(later->string(kPrivacyConsentAtKey), "2024-05-01T08:00:00Z");
    EXPECT_TRUE(QFileInfo::exists(deviceKeyFile()));
}

TEST_F(WelcomeTest, NothingButStartClosesItAndNothingIsStoredBefore)
{
    WelcomeView* view = present();
    ASSERT_NE(view, nullptr);
    QTest::keyClick(view, Qt::Key_Escape);
    view->reject();
    EXPECT_FALSE(view->close());
    QCoreApplication::processEvents();
    EXPECT_EQ(f.find<WelcomeView>("welcome"), view);
    const auto later = reread();
    for (const QString& key :
         {kTelemetryHasChosenKey, kTelemetryOptInKey, kPrivacyConsentAtKey, WelcomeView::hasShownKey})
        EXPECT_FALSE(later->contains(key)) << key.toStdString();
    f.find<QAbstractButton>("welcome.start")->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(f.find<WelcomeView>("welcome"), nullptr);
}

TEST_F(WelcomeTest, LegalSheetOverWelcomeKeepsTheChoice)
{
    WelcomeView* view = present();
    ASSERT_NE(view, nullptr);
    checkbox()->click();
    for (const auto& [link, name] : {std::pair{"welcome.terms", "legal.terms"}, {"welcome.privacy", "legal.privacy"}}) {
        f.find<QAbstractButton>(link)->click();
        auto* sheet = f.find<LegalDocumentView>(name);
        ASSERT_NE(sheet, nullptr) << name;
        EXPECT_EQ(sheet->parentWidget(), view);
        ASSERT_TRUE(view->legalSheet().current().has_value());
        EXPECT_EQ(titleKey(*view->legalSheet().current()), name);
        QTest::keyClick(sheet, Qt::Key_Escape);
        EXPECT_FALSE(view->legalSheet().current().has_value());
        EXPECT_TRUE(view->isVisible());
        EXPECT_TRUE(checkbox()->isChecked());
    }
    pressReturn();
    EXPECT_TRUE(reread()->boolValue(kTelemetryOptInKey));
}

TEST_F(WelcomeTest, WrappedTextsGetTheirFullHeightInEitherLanguageAndAppearance)
{
    for (const QString language : {"en", "zh-Hans"}) {
        for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
            SCOPED_TRACE((language + (scheme == ColorScheme::dark ? " dark" : " light")).toStdString());
            Theme::apply(scheme);
            f.setLanguage(language);
            WelcomeView view({}, *f.languages, &f.mainWindow, stores());
            view.show();
            QApplication::processEvents();
            EXPECT_EQ(view.width(), WelcomeView::sheetWidth);
            const auto labels = view.findChildren<WrappingLabel*>();
            ASSERT_EQ(labels.size(), 4);
            for (const WrappingLabel* label : labels) {
                EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->objectName().toStdString();
                EXPECT_LE(label->geometry().right(), WelcomeView::sheetWidth - 40);
            }
        }
    }
    Theme::apply(ColorScheme::light);
}

}  // namespace
}  // namespace tarnwick

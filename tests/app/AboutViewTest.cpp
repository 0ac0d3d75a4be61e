#include "AppUiFixture.h"

#include "app/AboutView.h"
#include "app/LinkButton.h"
#include "platform/gui/Launcher.h"

#include "BuildConfig.h"

#include <QLabel>
#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using test::AppUiFixture;

TEST(About, VersionLine)
{
    AppUiFixture en("en"), zh("zh-Hans");
    EXPECT_EQ(AboutView::versionText("1.2.0", "45", *en.languages), "Version 1.2.0 (45)");
    EXPECT_EQ(AboutView::versionText("1.2.0", "", *en.languages), "Version 1.2.0");
    EXPECT_EQ(AboutView::versionText("", "", *en.languages), "Version ");
    EXPECT_EQ(AboutView::versionText("1.2.0", "45", *zh.languages), QString::fromUtf8("版本 1.2.0（45）"));

    AboutView view(*en.languages, nullptr, {.version = "1.2.0", .build = QString()});
    EXPECT_EQ(view.findChild<QLabel*>("about.version")->text(), "Version 1.2.0");
}

TEST(About, BuildStampIsTrimmedOrHidden)
{
    AppUiFixture f;
    const QString root = f.legalRoot({{"blank", "  \n\t\n"},
                                      {"padded", "  x\n"},
                                      {"empty", ""},
                                      {"binary", "\xff\xfe\x00x"},
                                      {"stamp", "abc123 2026-01-02 03:04 UTC\n"}});
    const std::vector<std::pair<QString, QString>> cases = {
        {"missing", ""}, {"blank", ""},   {"empty", ""},
        {"binary", ""},  {"padded", "x"}, {"stamp", "abc123 2026-01-02 03:04 UTC"},
    };
    for (const auto& [name, shown] : cases) {
        SCOPED_TRACE(name.toStdString());
        const QString path = root + u'/' + name;
        EXPECT_EQ(AboutView::buildStamp(path), shown);
        AboutView view(*f.languages, nullptr, {.buildStampPath = path});
        auto* label = view.findChild<QLabel*>("about.stamp");
        EXPECT_EQ(label->isVisibleTo(&view), !shown.isEmpty());
        if (!shown.isEmpty()) {
            EXPECT_EQ(label->text(), shown);
        }
    }
    // The build's own stamp is compiled in (empty outside a git checkout).
    EXPECT_TRUE(QFile::exists(":/build-stamp.txt"));
}

TEST(About, LinksOpenWebsiteForLanguageAndSupportMail)
{
    const std::vector<std::pair<QString, QString>> cases = {
        {"zh-Hant", "/zh-hant/cleanup"}, {"zh-Hans", "/zh/cleanup"},  {"pt-PT", "/en/cleanup"},
        {"en", "/en/cleanup"},           {"pt-BR", "/pt-br/cleanup"},
    };
    for (const auto& [language, path] : cases) {
        SCOPED_TRACE(language.toStdString());
        AppUiFixture f(language);
        EXPECT_EQ(f.languages->effectiveLanguage(), language);
        FakeLauncher launcher;
        AboutView view(*f.languages, nullptr, {.webHost = "https://web.example.test", .launcher = &launcher});
        view.findChild<LinkButton*>("about.website")->click();
        view.findChild<LinkButton*>("about.help")->click();
        EXPECT_EQ(launcher.opened(),
                  (QList<QUrl>{QUrl("https://web.example.test" + path), QUrl("mailto:" TARNWICK_SUPPORT_MAIL)}));
    }
    // The link follows a change of the interface language.
    AppUiFixture f("en");
    FakeLauncher launcher;
    AboutView view(*f.languages, nullptr, {.webHost = "https://web.example.test", .launcher = &launcher});
    f.setLanguage("zh-Hans");
    EXPECT_EQ(view.findChild<LinkButton*>("about.website")->text(), QString::fromUtf8("网站"));
    view.findChild<LinkButton*>("about.website")->click();
    EXPECT_EQ(launcher.opened(), QList<QUrl>{QUrl("https://web.example.test/zh/cleanup")});
}

QStringList snapshot(const QWidget& view)
{
    QStringList state;
    for (const QLabel* label : view.findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
        state << label->objectName() + u'=' + label->text() + (label->isVisibleTo(&view) ? "" : " hidden");
    for (const LinkButton* link : view.findChildren<LinkButton*>(Qt::FindDirectChildrenOnly))
        state << link->objectName() + u'=' + link->text();
    return state;
}

TEST(About, LegalSheetOpensOverTheWindowAndLeavesTheViewAsItWas)
{
    AppUiFixture f;
    AboutWindowSlot slot(*f.languages, {.buildStampPath = ""});
    QWidget* window = slot.open();
    auto* view = window->findChild<AboutView*>("about.view");
    ASSERT_NE(view, nullptr);
    const QStringList before = snapshot(*view);
    for (const auto& [link, name] : {std::pair{"about.privacy", "legal.privacy"}, {"about.terms", "legal.terms"}}) {
        view->findChild<LinkButton*>(link)->click();
        auto* sheet = f.find<LegalDocumentView>(name);
        ASSERT_NE(sheet, nullptr) << name;
        EXPECT_EQ(sheet->window()->parentWidget()->window(), window);
        QTest::keyClick(sheet, Qt::Key_Escape);
        EXPECT_FALSE(view->legalSheet().current().has_value());
        EXPECT_EQ(f.find<LegalDocumentView>(name), nullptr);
    }
    EXPECT_EQ(snapshot(*view), before);
    EXPECT_TRUE(window->isVisible());
}

TEST(About, OneWindowRaisedAgainUntilClosed)
{
    AppUiFixture f;
    AboutWindowSlot slot(*f.languages);
    QWidget* first = slot.open();
    EXPECT_EQ(first->windowTitle(), "About Tarnwick");
    EXPECT_EQ(first->width(), AboutWindowSlot::width + 2 * AboutWindowSlot::margin);
    EXPECT_EQ(first->minimumSize(), first->maximumSize());
    EXPECT_EQ(slot.open(), first);
    f.setLanguage("zh-Hans");
    EXPECT_EQ(first->windowTitle(), QString::fromUtf8("关于 Tarnwick"));

    first->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(slot.window(), nullptr);
    QWidget* second = slot.open();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->isVisible());
}

}  // namespace
}  // namespace tarnwick

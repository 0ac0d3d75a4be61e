#include "PromotionUiFixture.h"

#include "core/ui/LineLimitedLabel.h"
#include "promotions/ui/PromotionCardView.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using test::PromotionUiFixture;

QStringList cardIds(const PromotionCardView& view)
{
    QStringList ids;
    for (const PromotionCard* card : view.cards())
        ids << card->item().id;
    return ids;
}

TEST(PromotionCardView, IconIsTheImageWhenWeHaveItElseTheSymbol)
{
    struct Case {
        const char* name;
        std::optional<QString> image, icon;
        QString shownImage, shownSymbol;
    };
    const std::vector<Case> cases = {
        {"image we lack, with icon", "missing-image", "magnifyingglass", "", "magnifyingglass"},
        {"neither", std::nullopt, std::nullopt, "", "app.gift"},
        {"icon the table lacks", std::nullopt, "no.such.symbol", "", "app.gift"},
        {"image we have", "test-card.svg", "magnifyingglass", ":/promotions/test-card.svg", ""},
        {"image name with a path", "../promotions/test-card.svg", std::nullopt, "", "app.gift"},
        {"hidden name", ".test-card.svg", "trash", "", "trash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject item = PromotionUiFixture::item("x", "Title", "标题");
        if (c.image)
            item["image"] = *c.image;
        if (c.icon)
            item["icon"] = *c.icon;
        PromotionUiFixture f("en", {item});
        PromotionCardView view(*f.store, *f.languages, "home");
        ASSERT_EQ(view.cards().size(), 1);
        const PromotionCard* card = view.cards()[0];
        EXPECT_EQ(card->shownImage(), c.shownImage);
        EXPECT_EQ(card->shownSymbol(), c.shownSymbol);
        auto* icon = card->findChild<QLabel*>("promo.icon");
        ASSERT_TRUE(icon);
        EXPECT_FALSE(icon->pixmap().isNull());
        if (!c.shownSymbol.isEmpty()) {
            EXPECT_EQ(icon->property("symbol").toString(), c.shownSymbol);
        }
    }
}

TEST(PromotionCardView, CardTextsAndButtonsInEachLanguage)
{
    for (const auto& [language, title, badge, learnMore, dismiss] :
         std::vector<std::tuple<QString, QString, QString, QString, QString>>{
             {"en", "Summer", "Tip", "Learn More", "Dismiss"}, {"zh-Hans", "夏天", "推荐", "了解更多", "不再显示"}}) {
        SCOPED_TRACE(language.toStdString());
        PromotionUiFixture f(language, {PromotionUiFixture::item("summer", "Summer", "夏天"),
                                        PromotionUiFixture::item("with-desc", "A", "甲", "Described", "有描述")});
        PromotionCardView view(*f.store, *f.languages, "done");
        view.resize(600, 200);
        view.show();
        ASSERT_EQ(view.cards().size(), 2);
        const PromotionCard* card = view.cards()[0];
        EXPECT_EQ(card->findChild<QLabel*>("promo.title")->text(), title);
        EXPECT_EQ(card->findChild<QLabel*>("promo.badge")->text(), badge);
        EXPECT_FALSE(card->findChild<LineLimitedLabel*>("promo.desc")->isVisible());  // no description: title row only
        EXPECT_TRUE(view.cards()[1]->findChild<LineLimitedLabel*>("promo.desc")->isVisible());
        auto* more = view.findChild<QPushButton*>("promo.learnMore.summer");
        ASSERT_TRUE(more);
        EXPECT_EQ(more->text(), learnMore);
        auto* close = view.findChild<QToolButton*>("promo.dismiss.summer");
        ASSERT_TRUE(close);
        EXPECT_EQ(close->toolTip(), dismiss);
        EXPECT_EQ(close->accessibleName(), dismiss);

        more->click();
        ASSERT_EQ(f.launcher.opened().size(), 1);
        EXPECT_TRUE(f.launcher.opened()[0].toString().endsWith("utm_campaign=done"));
        EXPECT_EQ(f.events.back().first, "promo.click");
    }
}

// A link no browser opened is not lost without a word: the window says so and shows the address.
TEST(PromotionCardView, LearnMoreThatOpensNothingSaysSoWithTheAddress)
{
    PromotionUiFixture f("en", {PromotionUiFixture::item("summer", "Summer", "夏天")});
    f.launcher.succeeds = false;
    QWidget window;
    auto* view = new PromotionCardView(*f.store, *f.languages, "home", &window);
    window.resize(600, 200);
    window.show();
    auto* more = view->findChild<QPushButton*>("promo.learnMore.summer");
    ASSERT_TRUE(more);
    more->click();
    ASSERT_EQ(f.launcher.opened().size(), 1);
    auto* told = window.findChild<QMessageBox*>("launch.notOpened");
    ASSERT_TRUE(told);
    EXPECT_EQ(told->text(), "No web browser could open the page.");
    EXPECT_TRUE(told->informativeText().contains(f.launcher.opened()[0].toString()))
        << told->informativeText().toStdString();
}

TEST(PromotionCardView, DismissingTheMiddleCardLeavesTheOthers)
{
    PromotionUiFixture f("en", {PromotionUiFixture::item("a", "A", "甲"), PromotionUiFixture::item("b", "B", "乙"),
                                PromotionUiFixture::item("c", "C", "丙")});
    PromotionCardView view(*f.store, *f.languages, "home");
    view.show();
    QApplication::processEvents();
    EXPECT_EQ(cardIds(view), (QStringList{"a", "b", "c"}));
    const QList<PromotionCard*> before = view.cards();

    QTest::mouseClick(view.findChild<QToolButton*>("promo.dismiss.b"), Qt::LeftButton);
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(cardIds(view), (QStringList{"a", "c"}));
    EXPECT_EQ(view.cards(), (QList<PromotionCard*>{before[0], before[2]}));
    EXPECT_EQ(view.findChild<QToolButton*>("promo.dismiss.b"), nullptr);
    EXPECT_TRUE(f.store->dismissedIDs().contains("b"));
    // The cards that stayed were not shown again.
    EXPECT_EQ(f.impressions("a"), 1);
    EXPECT_EQ(f.impressions("c"), 1);

    // Nothing visible: an empty view.
    f.store->dismiss("a");
    f.store->dismiss("c");
    QApplication::processEvents();
    EXPECT_TRUE(view.cards().isEmpty());
}

TEST(PromotionCardView, EveryShowIsAnImpression)
{
    PromotionUiFixture f("en", {PromotionUiFixture::item("a", "A", "甲"), PromotionUiFixture::item("b", "B", "乙")});
    PromotionCardView view(*f.store, *f.languages, "home");
    EXPECT_TRUE(f.events.isEmpty());  // built but not shown
    for (int shown = 1; shown <= 3; ++shown) {
        view.show();
        QApplication::processEvents();
        EXPECT_EQ(f.impressions("a"), shown);
        EXPECT_EQ(f.impressions("b"), shown);
        view.hide();
    }
    for (const auto& [event, properties] : f.events)
        EXPECT_EQ(properties.value("placement"), "home");
}

TEST(PromotionCardView, FollowsTheUiLanguage)
{
    PromotionUiFixture f("en", {PromotionUiFixture::item("a", "Apple", "苹果", "Fruit", "水果")});
    PromotionCardView view(*f.store, *f.languages, "home");
    view.show();
    QApplication::processEvents();
    f.languages->setSelectedLanguage("zh-Hans");
    QApplication::processEvents();
    ASSERT_EQ(view.cards().size(), 1);
    EXPECT_EQ(view.cards()[0]->findChild<QLabel*>("promo.title")->text(), "苹果");
    EXPECT_EQ(view.cards()[0]->findChild<LineLimitedLabel*>("promo.desc")->text(), "水果");
    EXPECT_EQ(view.findChild<QToolButton*>("promo.dismiss.a")->toolTip(), "不再显示");
    EXPECT_EQ(f.impressions("a"), 1);
}

TEST(LineLimitedLabel, AtMostTwoLinesTheLastCut)
{
    const QString text = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen";
    LineLimitedLabel label(text, 2);
    label.setFont(QFont());
    const int narrow = QFontMetrics(label.font()).horizontalAdvance("one two three");
    const QStringList lines = label.lines(narrow);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026)));
    EXPECT_EQ(label.heightForWidth(narrow), 2 * QFontMetrics(label.font()).lineSpacing());
    EXPECT_EQ(label.lines(100000), QStringList{text});
}

}  // namespace
}  // namespace tarnwick

#include "app/UpdateController.h"

#include "core/LanguageStore.h"
#include "platform/home/Defaults.h"
#include "platform/gui/Launcher.h"
#include "platform/system/PlatformInfo.h"
#include "support/AwaitFuture.h"
#include "support/LoopbackHttpsServer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTimeZone>
#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using namespace tarnwick::test;
using Kind = UpdateController::Outcome::Kind;

QByteArray feed(const QList<std::pair<QString, QString>>& items)  // version, link
{
    QByteArray xml = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:tw="urn:tarnwick:appcast:1"><channel><title>Tarnwick</title>)";
    for (const auto& [version, link] : items)
        xml += QStringLiteral("<item><title>Release</title><tw:version>%1</tw:version>"
                              "<tw:shortVersion>v%1</tw:shortVersion><link>%2</link></item>")
                   .arg(version.toHtmlEscaped(), link.toHtmlEscaped())
                   .toUtf8();
    return xml + "</channel></rss>";
}

TEST(AppcastLanguageDelegateTest, ChineseFeedForEveryChineseInterface)
{
    struct Case {
        QString choice;
        QStringList systemLanguages;
        bool chinese;
    };
    const QList<Case> cases = {
        {"zh-Hant", {"en-US"}, true},  {"zh-Hans", {"en-US"}, true},  {"system", {"zh-Hans-CN", "en-US"}, true},
        {"ja", {"zh-Hans-CN"}, false}, {"en", {"zh-Hans-CN"}, false}, {"system", {"de-DE"}, false},
    };
    for (const Case& c : cases) {
        MemoryDefaults defaults;
        FakePlatformInfo platform;
        platform.languages = c.systemLanguages;
        LanguageStore::Configuration languageConfiguration;
        languageConfiguration.defaults = &defaults;
        languageConfiguration.platform = &platform;
        LanguageStore language(languageConfiguration);
        language.setSelectedLanguage(c.choice);
        const AppcastLanguageDelegate delegate(&language, QUrl("https://vendor.test"));
        const auto chosen = delegate.feedURLString();
        SCOPED_TRACE(c.choice.toStdString() + " " + language.effectiveLanguage().toStdString());
        if (c.chinese)
            EXPECT_EQ(chosen, std::optional<QString>("https://vendor.test/cleanup/appcast-zh.xml"));
        else
            EXPECT_EQ(chosen, std::nullopt);

        UpdateController::Configuration configuration;
        configuration.defaultFeed = QUrl("https://vendor.test/default.xml");
        configuration.webHost = QUrl("https://vendor.test");
        configuration.defaults = &defaults;
        configuration.language = &language;
        UpdateController controller(configuration);
        EXPECT_EQ(controller.feedURL().toString(),
                  c.chinese ? "https://vendor.test/cleanup/appcast-zh.xml" : "https://vendor.test/default.xml");
    }
}

TEST(AppcastTest, VersionsAndItems)
{
    for (const char* good : {"1", "1.2", "1.0.0", "2.10.3.4"})
        EXPECT_TRUE(Appcast::isVersion(good)) << good;
    for (const char* bad : {"abc", "", "1.0.0.0.0.1", "1..2", ".1", "1.", "1.0-beta", " 1.0", "1234567890"})
        EXPECT_FALSE(Appcast::isVersion(bad)) << bad;

    const QUrl vendorFeed("https://vendor.test/appcast.xml");
    const auto items = Appcast::parse(feed({{"1.5.0", "https://vendor.test/1.5"},
                                            {"abc", "https://vendor.test/abc"},
                                            {"", "https://vendor.test/empty"},
                                            {"1.0.0.0.0.1", "https://vendor.test/long"},
                                            {"9.0", "http://vendor.test/9"},
                                            {"9.1", "javascript:alert(1)"},
                                            {"9.2", ""},
                                            {"1.7", "https://vendor.test/1.7"}}),
                                      vendorFeed);
    ASSERT_TRUE(items) << items.error().toStdString();
    ASSERT_EQ(items->size(), 2);
    EXPECT_EQ(items->at(0), (AppcastItem{"1.5.0", "v1.5.0", QUrl("https://vendor.test/1.5")}));
    EXPECT_EQ(Appcast::newestNewer(*items, "1.0.0")->version, "1.7");
    EXPECT_EQ(Appcast::newestNewer(*items, "1.7"), std::nullopt);

    // Elements of the right name in another namespace do not count.
    const auto foreign = Appcast::parse(R"(<rss version="2.0" xmlns:x="urn:other"><channel><item>
        <x:version>5.0</x:version><link>https://vendor.test/5</link></item></channel></rss>)",
                                        vendorFeed);
    ASSERT_TRUE(foreign);
    EXPECT_TRUE(foreign->isEmpty());
}

// A release is offered only with a page on the feed's own host and a version text that can be shown as
// it stands.
TEST(AppcastTest, LinksAndShownVersionsThatAreOffered)
{
    const QUrl vendorFeed("https://vendor.test/appcast.xml");
    const auto offered = [&](const QString& link, const QString& shortVersion) {
        const QByteArray xml = QStringLiteral(R"(<rss version="2.0" xmlns:tw="urn:tarnwick:appcast:1"><channel><item>
<tw:version>2.0</tw:version><tw:shortVersion>%1</tw:shortVersion><link>%2</link></item></channel></rss>)")
                                   .arg(shortVersion.toHtmlEscaped(), link.toHtmlEscaped())
                                   .toUtf8();
        const auto items = Appcast::parse(xml, vendorFeed);
        return items && items->size() == 1;
    };
    const struct {
        const char* link;
        bool offered;
    } links[] = {
        {"https://vendor.test/release/2.0", true},
        {"https://VENDOR.test/release/2.0", true},
        {"https://vendor.test:443/release/2.0", true},
        {"https://example.org@evil.example/x", false},
        {"https://vendor.test@evil.example/x", false},
        {"https://user:secret@vendor.test/x", false},
        {"https://evil.example/x", false},
        {"https://vendor.test.evil.example/x", false},
        {"https://vendor.test:8443/x", false},
        {"http://vendor.test/x", false},
    };
    for (const auto& c : links)
        EXPECT_EQ(offered(QString::fromLatin1(c.link), QStringLiteral("2.0")), c.offered) << c.link;

    const struct {
        QString text;
        bool offered;
    } versions[] = {
        {QStringLiteral("2.0"), true},
        {QStringLiteral("2.0.1-beta.3"), true},
        {QStringLiteral(""), true},  // the version itself is shown
        {QString(64, u'9'), true},
        {QString(65, u'9'), false},
        {QString(5000, u'9'), false},
        {QStringLiteral("2.0") + QChar(0x202E) + QStringLiteral("1"), false},  // right-to-left override
        {QStringLiteral("2.0 final"), false},
        {QStringLiteral("２.０"), false},  // full-width digits
    };
    for (const auto& c : versions)
        EXPECT_EQ(offered(QStringLiteral("https://vendor.test/r"), c.text), c.offered) << c.text.toStdString();
}

// Feeds just under the size cap in the shapes that cost the XML reader most, each answered at once:
// refused beyond the bounds on attributes and nesting, read in full within them.
TEST(AppcastTest, CostlyShapesAreAnsweredQuickly)
{
    const QUrl vendorFeed("https://vendor.test/appcast.xml");
    const QByteArray rssHead = R"(<rss version="2.0" xmlns:tw="urn:tarnwick:appcast:1"><channel>)";
    const QByteArray rssTail = "</channel></rss>";
    const QByteArray item = "<item><tw:version>2.0</tw:version><link>https://vendor.test/r</link></item>";
    const qsizetype room = UpdateController::maxFeedSize - rssHead.size() - rssTail.size() - 256;
    // `head`, then `unit` as often as fits, then `tail`, inside the channel.
    const auto fill = [&](const QByteArray& head, const QByteArray& unit, const QByteArray& tail) {
        const qsizetype count = (room - head.size() - tail.size()) / unit.size();
        return rssHead + head + unit.repeated(count) + tail + rssTail;
    };
    QByteArray attributes;
    for (int i = 0; attributes.size() < room - 16; ++i)
        attributes += " a" + QByteArray::number(i) + "=\"\"";
    QByteArray nestedDeclarations, nestedEnds;
    for (int i = 0; nestedDeclarations.size() < room / 2; ++i) {
        nestedDeclarations += "<tw:a xmlns:q" + QByteArray::number(i) + "=\"u\">";
        nestedEnds += "</tw:a>";
    }
    // At the bounds: every level below the channel declares the most namespaces it may, and the rest of
    // the feed is elements whose prefix is looked up through all of them.
    QByteArray declarations;
    for (int k = 0; k < Appcast::maxAttributesPerElement; ++k)
        declarations += " xmlns:p" + QByteArray::number(k) + "=\"u\"";
    const int levels = Appcast::maxDepth - 2;
    const QByteArray crowdedHead = QByteArray("<x" + declarations + ">").repeated(levels);
    const QByteArray crowdedTail = QByteArray("</x>").repeated(levels);

    const struct {
        const char* name;
        QByteArray bytes;
        qsizetype items;  // -1: refused
    } cases[] = {
        {"one element with 120,000 attributes", rssHead + "<item" + attributes + "/>" + rssTail, -1},
        {"30,000 nested elements each declaring a namespace", rssHead + nestedDeclarations + nestedEnds + rssTail, -1},
        {"200,000 nested elements", fill("", "<a>", ""), -1},
        {"the most namespaces in scope over 1 MiB of prefixed elements", fill(crowdedHead, "<tw:i/>", crowdedTail), 0},
        {"1 MiB of items", fill("", item, ""), room / item.size()},
        {"1 MiB of references in a title", fill("<item><title>", "&amp;&#x41;", "</title></item>"), 0},
        {"1 MiB of comments", fill("", "<!-- -->", item), 1},
        {"a 1 MiB attribute value", rssHead + "<item a=\"" + QByteArray(room, 'a') + "\">" + item + "</item>" + rssTail,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.bytes.size(), UpdateController::maxFeedSize);
        QElapsedTimer timer;
        timer.start();
        const auto items = Appcast::parse(c.bytes, vendorFeed);
        EXPECT_LT(timer.elapsed(), 5000);
        EXPECT_EQ(items ? items->size() : -1, c.items) << (items ? "" : items.error().toStdString());
    }
}

class UpdateControllerTest : public ::testing::Test {
public:
    static inline LoopbackHttpsServer* server = nullptr;
    MemoryDefaults defaults;
    FakePlatformInfo platform;
    FakeLauncher launcher;
    std::unique_ptr<LanguageStore> language;
    QDateTime clock = QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);
    QList<std::pair<std::chrono::milliseconds, std::function<void()>>> scheduled;

    static void SetUpTestSuite() { server = new LoopbackHttpsServer(); }
    // A release page on the feed's own host.
    static QString page(const QString& path) { return server->baseURL().toString() + u'/' + path; }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(server->isRunning()) << server->startError().toStdString();
        platform.languages = {"en-US"};
        LanguageStore::Configuration languageConfiguration;
        languageConfiguration.defaults = &defaults;
        languageConfiguration.platform = &platform;
        language = std::make_unique<LanguageStore>(languageConfiguration);
    }

    UpdateController::Configuration configuration(const QString& feedPath)
    {
        UpdateController::Configuration c;
        c.defaultFeed = server->baseURL().resolved(QUrl(feedPath));
        c.webHost = server->baseURL();
        c.sslConfiguration = server->clientConfiguration();
        c.defaults = &defaults;
        c.launcher = &launcher;
        c.language = language.get();
        c.appVersion = "1.2.0";
        c.now = [this] { return clock; };
        c.schedule = [this](std::chrono::milliseconds delay, std::function<void()> action) {
            scheduled.append({delay, std::move(action)});
        };
        return c;
    }

    int requestsFor(const QString& path) const { return server->received(path).size(); }
};

TEST_F(UpdateControllerTest, OutcomesOfOneCheck)
{
    struct Case {
        QString name;
        std::function<void(const QString& path)> publish;
        Kind kind;
        QString detail;  // available: the offered short version; failed: part of the reason
    };
    const QString other = QStringLiteral("https://localhost:%1/elsewhere.xml").arg(server->baseURL().port());
    const QString plain = QStringLiteral("http://127.0.0.1:%1/plain.xml").arg(server->baseURL().port());
    const QList<Case> cases = {
        {"newer",
         [](const QString& p) {
             server->serve(p, feed({{"1.3.0", page("1.3")}, {"1.2.5", page("1.2.5")}}));
         },
         Kind::available, "v1.3.0"},
        {"equal",
         [](const QString& p) {
             server->serve(p, feed({{"1.2.0", page("1.2")}}));
         },
         Kind::upToDate,
         {}},
        {"older",
         [](const QString& p) {
             server->serve(p, feed({{"1.1", page("1.1")}}));
         },
         Kind::upToDate,
         {}},
        {"bad items only",
         [](const QString& p) {
             server->serve(p, feed({{"abc", page("a")},
                                    {"", page("b")},
                                    {"1.0.0.0.0.1", page("c")},
                                    {"2.0", "http://vendor.test/2"},
                                    {"3.0", "javascript:alert(1)"}}));
         },
         Kind::upToDate,
         {}},
        {"malformed", [](const QString& p) { server->serve(p, "<rss version=\"2.0\"><channel><item>"); }, Kind::failed,
         "well-formed"},
        {"not xml", [](const QString& p) { server->serve(p, "{\"version\": \"9.0\"}"); }, Kind::failed, "well-formed"},
        {"doctype",
         [](const QString& p) {
             server->serve(p,
                           R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]>
<rss version="2.0" xmlns:tw="urn:tarnwick:appcast:1"><channel><item><tw:version>9.0</tw:version>
<link>https://vendor.test/&b;</link></item></channel></rss>)");
         },
         Kind::failed, "document type"},
        {"huge",
         [](const QString& p) {
             QByteArray big = feed({{"9.0", page("9")}});
             big.insert(big.indexOf("<channel>"), QByteArray(50 << 20, ' '));
             server->serve(p, big);
         },
         Kind::failed, "larger than 1048576"},
        {"page on another host",
         [](const QString& p) {
             server->serve(p, feed({{"9.0", "https://evil.example/9"}}));
         },
         Kind::upToDate,
         {}},
        {"page behind user information",
         [](const QString& p) {
             server->serve(p, feed({{"9.0", "https://evil.example@" + server->baseURL().authority() + "/9"}}));
         },
         Kind::upToDate,
         {}},
        {"one element with 120,000 attributes",
         [](const QString& p) {
             QByteArray attributes;
             for (int i = 0; attributes.size() < UpdateController::maxFeedSize - 512; ++i)
                 attributes += " a" + QByteArray::number(i) + "=\"\"";
             server->serve(p, "<rss version=\"2.0\"><channel><item" + attributes + "/></channel></rss>");
         },
         Kind::failed, "attributes"},
        {"404", [](const QString& p) { server->serveStatus(p, 404); }, Kind::failed, "404"},
        {"500", [](const QString& p) { server->serveStatus(p, 500); }, Kind::failed, "500"},
        {"redirect to another host", [other](const QString& p) { server->serveRedirect(p, other); }, Kind::failed,
         "redirect"},
        {"redirect to http", [plain](const QString& p) { server->serveRedirect(p, plain); }, Kind::failed, "redirect"},
    };
    server->serve("/elsewhere.xml", feed({{"9.0", page("9")}}));
    server->serve("/plain.xml", feed({{"9.0", page("9")}}));
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const QString path = QStringLiteral("/feed-%1.xml").arg(n++);
        c.publish(path);
        UpdateController controller(configuration(path));
        QElapsedTimer timer;
        timer.start();
        const auto outcome = await(controller.check());
        EXPECT_LT(timer.elapsed(), 5000);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->kind, c.kind) << outcome->reason.toStdString();
        if (c.kind == Kind::available) {
            EXPECT_EQ(outcome->item.shortVersion, c.detail);
        }
        if (c.kind == Kind::failed) {
            EXPECT_FALSE(outcome->reason.isEmpty());
            EXPECT_TRUE(outcome->reason.contains(c.detail, Qt::CaseInsensitive)) << outcome->reason.toStdString();
        }
        EXPECT_EQ(controller.dialog(), nullptr);  // no one asked to see it
        EXPECT_EQ(defaults.contains(UpdateController::lastCheckKey), c.kind != Kind::failed);
        defaults.remove(UpdateController::lastCheckKey);
    }
    EXPECT_EQ(requestsFor("/elsewhere.xml"), 0);
    EXPECT_TRUE(launcher.opened().isEmpty());
}

TEST_F(UpdateControllerTest, StalledAnswerAndPlainFeedFail)
{
    server->serve("/slow.xml", feed({{"9.0", page("9")}}));
    server->delay("/slow.xml", 5);
    auto c = configuration("/slow.xml");
    c.transferLimit = std::chrono::milliseconds(500);
    UpdateController controller(c);
    const auto outcome = await(controller.check());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, Kind::failed);

    auto plain = configuration("/x.xml");
    plain.defaultFeed = QUrl(QStringLiteral("http://127.0.0.1:%1/x.xml").arg(server->baseURL().port()));
    server->serve("/x.xml", feed({{"9.0", page("9")}}));
    UpdateController insecure(plain);
    const auto refused = await(insecure.check());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, Kind::failed);
    EXPECT_EQ(requestsFor("/x.xml"), 0);
}

TEST_F(UpdateControllerTest, UserChecksJoinAndShowOneDialogPerOutcome)
{
    server->serve("/join.xml", feed({{"1.4", page("release/1.4")}}));
    UpdateController controller(configuration("/join.xml"));
    controller.checkForUpdates();
    controller.checkForUpdates();
    const auto outcome = await(controller.check());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(requestsFor("/join.xml"), 1);
    const auto dialogs = QApplication::topLevelWidgets();
    const auto shown = std::count_if(dialogs.begin(), dialogs.end(),
                                     [](QWidget* w) { return w->objectName() == "update.dialog" && w->isVisible(); });
    EXPECT_EQ(shown, 1);
    QDialog* dialog = controller.dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->findChild<QLabel*>("update.message")->text().contains("v1.4"));
    auto* open = dialog->findChild<QPushButton*>("update.openPage");
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->text(), language->bundle().text("update.app.openPage"));
    open->click();
    EXPECT_EQ(launcher.opened(), QList<QUrl>{QUrl(page("release/1.4"))});

    // Up to date and failure show no page button; the failure says why.
    server->serve("/join.xml", feed({{"1.0", page("release/1.0")}}));
    controller.checkForUpdates();
    ASSERT_TRUE(await(controller.check()));
    ASSERT_NE(controller.dialog(), nullptr);
    EXPECT_EQ(controller.dialog()->findChild<QPushButton*>("update.openPage"), nullptr);
    server->serveStatus("/join.xml", 500);
    controller.checkForUpdates();
    ASSERT_TRUE(await(controller.check()));
    ASSERT_NE(controller.dialog(), nullptr);
    EXPECT_EQ(controller.dialog()->findChild<QPushButton*>("update.openPage"), nullptr);
    EXPECT_TRUE(controller.dialog()->findChild<QLabel*>("update.message")->text().contains("500"));
    EXPECT_EQ(launcher.opened().size(), 1);
}

TEST_F(UpdateControllerTest, AutomaticFlagPersists)
{
    {
        UpdateController controller(configuration("/none.xml"));
        EXPECT_TRUE(controller.automaticallyChecksForUpdates());
        controller.setAutomaticallyChecksForUpdates(false);
        EXPECT_FALSE(controller.automaticallyChecksForUpdates());
    }
    UpdateController later(configuration("/none.xml"));
    EXPECT_FALSE(later.automaticallyChecksForUpdates());
    later.setAutomaticallyChecksForUpdates(true);
    EXPECT_TRUE(UpdateController(configuration("/none.xml")).automaticallyChecksForUpdates());
}

TEST_F(UpdateControllerTest, ScheduledChecksRunDailyAndSpeakOnlyOfNewerVersions)
{
    using namespace std::chrono;
    server->serve("/daily.xml", feed({{"1.0", page("1.0")}}));
    defaults.set(UpdateController::lastCheckKey, clock.addSecs(-3600));
    UpdateController controller(configuration("/daily.xml"));
    controller.start();
    controller.start();
    ASSERT_EQ(scheduled.size(), 1);
    EXPECT_EQ(scheduled[0].first, milliseconds(60000));

    // The last check is an hour old: nothing yet, the next look is when it turns a day old.
    clock = clock.addSecs(60);
    scheduled.takeFirst().second();
    EXPECT_EQ(requestsFor("/daily.xml"), 0);
    ASSERT_EQ(scheduled.size(), 1);
    EXPECT_EQ(scheduled[0].first, milliseconds(seconds(86400 - 3660)));

    // A day old: one silent check, then the next a day later.
    clock = clock.addSecs(86400 - 3660);
    scheduled.takeFirst().second();
    ASSERT_TRUE(await(controller.check()));
    EXPECT_EQ(requestsFor("/daily.xml"), 1);
    EXPECT_EQ(controller.dialog(), nullptr);
    EXPECT_EQ(defaults.date(UpdateController::lastCheckKey), clock);
    ASSERT_EQ(scheduled.size(), 1);
    EXPECT_EQ(scheduled[0].first, milliseconds(seconds(86400)));

    // A newer version found by a scheduled check is shown.
    server->serve("/daily.xml", feed({{"2.0", page("2.0")}}));
    clock = clock.addSecs(86400);
    scheduled.takeFirst().second();
    ASSERT_TRUE(await(controller.check()));
    EXPECT_EQ(requestsFor("/daily.xml"), 2);
    ASSERT_NE(controller.dialog(), nullptr);
    EXPECT_NE(controller.dialog()->findChild<QPushButton*>("update.openPage"), nullptr);

    // Turned off: the schedule keeps looking but asks nothing.
    controller.setAutomaticallyChecksForUpdates(false);
    clock = clock.addSecs(86400);
    scheduled.takeFirst().second();
    QCoreApplication::processEvents();
    EXPECT_EQ(requestsFor("/daily.xml"), 2);
    EXPECT_EQ(scheduled.size(), 1);
}

TEST_F(UpdateControllerTest, NeverCheckedRunsAMinuteAfterStart)
{
    server->serve("/first.xml", feed({{"1.0", page("1.0")}}));
    UpdateController controller(configuration("/first.xml"));
    controller.start();
    ASSERT_EQ(scheduled.size(), 1);
    scheduled.takeFirst().second();
    ASSERT_TRUE(await(controller.check()));
    EXPECT_EQ(requestsFor("/first.xml"), 1);
}

}  // namespace
}  // namespace tarnwick

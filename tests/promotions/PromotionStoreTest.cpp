/*
 * Tests the promotion list from its sources to the user's click. A store starts from a built-in
 * baseline or a signed copy on disk, and a refresh downloads a document and its signature from a
 * loopback server, replacing the list only if size, signature, version and system requirements all
 * hold. The fixture supplies fakes for settings, launcher, log and event sink, and a test sets the
 * baseline before it asks for a configuration. Building a second store on the same settings and
 * folder stands for the next start of the program.
 */
#include "TelemetryFixture.h"

#include "BuildConfig.h"
#include "core/Integrity.h"
#include "platform/gui/Launcher.h"
#include "promotions/PromotionStore.h"
#include "support/QtWarnings.h"
#include "support/TestKeys.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <sys/stat.h>

namespace tarnwick {
namespace {

// Without a minOS the key is left out altogether instead of being written as null.
QJsonObject item(const QString& id, const std::optional<QString>& minOS = std::nullopt)
{
    QJsonObject object{{"id", id}, {"title", QJsonObject{{"en", "Title " + id}}}, {"url", "https://example.com/" + id}};
    if (minOS)
        object["minOS"] = *minOS;
    return object;
}

// The signature covers exact bytes, so a test must serve the same array that it signed and not
// build the document a second time in another format.
QByteArray document(const QString& version, const QJsonArray& items)
{
    return QJsonDocument(QJsonObject{{"version", version}, {"items", items}}).toJson(QJsonDocument::Compact);
}

QStringList ids(const QList<PromotionItem>& items)
{
    QStringList out;
    for (const PromotionItem& i : items)
        out << i.id;
    return out;
}

// Holds everything a store refers to. Stores get pointers to the settings, platform and launcher,
// and callbacks that capture the fixture, so they have to be destroyed before it; local variables
// of a test are.
class PromotionStoreTest : public test::TelemetryFixture {
public:
    QTemporaryDir dir;
    // Kept apart from the telemetry settings in the base class, so the keys of the store and the
    // consent state do not mix.
    MemoryDefaults storeDefaults;
    test::TestKeys keys;
    FakeLauncher launcher;
    QStringList logLines;
    QList<std::pair<QString, QHash<QString, QString>>> events;
    // Copied when configuration() runs; a later change affects only stores configured after it.
    std::optional<PromotionConfig> baseline;

    QString cachePath() const { return dir.path() + "/data/promotions.json"; }
    QString sigPath() const { return dir.path() + "/data/promotions.sig"; }

    PromotionStore::Verify verifier()
    {
        const QString key = keys.publicKeyBase64();
        // The key is captured by value, so the returned function does not depend on the fixture.
        return [key](const QByteArray& data, const QString& signature) {
            return verifyEd25519Signature(data, signature, key);
        };
    }

    // With recordEvents the events land in the list above. With false, sendEvent stays unset and
    // events take the telemetry route to the server, which the consent test relies on.
    PromotionStore::Configuration configuration(bool recordEvents = true)
    {
        PromotionStore::Configuration c;
        c.webHost = server->baseURL();
        c.sslConfiguration = server->clientConfiguration();
        c.baseline = baseline;
        // Points at a file that is not there, so a test that sets no baseline really starts
        // without one.
        c.baselinePath = dir.path() + "/no-baseline.json";
        c.cachePath = cachePath();
        c.defaults = &storeDefaults;
        // Fixes the system version that every minOS in these tests is measured against.
        platform->os = "14.0.0";
        c.platform = platform.get();
        c.launcher = &launcher;
        c.verifySignature = verifier();
        c.telemetry = TelemetryFixture::configuration();
        if (recordEvents)
            c.sendEvent = [this](const QString& e, const QHash<QString, QString>& p) { events.append({e, p}); };
        c.log = [this](const QString& category, const QString& message) { logLines << category + ": " + message; };
        return c;
    }

    // value() throws if the document does not decode, so a mistake in a test's own items stops
    // that test at once.
    static PromotionConfig config(const QString& version, const QJsonArray& items)
    {
        return PromotionConfig::decode(document(version, items)).value();
    }

    void publish(const QByteArray& doc, const QByteArray& sig)
    {
        server->serve("/cleanup/promotions/promotions.json", doc);
        server->serve("/cleanup/promotions/promotions.sig", sig);
    }
    QByteArray sign(const QByteArray& doc) { return keys.signBase64(doc).toLatin1(); }

    // Both files are closed when the function returns, which flushes them; the store must be
    // created only after that.
    void writeCache(const QByteArray& doc, const QByteArray& sig)
    {
        QDir().mkpath(dir.path() + "/data");
        QFile d(cachePath());
        ASSERT_TRUE(d.open(QIODevice::WriteOnly));
        d.write(doc);
        QFile s(sigPath());
        ASSERT_TRUE(s.open(QIODevice::WriteOnly));
        s.write(sig);
    }
    static QByteArray contentOf(const QString& path)
    {
        QFile f(path);
        // The marker tells a missing file from an empty one when contents are compared.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
};

TEST_F(PromotionStoreTest, OnlyAStrictlyNewerSignedDownloadIsTakenAndCachedAsItsBytes)
{
    // Order matters here: the baseline puts version 3 on record, the first download ties with it,
    // and the second exceeds it.
    baseline = config("3", {item("base")});
    PromotionStore store(configuration());
    EXPECT_EQ(ids(store.items()), QStringList{"base"});
    EXPECT_EQ(storeDefaults.string(PromotionStore::versionKey), "3");
    QSignalSpy changed(&store, &PromotionStore::itemsChanged);

    // Same version but another id, so taking the tie by mistake would show in the list. It is
    // properly signed, which leaves the version as the only reason to refuse it.
    const QByteArray same = document("3", {item("same")});
    publish(same, sign(same));
    ASSERT_TRUE(await(store.refresh()));
    EXPECT_EQ(ids(store.items()), QStringList{"base"});
    EXPECT_FALSE(QFile::exists(cachePath()));

    // Odd spacing, so a re-encoded copy would differ from the download.
    const QByteArray newer = "{ \"version\" : \"3.1\",\n  \"items\": [" + QJsonDocument(item("new")).toJson() + "] }";
    // The line end after the signature must not spoil the check, and it has to reach the cached
    // file unchanged.
    publish(newer, sign(newer) + "\n");
    ASSERT_TRUE(await(store.refresh()));
    EXPECT_EQ(ids(store.items()), QStringList{"new"});
    // The spy has watched both refreshes, so a count of one also proves that the refused tie
    // emitted nothing.
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(storeDefaults.string(PromotionStore::versionKey), "3.1");
    EXPECT_EQ(contentOf(cachePath()), newer);
    EXPECT_EQ(contentOf(sigPath()), sign(newer) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(cachePath()).constData(), &st), 0);
    // Only the owner may read or write the cached copy, whatever the umask of the process would
    // have allowed.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(logLines.isEmpty());

    // The next start takes the cached copy over the older baseline.
    PromotionStore next(configuration());
    EXPECT_EQ(ids(next.items()), QStringList{"new"});
}

// The cache wins only if its signature holds, it decodes and its version is higher than the
// baseline's. In all other cases the baseline stands, or nothing if there is none.
TEST_F(PromotionStoreTest, CreationChoosesBetweenCacheAndBaseline)
{
    struct Case {
        const char* name;
        std::optional<QString> cacheVersion, baselineVersion;
        std::function<void(QByteArray& doc, QByteArray& sig)> spoil;  // applied to the cached copy
        QStringList shown;
        std::optional<QString> version;
    };
    // Versions compare by number, so 4.9 loses to 5. The edit on disk swaps "cache" for "evil!",
    // text of the same length, so only the signature can reveal it.
    const std::vector<Case> cases = {
        {"tie keeps the baseline", "5", "5", {}, {"baseline"}, "5"},
        {"newer cache", "6", "5", {}, {"cache"}, "6"},
        {"older cache", "4.9", "5", {}, {"baseline"}, "5"},
        {"cache only", "2", std::nullopt, {}, {"cache"}, "2"},
        {"baseline only", std::nullopt, "1", {}, {"baseline"}, "1"},
        {"neither", std::nullopt, std::nullopt, {}, {}, std::nullopt},
        {"cache edited on disk",
         "6",
         "5",
         [](QByteArray& doc, QByteArray&) { doc.replace("cache", "evil!"); },
         {"baseline"},
         "5"},
        {"cache without its signature",
         "6",
         std::nullopt,
         [](QByteArray&, QByteArray& sig) { sig.clear(); },
         {},
         std::nullopt},
        {"cache undecodable though signed",
         "6",
         "5",
         [this](QByteArray& doc, QByteArray& sig) {
             // Signed again after the change, so the signature passes and decoding alone has to
             // refuse the copy.
             doc = "[1]";
             sig = sign(doc);
         },
         {"baseline"},
         "5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Otherwise the cached pair of the previous case would still be there for the cases that
        // write none.
        QDir(dir.path() + "/data").removeRecursively();
        // A stale version higher than any in the table. It must neither block the choice nor
        // survive it: the store replaces it with the version shown, or removes it when nothing is
        // shown.
        storeDefaults.set(PromotionStore::versionKey, "99");
        baseline = c.baselineVersion ? std::optional(config(*c.baselineVersion, {item("baseline")})) : std::nullopt;
        if (c.cacheVersion) {
            QByteArray doc = document(*c.cacheVersion, {item("cache")});
            QByteArray sig = sign(doc);
            if (c.spoil)
                c.spoil(doc, sig);
            writeCache(doc, sig);
        }
        // Created last, because the choice between cache and baseline is made during construction.
        PromotionStore store(configuration());
        EXPECT_EQ(ids(store.items()), c.shown);
        EXPECT_EQ(storeDefaults.string(PromotionStore::versionKey), c.version);
    }
}

TEST_F(PromotionStoreTest, BaselineResourceShipsOnlyOurOwnCards)
{
    PromotionStore::Configuration c = configuration();
    // Replaces the absent file from configuration() with the list compiled into the program. The
    // baseline member is unset here, so the path is what supplies the items.
    c.baselinePath = ":/baseline-promotions.json";
    PromotionStore store(c);
    ASSERT_FALSE(store.items().isEmpty());
    EXPECT_LE(store.items().size(), 2);
    for (const PromotionItem& i : store.items()) {
        SCOPED_TRACE(i.id.toStdString());
        // Without a minimum version the built-in cards cannot be filtered out on an older system.
        EXPECT_FALSE(i.minOS.has_value());
        EXPECT_EQ(QUrl(i.url).scheme(), "https");
        // Compares hosts only, so the path of a card may change freely while it stays on the
        // configured site.
        EXPECT_EQ(QUrl(i.url).host(), QUrl(TARNWICK_WEB_HOST).host());
        for (const char* language : {"en", "zh-Hans"}) {
            EXPECT_FALSE(i.title.value(language).isEmpty()) << language;
            EXPECT_FALSE(i.localizedDesc(language).value_or("").isEmpty()) << language;
        }
    }
}

TEST_F(PromotionStoreTest, ItemsForANewerSystemAreDropped)
{
    baseline = config("1", {item("old")});
    PromotionStore store(configuration());
    // The fake system is 14.0.0: "14" counts as met although it has fewer parts, "13.9" is lower,
    // and "14.1" is the one that drops out. An item without minOS passes.
    EXPECT_EQ(ids(store.supportedItems(
                  config("2", {item("a", "14"), item("b", "14.1"), item("c"), item("d", "13.9")}).items)),
              (QStringList{"a", "c", "d"}));

    // A download whose every item needs a newer system changes nothing, now or at the next start.
    const QByteArray doc = document("2", {item("future", "15")});
    publish(doc, sign(doc));
    ASSERT_TRUE(await(store.refresh()));
    EXPECT_EQ(ids(store.items()), QStringList{"old"});
    EXPECT_FALSE(QFile::exists(cachePath()));
    // Had the version moved to 2, the store would record a list it never showed.
    EXPECT_EQ(storeDefaults.string(PromotionStore::versionKey), "1");
    PromotionStore next(configuration());
    EXPECT_EQ(ids(next.items()), QStringList{"old"});
}

TEST_F(PromotionStoreTest, SignatureChecksOnTheExactBytes)
{
    const QByteArray original = document("7", {item("signed")});
    // Equal as JSON but not as bytes, so the signature of the original must fail on it. A check
    // made on parsed content would wrongly accept it.
    const QByteArray reindented = QJsonDocument::fromJson(original).toJson(QJsonDocument::Indented);
    struct Case {
        const char* name;
        QByteArray doc;
        // Run inside the loop, since all cases share one server path and each has to replace the
        // answer left by the one before.
        std::function<void()> serveSignature;
        // A signature that arrives but does not verify is logged as rejected, and so is one
        // answered with status 500. One over the size limit counts as a failed download and stays
        // silent.
        bool logged;
    };
    const std::vector<Case> cases = {
        {"re-indented document", reindented,
         [&] { server->serve("/cleanup/promotions/promotions.sig", sign(original)); }, true},
        {"HTML error page as signature", original,
         [&] { server->serve("/cleanup/promotions/promotions.sig", "<html><body>502 Bad Gateway</body></html>"); },
         true},
        {"signature answered 500", original, [&] { server->serveStatus("/cleanup/promotions/promotions.sig", 500); },
         true},
        {"signature not UTF-8", original, [&] { server->serve("/cleanup/promotions/promotions.sig", "\xff\xfe\x00"); },
         true},
        {"signature over 4 KiB", original,
         [&] { server->serve("/cleanup/promotions/promotions.sig", sign(original) + QByteArray(5000, ' ')); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logLines.clear();
        baseline = config("1", {item("old")});
        // The previous store left its version in the shared settings; removing it gives each case
        // the same start.
        storeDefaults.remove(PromotionStore::versionKey);
        PromotionStore store(configuration());
        server->serve("/cleanup/promotions/promotions.json", c.doc);
        c.serveSignature();
        ASSERT_TRUE(await(store.refresh()));
        EXPECT_EQ(ids(store.items()), QStringList{"old"});
        EXPECT_FALSE(QFile::exists(cachePath()));
        EXPECT_EQ(logLines, c.logged ? QStringList{"promotion: promotions.rejected bad signature"} : QStringList{});
    }
}

TEST_F(PromotionStoreTest, DownloadsAreBoundedInSizeAndTime)
{
    // A separate server, so endless and delayed answers cannot hold up the other tests of the
    // suite.
    test::LoopbackHttpsServer own;
    ASSERT_TRUE(own.isRunning());
    baseline = config("1", {item("old")});
    PromotionStore::Configuration c = configuration();
    c.webHost = own.baseURL();
    c.sslConfiguration = own.clientConfiguration();
    // Far below the 20000 ms the test waits, so a refresh that finishes in time was ended by the
    // store's own limits.
    c.transferLimit = std::chrono::milliseconds(800);
    const QByteArray doc = document("2", {item("new")});

    // An endless document stops at the bound.
    own.serveEndless("/cleanup/promotions/promotions.json");
    // The signature is valid and prompt, which leaves the document as the only cause of failure.
    own.serve("/cleanup/promotions/promotions.sig", sign(doc));
    {
        PromotionStore store(c);
        ASSERT_TRUE(await(store.refresh(), 20000));
        EXPECT_EQ(ids(store.items()), QStringList{"old"});
    }
    // A document just over 1 MiB, correctly signed, is a failed download too.
    QByteArray big = document("2", {item("new")});
    // Inserted right after the opening brace, so the result is still valid JSON. The padding alone
    // is as long as the limit, and the text around it takes the document just past it.
    big.insert(1, QByteArray("\"pad\":\"") + QByteArray(PromotionStore::maxDocumentSize, 'p') + "\",");
    own.serve("/cleanup/promotions/promotions.json", big);
    // Signed over the padded bytes, so the size is the only thing wrong with this download.
    own.serve("/cleanup/promotions/promotions.sig", sign(big));
    {
        PromotionStore store(c);
        ASSERT_TRUE(await(store.refresh(), 20000));
        EXPECT_EQ(ids(store.items()), QStringList{"old"});
    }
    // A silent host: the refresh ends by the transfer time-out.
    own.serve("/cleanup/promotions/promotions.json", doc);
    own.delay("/cleanup/promotions/promotions.json", 30);
    {
        PromotionStore store(c);
        QElapsedTimer timer;
        timer.start();
        ASSERT_TRUE(await(store.refresh(), 20000));
        EXPECT_LT(timer.elapsed(), 20000);
        EXPECT_EQ(ids(store.items()), QStringList{"old"});
    }
    // A document that fails ends the signature's download, still under way, without Qt warning of a read
    // on the ended reply.
    own.delay("/cleanup/promotions/promotions.json", 0);
    own.serveStatus("/cleanup/promotions/promotions.json", 503);
    own.serve("/cleanup/promotions/promotions.sig", sign(doc));
    own.delay("/cleanup/promotions/promotions.sig", 30);
    {
        PromotionStore store(c);
        bool ended = false;
        // The wait runs inside the capture, as the ended reply would warn while events are
        // processed. The outcome is carried out in a variable and checked afterwards.
        const QStringList warnings = test::qtWarningsDuring([&] { ended = await(store.refresh(), 20000); });
        EXPECT_TRUE(ended);
        EXPECT_EQ(ids(store.items()), QStringList{"old"});
        EXPECT_EQ(warnings, QStringList());
    }
    EXPECT_FALSE(QFile::exists(cachePath()));
    // Failed downloads are not logged, unlike the rejected signatures of the test above.
    EXPECT_TRUE(logLines.isEmpty());
}

TEST(PromotionConfig, DecodingIsStrict)
{
    // Carries unknown keys at both levels, a list among them, and a null image. Unknown keys are
    // ignored and null reads like an absent optional field.
    const QByteArray good = R"({"version":"1","items":[{"id":"a","title":{"en":"A"},"url":"https://x/",
        "icon":"gift","image":null,"desc":{"en":"d"},"minOS":"14","extra":[1,2]}],"more":true})";
    const auto decoded = PromotionConfig::decode(good);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->items.size(), 1);
    EXPECT_EQ(decoded->items[0].icon, "gift");
    EXPECT_EQ(decoded->items[0].image, std::nullopt);
    EXPECT_EQ(decoded->items[0].minOS, "14");

    // One bad item refuses the whole document; it is not skipped. The same goes for optional
    // fields: an icon of 5 or a minOS of 14 without quotes is an error, not a missing value.
    const std::vector<std::pair<const char*, QByteArray>> bad = {
        {"no version", R"({"items":[]})"},
        {"numeric version", R"({"version":3,"items":[]})"},
        {"no items", R"({"version":"1"})"},
        {"items not a list", R"({"version":"1","items":{}})"},
        {"item without id", R"({"version":"1","items":[{"title":{"en":"A"},"url":"u"}]})"},
        {"item without url", R"({"version":"1","items":[{"id":"a","title":{"en":"A"}}]})"},
        {"item without title", R"({"version":"1","items":[{"id":"a","url":"u"}]})"},
        {"title a string", R"({"version":"1","items":[{"id":"a","title":"A","url":"u"}]})"},
        {"title value a number", R"({"version":"1","items":[{"id":"a","title":{"en":1},"url":"u"}]})"},
        {"desc a list", R"({"version":"1","items":[{"id":"a","title":{},"url":"u","desc":[]}]})"},
        {"icon a number", R"({"version":"1","items":[{"id":"a","title":{},"url":"u","icon":5}]})"},
        {"minOS a number", R"({"version":"1","items":[{"id":"a","title":{},"url":"u","minOS":14}]})"},
        {"item not an object", R"({"version":"1","items":["a"]})"},
        {"root a list", R"([])"},
        {"not JSON", "<html>"},
        {"invalid UTF-8", "{\"version\":\"\xff\",\"items\":[]}"},
    };
    for (const auto& [name, json] : bad)
        EXPECT_FALSE(PromotionConfig::decode(json).has_value()) << name;
}

TEST(PromotionItem, LocalisedTexts)
{
    struct Case {
        const char* name;
        QMap<QString, QString> title;
        QString language;
        QString shown;
    };
    // The language is shortened from the right until a text is found: "zh-Hans-CN" reaches
    // "zh-Hans" before "zh". An empty text is passed over on the way to English, but an empty
    // English title is final, and only without one does the id appear.
    const std::vector<Case> cases = {
        {"pt-BR finds pt", {{"pt", "Olá"}, {"en", "Hello"}}, "pt-BR", "Olá"},
        {"empty pt falls back to en", {{"pt", ""}, {"en", "Hello"}}, "pt-BR", "Hello"},
        {"neither gives the id", {{"de", "Hallo"}}, "pt-BR", "summer"},
        {"longest prefix first", {{"zh-Hans", "你好"}, {"zh", "您好"}}, "zh-Hans-CN", "你好"},
        {"empty en is still used", {{"en", ""}}, "fr", ""},
    };
    for (const Case& c : cases) {
        PromotionItem i;
        i.id = "summer";
        i.title = c.title;
        EXPECT_EQ(i.localizedTitle(c.language), c.shown) << c.name;
    }
    PromotionItem i;
    i.id = "x";
    EXPECT_EQ(i.localizedDesc("en"), std::nullopt);
    i.desc = QMap<QString, QString>{{"en", "English"}, {"zh-Hans", "中文"}};
    EXPECT_EQ(i.localizedDesc("zh-Hans-CN"), "中文");
    EXPECT_EQ(i.localizedDesc("fr"), "English");
    i.desc = QMap<QString, QString>{{"de", "Deutsch"}};
    // Unlike a title, a description has no last resort: with neither the language nor English
    // present it is simply absent.
    EXPECT_EQ(i.localizedDesc("fr"), std::nullopt);
}

TEST_F(PromotionStoreTest, DismissedIdsStayHidden)
{
    baseline = config("1", {item("a"), item("b"), item("c")});
    {
        PromotionStore store(configuration());
        QSignalSpy dismissed(&store, &PromotionStore::dismissedIDsChanged);
        // Dismissing filters only what visibleItems() returns; items() keeps the full list.
        store.dismiss("b");
        EXPECT_EQ(dismissed.size(), 1);
        EXPECT_EQ(ids(store.visibleItems()), (QStringList{"a", "c"}));
        EXPECT_EQ(ids(store.items()), (QStringList{"a", "b", "c"}));
    }
    // The first store is gone by now, so the id must have been saved when it was dismissed or on
    // destruction.
    EXPECT_EQ(storeDefaults.stringArray(PromotionStore::dismissedIDsKey), QStringList{"b"});
    // A new list that brings "b" back: the dismissal belongs to the id and outlasts the version it
    // was made under.
    baseline = config("2", {item("b"), item("d")});
    PromotionStore later(configuration());
    EXPECT_EQ(ids(later.visibleItems()), QStringList{"d"});
}

TEST_F(PromotionStoreTest, ClicksOpenOnlyWebLinksWithTheCampaignAppended)
{
    consent();
    struct Case {
        const char* name;
        QString link;
        std::optional<QString> opened;
    };
    // The placement becomes utm_campaign. The parameters go behind an existing query and before
    // the fragment, and a utm_source already in the link is kept beside the added one. Links that
    // are not web addresses, or do not parse, open nothing.
    const std::vector<Case> cases = {
        {"plain", "https://example.com/p",
         "https://example.com/p?utm_source=pendrake&utm_medium=app&utm_campaign=home"},
        {"own query kept first", "https://example.com/p?ref=a%20b&utm_source=x#top",
         "https://example.com/p?ref=a%20b&utm_source=x&utm_source=pendrake&utm_medium=app&utm_campaign=home#top"},
        {"javascript", "javascript:alert(1)", std::nullopt},
        {"file", "file:///etc/passwd", std::nullopt},
        {"unparsable", "https://exa mple.com/", std::nullopt},
    };
    baseline = config("1", {});
    PromotionStore store(configuration());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The launcher collects links over the whole loop, so each case compares with the count
        // before its click.
        const qsizetype before = launcher.opened().size();
        events.clear();
        PromotionItem i;
        i.id = "summer";
        i.url = c.link;
        store.recordClick(i, "home");
        ASSERT_EQ(events.size(), 1);  // the click counts whether or not anything opens
        EXPECT_EQ(events[0].first, "promo.click");
        EXPECT_EQ(events[0].second, (QHash<QString, QString>{{"id", "summer"}, {"placement", "home"}}));
        const auto opened = launcher.opened();
        ASSERT_EQ(opened.size(), before + (c.opened ? 1 : 0));
        if (c.opened) {
            // Compared fully encoded, so the %20 of the original link must come through as it was.
            EXPECT_EQ(opened.back().toString(QUrl::FullyEncoded), *c.opened);
        }
    }
    // The list still holds the click of the last case, so this event is the second, at index 1.
    store.recordImpression(PromotionItem{.id = "summer"}, "done");
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[1].first, "promo.impression");
    EXPECT_EQ(events[1].second.value("placement"), "done");
}

TEST_F(PromotionStoreTest, EventsReachTheServerOnlyWithConsent)
{
    baseline = config("1", {item("summer")});
    PromotionStore store(configuration(false));
    // The server is shared by the suite and may hold requests from earlier tests, so the test
    // counts from here.
    const qsizetype before = server->received("/api/track/cleanup-event").size();
    store.recordImpression(store.items()[0], "home");
    store.recordClick(store.items()[0], "home");
    EXPECT_EQ(launcher.opened().size(), 1);  // the link opens without consent too

    consent();
    store.recordImpression(store.items()[0], "done");
    // Sending needs the event loop, so the wait keeps processing events; the deadline ends it if
    // no request arrives.
    QDeadlineTimer deadline(20000);
    while (server->received("/api/track/cleanup-event").size() == before && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const auto requests = server->received("/api/track/cleanup-event");
    // Exactly one more: the impression and click recorded before consent must be neither sent nor
    // held back for later delivery.
    ASSERT_EQ(requests.size(), before + 1);
    const QJsonObject body = json(requests.back().body);
    EXPECT_EQ(body["event"], "promo.impression");
    EXPECT_EQ(body["id"], "summer");
    EXPECT_EQ(body["placement"], "done");
}

}  // namespace
}  // namespace tarnwick

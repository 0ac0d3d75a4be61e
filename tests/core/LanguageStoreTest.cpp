#include "core/LanguageStore.h"
#include "core/OutsideWords.h"
#include "core/PluralRules.h"

#include "platform/home/Defaults.h"
#include "platform/system/PlatformInfo.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace tarnwick {
namespace {

class LanguageStoreTest : public ::testing::Test {
public:
    QTemporaryDir dir;
    MemoryDefaults defaults;
    FakePlatformInfo platform;

    void table(const QString& language, const QJsonObject& texts)
    {
        QFile f(dir.path() + "/" + language + ".json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(texts).toJson());
    }
    void SetUp() override
    {
        table("en", {{"a", "A"}, {"b", "B"}, {"menu.quit", "Quit"}});
        table("zh-Hans", {{"a", "甲"}, {"InfoPlist.CFBundleDisplayName", "显示名"}});
        table("ja", {{"a", "エー"}});
    }
    std::unique_ptr<LanguageStore> make()
    {
        return std::make_unique<LanguageStore>(LanguageStore::Configuration{dir.path(), &defaults, &platform});
    }
};

TEST_F(LanguageStoreTest, SystemChoiceFollowsPreferredLanguages)
{
    platform.languages = {"zh-Hans-CN", "en-US"};
    defaults.set("AppleLanguages", QStringList{"ja"});
    auto store = make();
    EXPECT_EQ(store->selectedLanguage(), "system");
    EXPECT_EQ(store->effectiveLanguage(), "zh-Hans-CN");
    EXPECT_FALSE(defaults.contains("AppleLanguages"));
    EXPECT_EQ(store->bundle().language(), "zh-Hans");
    EXPECT_EQ(store->localized("a"), "甲");
    EXPECT_EQ(store->localized("b"), "B");      // English fallback
    EXPECT_EQ(store->bundle().text("b"), "b");  // the plain look-up has none
    EXPECT_EQ(store->localized("missing"), "missing");
    EXPECT_EQ(store->appDisplayName(), "显示名");

    platform.languages = {};
    auto english = make();
    EXPECT_EQ(english->effectiveLanguage(), "en");
    EXPECT_EQ(english->bundle().language(), "en");
    EXPECT_EQ(english->appDisplayName(), "Tarnwick");

    platform.languages = {"zh-CN"};  // Simplified script implied by the region
    EXPECT_EQ(make()->bundle().language(), "zh-Hans");
}

// The layout follows the table shown, not the language asked for: only an RTL table mirrors the window.
TEST_F(LanguageStoreTest, DirectionIsThatOfTheTableShown)
{
    const struct {
        bool arabicTable;
        const char* choice;
        QStringList preferred;
        const char* shown;
        bool rightToLeft;
    } cases[] = {
        {false, "ar", {"en-US"}, "en", false},    {false, "system", {"ar-EG"}, "en", false},
        {true, "ar", {"en-US"}, "ar", true},      {true, "system", {"ar-EG", "en-US"}, "ar", true},
        {true, "system", {"ar-SA"}, "ar", true},  {true, "ja", {"ar-EG"}, "ja", false},
        {true, "system", {"fr-FR"}, "en", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.choice) + " " + c.preferred.first().toStdString() + (c.arabicTable ? " +ar" : ""));
        if (c.arabicTable)
            table("ar", {{"a", QString::fromUtf8("ألف")}});
        else
            QFile::remove(dir.path() + "/ar.json");
        platform.languages = c.preferred;
        defaults.set("appLanguage", QString::fromLatin1(c.choice));
        auto store = make();
        EXPECT_EQ(store->bundle().language(), QString::fromLatin1(c.shown));
        EXPECT_EQ(store->isRightToLeft(), c.rightToLeft);
    }
    // A change of choice turns it with the table.
    table("ar", {{"a", QString::fromUtf8("ألف")}});
    defaults.set("appLanguage", "en");
    auto store = make();
    store->setSelectedLanguage("ar");
    EXPECT_TRUE(store->isRightToLeft());
    store->setSelectedLanguage("de");
    EXPECT_FALSE(store->isRightToLeft());
}

TEST_F(LanguageStoreTest, ChangingTheChoice)
{
    auto store = make();
    QSignalSpy tokens(store.get(), &LanguageStore::tokenChanged);
    QSignalSpy changed(store.get(), &LanguageStore::languageChanged);
    store->setSelectedLanguage("ja");
    EXPECT_EQ(defaults.string("appLanguage"), "ja");
    EXPECT_EQ(defaults.stringArray("AppleLanguages"), QStringList{"ja"});
    EXPECT_EQ(store->effectiveLanguage(), "ja");
    EXPECT_EQ(store->bundle().language(), "ja");
    EXPECT_EQ(store->localized("a"), "エー");
    EXPECT_EQ(store->token(), 1);
    EXPECT_EQ(tokens.size(), 1);
    EXPECT_EQ(changed.size(), 0);  // announced from the event loop, not inside the setter
    QCoreApplication::processEvents();
    EXPECT_EQ(changed.size(), 1);

    platform.languages = {"en-GB"};
    store->setSelectedLanguage("system");
    EXPECT_FALSE(defaults.contains("AppleLanguages"));
    EXPECT_EQ(store->bundle().language(), "en");
    EXPECT_EQ(store->token(), 2);
}

// Workers (a transfer, a verification) read texts while the user switches the language on the GUI
// thread: every read is a whole text of one table, and a held table keeps its language.
TEST_F(LanguageStoreTest, TextsReadOnAnotherThreadWhileTheLanguageChanges)
{
    auto store = make();
    const QStringList whole = {"A", "甲", "エー"};
    std::atomic<bool> stop = false;
    std::atomic<int> torn = 0, reads = 0;
    std::thread worker([&] {
        const std::shared_ptr<const LanguageStore::Table> held = store->snapshot();
        const QString heldLanguage = held->language(), heldText = held->text("a");
        while (!stop) {
            if (!whole.contains(store->bundle().text("a")) || held->language() != heldLanguage ||
                held->text("a") != heldText)
                ++torn;
            ++reads;
        }
    });
    const QStringList languages = {"ja", "zh-Hans", "en"};
    for (int i = 0; i < 3000 || reads < 1000; ++i)
        store->setSelectedLanguage(languages[i % 3]);
    stop = true;
    worker.join();
    EXPECT_EQ(torn, 0);
}

TEST_F(LanguageStoreTest, EveryPickerCodeIsAChoiceAndUnshippedOnesReadTheMainTable)
{
    platform.languages = {"ja-JP"};
    ASSERT_EQ(LanguageStore::pickerLanguages().size(), 20);
    for (const QString& code : LanguageStore::pickerLanguages()) {
        SCOPED_TRACE(code.toStdString());
        defaults.set("appLanguage", code);
        auto store = make();
        EXPECT_EQ(store->selectedLanguage(), code);
        EXPECT_EQ(store->effectiveLanguage(), code);
        EXPECT_EQ(defaults.stringArray("AppleLanguages"), QStringList{code});
        // Shipped here: en, zh-Hans, ja. Any other code reads the system language's table.
        const bool shipped = code == "en" || code == "zh-Hans" || code == "ja";
        EXPECT_EQ(store->bundle().language(), shipped ? code : QString("ja"));
    }

    // Arabic without a table of its own: English texts (the system's best table).
    platform.languages = {"sv-SE"};
    defaults.set("appLanguage", "ar");
    auto arabic = make();
    EXPECT_EQ(arabic->effectiveLanguage(), "ar");
    EXPECT_EQ(arabic->bundle().language(), "en");
    EXPECT_EQ(arabic->localized("b"), "B");

    // Anything the picker does not offer acts as "system".
    platform.languages = {"ja-JP"};
    for (const char* foreign : {"../en", "pt-br", "sv", "fr-FR", ""}) {
        SCOPED_TRACE(foreign);
        defaults.set("appLanguage", QString::fromLatin1(foreign));
        auto store = make();
        EXPECT_EQ(store->selectedLanguage(), "system");
        EXPECT_EQ(store->effectiveLanguage(), "ja-JP");
        EXPECT_FALSE(defaults.contains("AppleLanguages"));
        EXPECT_EQ(store->bundle().language(), "ja");
    }
    auto store = make();
    store->setSelectedLanguage("fr");
    EXPECT_EQ(store->selectedLanguage(), "fr");
    EXPECT_EQ(store->bundle().language(), "ja");
    EXPECT_EQ(store->token(), 1);
}

TEST_F(LanguageStoreTest, WithoutEnglishMissingKeysShowTheKey)
{
    QFile::remove(dir.path() + "/en.json");
    defaults.set("appLanguage", "ja");
    auto store = make();
    EXPECT_EQ(store->localized("b"), "b");
    EXPECT_EQ(store->localized("a"), "エー");
}

// Each language's plural form for a whole count, by the Unicode rules: English and German tell one from the
// rest, French counts 0 as one too, Russian and Polish have few and many, Arabic has all six, and Chinese or
// Japanese one form for every count. A language the rules do not know takes the general form.
TEST(PluralRules, FormsOfEachLanguage)
{
    const struct {
        const char* language;
        QList<std::pair<qint64, const char*>> forms;
    } cases[] = {
        {"en", {{0, "other"}, {1, "one"}, {2, "other"}, {11, "other"}, {21, "other"}, {-1, "one"}}},
        {"de", {{1, "one"}, {101, "other"}}},
        {"pt-BR", {{0, "one"}, {1, "one"}, {2, "other"}}},
        {"fr", {{0, "one"}, {1, "one"}, {2, "other"}}},
        {"ru", {{1, "one"}, {21, "one"}, {11, "many"}, {2, "few"}, {24, "few"}, {12, "many"}, {5, "many"}, {0, "many"},
                {111, "many"}, {101, "one"}}},
        {"uk", {{31, "one"}, {3, "few"}, {14, "many"}}},
        {"pl", {{1, "one"}, {21, "many"}, {22, "few"}, {12, "many"}, {5, "many"}}},
        {"ar", {{0, "zero"}, {1, "one"}, {2, "two"}, {3, "few"}, {110, "few"}, {11, "many"}, {199, "many"}, {100, "other"},
                {102, "other"}}},
        {"zh-Hans", {{0, "other"}, {1, "other"}, {2, "other"}}},
        {"ja", {{1, "other"}}},
        {"xx", {{1, "other"}}},
    };
    for (const auto& c : cases)
        for (const auto& [count, form] : c.forms)
            EXPECT_EQ(pluralCategory(QString::fromLatin1(c.language), count), QString::fromLatin1(form))
                << c.language << " " << count;
}

// A text that counts takes its table's variant for the count's form, else its own text; the variant follows the
// table the text comes from, and a filled-in text the form of its first whole-number argument.
TEST_F(LanguageStoreTest, PluralTextsFollowTheTablesOwnLanguage)
{
    table("en", {{"n.files", "%d files"}, {"n.files#one", "%d file"}, {"only.en", "%d things"},
                 {"only.en#one", "%d thing"}, {"size.files", "%@ in %d files"}, {"size.files#one", "%@ in %d file"}});
    table("zh-Hans", {{"n.files", "%d 个文件"}});
    auto store = make();
    store->setSelectedLanguage("en");
    const LanguageStore::Table& en = store->bundle();
    EXPECT_EQ(en.plural("n.files", 1), "%d file");
    EXPECT_EQ(en.plural("n.files", 0), "%d files");
    EXPECT_EQ(en.plural("n.files", 2), "%d files");
    EXPECT_EQ(en.plural("missing", 1), "missing");
    EXPECT_EQ(en.textFor("size.files", {QStringLiteral("1 MB"), 1}), "%@ in %d file");
    EXPECT_EQ(en.textFor("size.files", {QStringLiteral("1 MB"), qlonglong(3)}), "%@ in %d files");
    EXPECT_EQ(en.textFor("size.files", {QStringLiteral("1 MB")}), "%@ in %d files");

    store->setSelectedLanguage("zh-Hans");
    EXPECT_EQ(store->bundle().plural("n.files", 1), "%d 个文件");
    EXPECT_EQ(store->localizedPlural("n.files", 1), "%d 个文件");
    // Falling back to English, the English form.
    EXPECT_EQ(store->localizedPlural("only.en", 1), "%d thing");
    EXPECT_EQ(store->localizedPlural("only.en", 4), "%d things");
}

// Dates and numbers are written in the shown table's language with the system's region: Chinese chosen on an
// American English system writes "zh-Hans-US"; a choice without a table of its own writes the table it shows.
TEST_F(LanguageStoreTest, LocaleIsTheShownTablesLanguageInTheSystemsRegion)
{
    platform.languages = {"en-US"};
    const struct {
        const char* choice;
        const char* region;
        const char* locale;
    } cases[] = {{"zh-Hans", "US", "zh-Hans-US"}, {"en", "DE", "en-DE"}, {"fr", "FR", "en-FR"},
                 {"ja", "", "ja"},                {"en", "001", "en"}};
    for (const auto& c : cases) {
        platform.region = QString::fromLatin1(c.region);
        defaults.set("appLanguage", QString::fromLatin1(c.choice));
        EXPECT_EQ(make()->localeName(), QString::fromLatin1(c.locale)) << c.choice;
    }
}

// Words from outside the tables speak the table's language: known system errors and helper replies in its own
// words, the rest inside a sentence of it; the table's own texts pass as they are.
TEST(OutsideWords, SaidInTheTablesLanguage)
{
    const LanguageStore::Table en = *LanguageStore::Table::load(":/i18n/en.json", "en");
    const LanguageStore::Table zh = *LanguageStore::Table::load(":/i18n/zh-Hans.json", "zh-Hans");
    const QString denied = QString::fromLocal8Bit(std::strerror(EACCES));
    const struct {
        QString words;
        QString english, chinese;
    } cases[] = {
        {denied, "Permission denied.", QString::fromUtf8("没有权限。")},
        {"No space left on device", "The disk is full.", QString::fromUtf8("磁盘已满。")},
        {"not authorized", "The administrator did not authorize it.", QString::fromUtf8("未获得管理员授权。")},
        {"connection refused by server", "The helper refused the connection.",
         QString::fromUtf8("特权助手拒绝了连接。")},
        {"  snapshot not found\n", "The snapshot no longer exists.", QString::fromUtf8("快照已不存在。")},
        {"snapper: unknown config", "The system reported: snapper: unknown config",
         QString::fromUtf8("系统报告：snapper: unknown config")},
        {"The Trash could not be opened: " + denied, "The Trash could not be opened: Permission denied.",
         QString::fromUtf8("无法打开回收站：没有权限。")},
        {"No Trash was found on the file system of /media/u/stick", "No Trash was found on the disk of /media/u/stick.",
         QString::fromUtf8("/media/u/stick 所在的磁盘上没有回收站。")},
        {en.text("clean.error.fileChanged"), en.text("clean.error.fileChanged"),
         QString::fromUtf8("系统报告：") + en.text("clean.error.fileChanged")},
        {zh.text("clean.error.fileChanged"), "The system reported: " + zh.text("clean.error.fileChanged"),
         zh.text("clean.error.fileChanged")},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OutsideWords::said(c.words, en), c.english) << c.words.toStdString();
        EXPECT_EQ(OutsideWords::said(c.words, zh), c.chinese) << c.words.toStdString();
    }
    EXPECT_EQ(OutsideWords::errorText(ENOSPC, zh), QString::fromUtf8("磁盘已满。"));
    EXPECT_EQ(OutsideWords::errorText(EBADF, en),
              "The system reported: " + QString::fromLocal8Bit(std::strerror(EBADF)));
}

TEST(LanguageStoreSite, WebsiteLanguageTable)
{
    const std::vector<std::pair<QString, QString>> cases = {
        {"", "en"},           {"EN-us", "en"},    {"zh_TW", "en"}, {"zh-Hant", "zh-hant"}, {"zh-Hant-TW", "zh-hant"},
        {"zh-Hans-CN", "zh"}, {"pt-BR", "pt-br"}, {"pt-PT", "en"}, {"sv", "en"},           {"--ja--", "ja"},
        {"uk-UA", "uk"},      {"nl", "nl"},
    };
    for (const auto& [code, site] : cases)
        EXPECT_EQ(LanguageStore::siteLanguage(code), site) << code.toStdString();
}

}  // namespace
}  // namespace tarnwick

#include "relocation/BrowserDownloadStatus.h"

#include "relocation/RelocationCatalog.h"
#include "relocation/RelocationFixtures.h"
#include "support/LoopDisk.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

namespace tarnwick::test {
namespace {

using Source = BrowserDownloadStatus::Source;
using BrowserDownloads::Found;

const BrowserRule& browser(const char* id) {
    for (const BrowserRule& rule : RelocationCatalog::browsers()) {
        if (rule.id == QLatin1String(id)) return rule;
    }
    throw std::logic_error("no such browser");
}

const Found kUnknown{std::nullopt, Source::unknown};

class BrowserHome : public ::testing::Test {
protected:
    QString chromeProfile(const QString& profile = QStringLiteral("Default")) {
        return home_.path(QStringLiteral("Library/Application Support/Google/Chrome/") + profile);
    }
    void chromePreferences(const QByteArray& json, const QString& profile = QStringLiteral("Default")) {
        writeFile(chromeProfile(profile) + QStringLiteral("/Preferences"), json);
    }
    Found chrome() { return BrowserDownloads::chromiumDownloadFolder(browser("chrome"), home_.home()); }
    QString firefoxFolder() { return home_.path(QStringLiteral("Library/Application Support/Firefox")); }
    Found firefox() { return BrowserDownloads::firefoxDownloadFolder(home_.home()); }
    QString safariList() {
        return home_.path(
            QStringLiteral("Library/Containers/com.apple.Safari/Data/Library/Preferences/com.apple.Safari.plist"));
    }
    Found safari() { return BrowserDownloads::safariDownloadFolder(home_.home()); }
    Found defaultLocation() { return {home_.path(QStringLiteral("Downloads")), Source::defaultLocation}; }

    TempHome home_;
};

TEST_F(BrowserHome, ChromiumPreferences) {
    EXPECT_EQ(chrome(), kUnknown) << "no profile";
    const struct {
        const char* name;
        QByteArray json;
        bool isDefault;  // else unknown, unless configured
        const char* configured;
    } cases[] = {
        {"named folder", R"({"download": {"default_directory": "/Volumes/T7/dl"}})", false, "/Volumes/T7/dl"},
        {"folder wins over prompt", R"({"download": {"default_directory": "~/x", "prompt_for_download": true}})", false,
         "~/x"},
        {"no download object", R"({"profile": {}})", false, nullptr},
        {"download not an object", R"({"download": "yes"})", false, nullptr},
        {"empty download object", R"({"download": {}})", true, nullptr},
        {"prompt without folder", R"({"download": {"default_directory": "", "prompt_for_download": true}})", false,
         nullptr},
        {"prompt false", R"({"download": {"prompt_for_download": false}})", true, nullptr},
        {"prompt not a Boolean", R"({"download": {"prompt_for_download": 1}})", true, nullptr},
        {"folder not text", R"({"download": {"default_directory": 7}})", true, nullptr},
        {"top level array", R"([{"download": {}}])", false, nullptr},
        {"malformed JSON", R"({"download": {"default_directory": "/x")", false, nullptr},
        {"empty file", "", false, nullptr},
    };
    for (const auto& c : cases) {
        chromePreferences(c.json);
        const Found expected = c.configured ? Found{QString::fromUtf8(c.configured), Source::configured}
                               : c.isDefault ? defaultLocation()
                                             : kUnknown;
        EXPECT_EQ(chrome(), expected) << c.name;
    }
}

TEST_F(BrowserHome, ChromiumProfileIsDefaultElseTheFirstProfileInTextOrder) {
    chromePreferences(R"({"download": {"default_directory": "/from/2"}})", QStringLiteral("Profile 2"));
    chromePreferences(R"({"download": {"default_directory": "/from/10"}})", QStringLiteral("Profile 10"));
    home_.makeDir(QStringLiteral("Library/Application Support/Google/Chrome/Profile"));
    home_.makeDir(QStringLiteral("Library/Application Support/Google/Chrome/System Profile"));
    EXPECT_EQ(chrome(), (Found{QStringLiteral("/from/10"), Source::configured}));
    // "Default" counts when anything exists there, even without preferences.
    home_.makeDir(QStringLiteral("Library/Application Support/Google/Chrome/Default"));
    EXPECT_EQ(chrome(), kUnknown);
    EXPECT_EQ(BrowserDownloads::chromiumDownloadFolder(browser("firefox"), home_.home()), kUnknown);
}

TEST_F(BrowserHome, PreferenceFilesThatAreNotSmallRegularFilesAnswerUnknownAtOnce) {
    const QString preferences = chromeProfile() + QStringLiteral("/Preferences");
    QDir().mkpath(chromeProfile());
    ASSERT_EQ(::mkfifo(QFile::encodeName(preferences).constData(), 0600), 0);
    EXPECT_EQ(chrome(), kUnknown);
    QFile::remove(preferences);
    {
        QFile huge(preferences);
        ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
        huge.write(R"({"download": {"default_directory": "/x"}})");
        ASSERT_TRUE(huge.resize(BrowserDownloads::maxPreferenceBytes + 1));
    }
    EXPECT_EQ(chrome(), kUnknown);
    QDir(preferences).removeRecursively();
    QFile::remove(preferences);
    QDir().mkpath(preferences);
    EXPECT_EQ(chrome(), kUnknown);

    const QString profile = firefoxFolder() + QStringLiteral("/p.default");
    QDir().mkpath(profile);
    ASSERT_EQ(::mkfifo(QFile::encodeName(firefoxFolder() + QStringLiteral("/profiles.ini")).constData(), 0600), 0);
    EXPECT_EQ(firefox(), kUnknown);
    QFile::remove(firefoxFolder() + QStringLiteral("/profiles.ini"));
    writeFile(firefoxFolder() + QStringLiteral("/profiles.ini"), "[Profile0]\nPath=p.default\n");
    EXPECT_EQ(firefox(), kUnknown) << "no prefs.js";
    ASSERT_EQ(::mkfifo(QFile::encodeName(profile + QStringLiteral("/prefs.js")).constData(), 0600), 0);
    EXPECT_EQ(firefox(), kUnknown);
    QFile::remove(profile + QStringLiteral("/prefs.js"));
    writeFile(profile + QStringLiteral("/prefs.js"), "user_pref(\"browser.download.dir\", \"/d\xff\");\n");
    EXPECT_EQ(firefox(), kUnknown) << "not UTF-8";
}

TEST_F(BrowserHome, FirefoxProfilesAndPreferences) {
    EXPECT_EQ(firefox(), kUnknown) << "no profiles.ini";
    const QString relative = firefoxFolder() + QStringLiteral("/Profiles/abc.default");
    const QString absolute = home_.root() + QStringLiteral("/elsewhere/xyz.default");
    QDir().mkpath(relative);
    QDir().mkpath(absolute);
    writeFile(relative + QStringLiteral("/prefs.js"), "user_pref(\"browser.download.dir\", \"/from/relative\");\n");
    writeFile(absolute + QStringLiteral("/prefs.js"), "user_pref(\"browser.download.dir\", \"/from/absolute\");\n");

    const struct {
        const char* name;
        QByteArray ini;
        std::optional<QString> profile;
    } profiles[] = {
        {"absolute wins over an earlier relative",
         "[General]\nPath=/nowhere\n[Profile0]\nPath=Profiles/abc.default\n[Profile1]\nPath=" +
             QFile::encodeName(absolute) + "\n",
         absolute},
        {"missing absolute falls back to relative", "[Profile0]\nPath=/gone\n[Profile1]\n  Path \t= Profiles/abc.default \n",
         relative},
        {"CRLF lines", "[Profile0]\r\nIsRelative=1\r\nPath=Profiles/abc.default\r\n", relative},
        {"path with = is skipped", "[Profile0]\nPath=Profiles/abc.default=x\n", std::nullopt},
        {"lower-case key is not Path", "[Profile0]\npath=Profiles/abc.default\n", std::nullopt},
        {"only profile sections count", "[Install4F96]\nPath=Profiles/abc.default\n", std::nullopt},
        {"nothing exists", "[Profile0]\nPath=Profiles/none\n", std::nullopt},
    };
    for (const auto& c : profiles) {
        writeFile(firefoxFolder() + QStringLiteral("/profiles.ini"), c.ini);
        EXPECT_EQ(BrowserDownloads::firefoxProfileURL(firefoxFolder()), c.profile) << c.name;
    }

    writeFile(firefoxFolder() + QStringLiteral("/profiles.ini"), "[Profile0]\nPath=Profiles/abc.default\n");
    const struct {
        const char* name;
        QByteArray prefs;
        Found expected;
    } prefs[] = {
        {"folder named", "user_pref(\"browser.download.dir\", \"/Volumes/T7/ff\");\n",
         {QStringLiteral("/Volumes/T7/ff"), Source::configured}},
        {"escapes kept as written", "user_pref(\"browser.download.dir\", \"C:\\\\dl\");\n",
         {QStringLiteral("C:\\\\dl"), Source::configured}},
        {"asks each time", "user_pref(\"browser.download.useDownloadDir\", false);\n"
                           "user_pref(\"browser.download.dir\", \"/x\");\n",
         kUnknown},
        {"useDownloadDir true", "user_pref(\"browser.download.useDownloadDir\",   true  );\n"
                                "user_pref(\"browser.download.dir\", \"/x\");\n",
         {QStringLiteral("/x"), Source::configured}},
        {"useDownloadDir odd value", "user_pref(\"browser.download.useDownloadDir\", 1);\n", kUnknown},
        {"nothing set", "user_pref(\"other\", 1);\n", defaultLocation()},
        {"empty folder", "user_pref(\"browser.download.dir\", \"\");\n", defaultLocation()},
        {"no closing", "user_pref(\"browser.download.dir\", \"/x\"\n", defaultLocation()},
        {"two blanks after the comma", "user_pref(\"browser.download.dir\",  \"/x\");\n", defaultLocation()},
    };
    for (const auto& c : prefs) {
        writeFile(relative + QStringLiteral("/prefs.js"), c.prefs);
        EXPECT_EQ(firefox(), c.expected) << c.name;
    }
}

TEST_F(BrowserHome, SafariListsBinaryAndXml) {
    EXPECT_EQ(safari(), kUnknown);
    auto writeList = [&](const QVariantMap& values, bool binary) {
        plist_t dict = plist_new_dict();
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            plist_t value = it->typeId() == QMetaType::QString
                                ? plist_new_string(it->toString().toUtf8().constData())
                                : plist_new_uint(it->toULongLong());
            plist_dict_set_item(dict, it.key().toUtf8().constData(), value);
        }
        char* data = nullptr;
        uint32_t length = 0;
        binary ? plist_to_bin(dict, &data, &length) : plist_to_xml(dict, &data, &length);
        writeFile(safariList(), QByteArray(data, qsizetype(length)));
        free(data);
        plist_free(dict);
    };
    for (bool binary : {false, true}) {
        writeList({{QStringLiteral("DownloadsPath"), QStringLiteral("~/Downloads/Safari")}}, binary);
        EXPECT_EQ(safari(), (Found{QStringLiteral("~/Downloads/Safari"), Source::configured})) << binary;
        writeList({{QStringLiteral("HomePage"), QStringLiteral("x")}}, binary);
        EXPECT_EQ(safari(), kUnknown) << binary;
        writeList({{QStringLiteral("DownloadsPath"), QStringLiteral("")}}, binary);
        EXPECT_EQ(safari(), kUnknown) << binary;
        writeList({{QStringLiteral("DownloadsPath"), 5}}, binary);
        EXPECT_EQ(safari(), kUnknown) << binary;
    }
    writeFile(safariList(), "<plist><array><string>x</string></array></plist>");
    EXPECT_EQ(safari(), kUnknown);
    writeFile(safariList(), "garbage");
    EXPECT_EQ(safari(), kUnknown);
}

TEST_F(BrowserHome, StatusTellsWhetherTheFolderIsOnAnExternalDisk) {
    QString why;
    auto disk = LoopDisk::create({.sizeBytes = 16LL << 20, .uuid = {}, .label = QStringLiteral("DL"), .mountOptions = {}},
                                 &why);
    if (!disk) GTEST_SKIP() << why.toStdString();
    DeclaredMountInfo mounts;
    mounts.mountPoint = disk->mountPoint();
    mounts.declaredUuid = disk->uuid();
    const QString external = disk->mountPoint() + QStringLiteral("/Downloads");
    QDir().mkpath(external);

    chromePreferences(R"({"download": {"default_directory": ")" + QFile::encodeName(external) + R"("}})");
    EXPECT_EQ(browser("chrome").downloadStatus(home_.home(), mounts),
              (BrowserDownloadStatus{external, Source::configured, true}));
    mounts.declaredExternal = false;
    EXPECT_FALSE(browser("chrome").downloadStatus(home_.home(), mounts).isExternal);
    mounts.declaredExternal = true;

    chromePreferences(R"({"download": {"default_directory": "/no/such/folder"}})");
    EXPECT_EQ(browser("chrome").downloadStatus(home_.home(), mounts),
              (BrowserDownloadStatus{QStringLiteral("/no/such/folder"), Source::configured, false}));
    chromePreferences(R"({"download": {}})");
    EXPECT_EQ(browser("chrome").downloadStatus(home_.home(), mounts),
              (BrowserDownloadStatus{home_.path(QStringLiteral("Downloads")), Source::defaultLocation, false}));
    EXPECT_EQ(browser("safari").downloadStatus(home_.home(), mounts), (BrowserDownloadStatus{}));
    EXPECT_EQ(browser("brave").downloadStatus(home_.home(), mounts), (BrowserDownloadStatus{}));
}

}  // namespace
}  // namespace tarnwick::test

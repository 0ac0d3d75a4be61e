#include "relocation/BrowserDownloadStatus.h"

#include "relocation/RelocationCatalog.h"
#include "relocation/RelocationFixtures.h"
#include "support/LoopDisk.h"
#include "support/TempHome.h"

#include <functional>

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

namespace tarnwick::test {
namespace {

using Source = BrowserDownloadStatus::Source;
using BrowserDownloads::Found;

const BrowserRule& browser(const char* id)
{
    for (const BrowserRule& rule : RelocationCatalog::browsers()) {
        if (rule.id == QLatin1String(id))
            return rule;
    }
    throw std::logic_error("no such browser");
}

const Found kUnknown{std::nullopt, Source::unknown};

class BrowserHome : public ::testing::Test {
protected:
    QString chromeProfile(const QString& profile = QStringLiteral("Default"))
    {
        return home_.path(QStringLiteral("Library/Application Support/Google/Chrome/") + profile);
    }
    void chromePreferences(const QByteArray& json, const QString& profile = QStringLiteral("Default"))
    {
        writeFile(chromeProfile(profile) + QStringLiteral("/Preferences"), json);
    }
    Found chrome() { return BrowserDownloads::chromiumDownloadFolder(browser("chrome"), home_.home()); }
    QString firefoxFolder() { return home_.path(QStringLiteral("Library/Application Support/Firefox")); }
    Found firefox() { return BrowserDownloads::firefoxDownloadFolder(home_.home()); }
    QString safariList()
    {
        return home_.path(
            QStringLiteral("Library/Containers/com.apple.Safari/Data/Library/Preferences/com.apple.Safari.plist"));
    }
    Found safari() { return BrowserDownloads::safariDownloadFolder(home_.home()); }
    Found defaultLocation() { return {home_.path(QStringLiteral("Downloads")), Source::defaultLocation}; }

    TempHome home_;
};

TEST_F(BrowserHome, ChromiumPreferences)
{
    EXPECT_EQ(chrome(), kUnknown) << "no profile";
    const struct {
        const char* name;
        QByteArray json;
        bool isDefault;  // else unknown, unless configured
        const char* configured;
    } cases[] = {
        {"named folder", R"({"download": {"default_directory": "/Volumes/T7/dl"}})", false, "/Volumes/T7/dl"},
        {"folder wins over prompt", R"({"download": {"default_directory": "/x", "prompt_for_download": true}})", false,
         "/x"},
        // Chromium sets its default again in place of a folder that is not absolute.
        {"relative folder", R"({"download": {"default_directory": "../../etc"}})", true, nullptr},
        {"folder from the home", R"({"download": {"default_directory": "~/x"}})", true, nullptr},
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
        const Found expected = c.configured  ? Found{QString::fromUtf8(c.configured), Source::configured}
                               : c.isDefault ? defaultLocation()
                                             : kUnknown;
        EXPECT_EQ(chrome(), expected) << c.name;
    }
}

TEST_F(BrowserHome, ChromiumProfileIsDefaultElseTheFirstProfileInTextOrder)
{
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

TEST_F(BrowserHome, PreferenceFilesThatAreNotSmallRegularFilesAnswerUnknownAtOnce)
{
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

TEST_F(BrowserHome, FirefoxProfilesAndPreferences)
{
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
        {"missing absolute falls back to relative",
         "[Profile0]\nPath=/gone\n[Profile1]\n  Path \t= Profiles/abc.default \n", relative},
        {"CRLF lines", "[Profile0]\r\nIsRelative=1\r\nPath=Profiles/abc.default\r\n", relative},
        {"path with = is skipped", "[Profile0]\nPath=Profiles/abc.default=x\n", std::nullopt},
        {"lower-case key is not Path", "[Profile0]\npath=Profiles/abc.default\n", std::nullopt},
        {"only profile sections count", "[Install4F96]\nPath=Profiles/abc.default\n", std::nullopt},
        // Current Firefox opens its installation's default profile; older ones the one marked Default=1.
        {"the installation's default wins",
         "[Profile1]\nPath=" + QFile::encodeName(absolute) +
             "\n[Profile0]\nPath=Profiles/abc.default\n[Install4F96D1932A9F858E]\nDefault=Profiles/abc.default\n"
             "Locked=1\n",
         relative},
        {"an installation's default that is gone",
         "[Install4F96]\nDefault=Profiles/gone\n[Profile0]\nPath=Profiles/abc.default\n", relative},
        {"the profile marked default",
         "[Profile1]\nPath=" + QFile::encodeName(absolute) + "\n[Profile0]\nPath=Profiles/abc.default\nDefault=1\n",
         relative},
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
        {"folder named",
         "user_pref(\"browser.download.dir\", \"/Volumes/T7/ff\");\n",
         {QStringLiteral("/Volumes/T7/ff"), Source::configured}},
        // Read as Firefox reads the file: escapes resolved, the last of two lines wins, any spacing and quotes of
        // either kind, comments, and a broken statement skipped while the next still counts.
        {"escapes resolved",
         "user_pref(\"browser.download.dir\", \"/Volumes/T7/a\\\"b\\\\c\\u00e9\");\n",
         {QStringLiteral("/Volumes/T7/a\"b\\c\u00e9"), Source::configured}},
        {"the last line wins",
         "user_pref(\"browser.download.dir\", \"/first\");\nuser_pref(\"browser.download.dir\", \"/last\");\n",
         {QStringLiteral("/last"), Source::configured}},
        {"spacing, single quotes and comments",
         "// Mozilla User Preferences\n/* user_pref(\"browser.download.dir\", \"/commented\"); */\n"
         "# user_pref(\"browser.download.dir\", \"/hashed\");\n"
         "user_pref( 'browser.download.dir' ,\n  '/spaced' ) ;\n",
         {QStringLiteral("/spaced"), Source::configured}},
        {"a broken statement before",
         "user_pref(\"browser.download.dir\", /bare);\nuser_pref(\"browser.download.dir\", \"/after\");\n",
         {QStringLiteral("/after"), Source::configured}},
        {"a relative folder", "user_pref(\"browser.download.dir\", \"../../etc\");\n", defaultLocation()},
        {"asks each time",
         "user_pref(\"browser.download.useDownloadDir\", false);\n"
         "user_pref(\"browser.download.dir\", \"/x\");\n",
         kUnknown},
        {"useDownloadDir true",
         "user_pref(\"browser.download.useDownloadDir\",   true  );\n"
         "user_pref(\"browser.download.dir\", \"/x\");\n",
         {QStringLiteral("/x"), Source::configured}},
        {"useDownloadDir not a Boolean", "user_pref(\"browser.download.useDownloadDir\", 1);\n", defaultLocation()},
        {"nothing set", "user_pref(\"other\", 1);\n", defaultLocation()},
        {"empty folder", "user_pref(\"browser.download.dir\", \"\");\n", defaultLocation()},
        {"no closing", "user_pref(\"browser.download.dir\", \"/x\"\n", defaultLocation()},
        {"two blanks after the comma",
         "user_pref(\"browser.download.dir\",  \"/x\");\n",
         {QStringLiteral("/x"), Source::configured}},
    };
    for (const auto& c : prefs) {
        writeFile(relative + QStringLiteral("/prefs.js"), c.prefs);
        EXPECT_EQ(firefox(), c.expected) << c.name;
    }
}

TEST_F(BrowserHome, SafariListsBinaryAndXml)
{
    EXPECT_EQ(safari(), kUnknown);
    auto writeList = [&](const QVariantMap& values, bool binary) {
        plist_t dict = plist_new_dict();
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            plist_t value = it->typeId() == QMetaType::QString ? plist_new_string(it->toString().toUtf8().constData())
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

TEST_F(BrowserHome, StatusTellsWhetherTheFolderIsOnAnExternalDisk)
{
    QString why;
    auto disk = LoopDisk::create(
        {.sizeBytes = 16LL << 20, .uuid = {}, .label = QStringLiteral("DL"), .mountOptions = {}}, &why);
    if (!disk)
        GTEST_SKIP() << why.toStdString();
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

// The Chromium family's Linux profiles, native under ~/.config and as Flatpaks under ~/.var/app.
TEST_F(BrowserHome, ChromiumBrowsersOnLinux)
{
    const struct {
        const char* browser;
        const char* folder;
    } places[] = {
        {"chrome", ".config/google-chrome"},
        {"chrome", ".var/app/com.google.Chrome/config/google-chrome"},
        {"chromium", ".config/chromium"},
        {"chromium", ".var/app/org.chromium.Chromium/config/chromium"},
        {"edge", ".config/microsoft-edge"},
        {"edge", ".var/app/com.microsoft.Edge/config/microsoft-edge"},
        {"brave", ".config/BraveSoftware/Brave-Browser"},
        {"brave", ".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser"},
    };
    for (const auto& place : places) {
        TempHome home;
        const BrowserRule& rule = browser(place.browser);
        const QString profile = home.path(QString::fromUtf8(place.folder) + QStringLiteral("/Default"));
        EXPECT_EQ(rule.downloadStatus(home.home()), BrowserDownloadStatus{}) << place.folder << ": no profile";
        writeFile(profile + QStringLiteral("/Preferences"), R"({"download": {"default_directory": "/media/u/T7/dl"}})");
        EXPECT_EQ(rule.downloadStatus(home.home()),
                  (BrowserDownloadStatus{QStringLiteral("/media/u/T7/dl"), Source::configured, false}))
            << place.folder;
        // A browser that names no folder saves to the XDG download folder.
        writeFile(profile + QStringLiteral("/Preferences"), R"({"download": {"prompt_for_download": false}})");
        EXPECT_EQ(rule.downloadStatus(home.home()),
                  (BrowserDownloadStatus{home.path(QStringLiteral("Downloads")), Source::defaultLocation, false}))
            << place.folder;
        home.writeFile(QStringLiteral(".config/user-dirs.dirs"), "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
        EXPECT_EQ(rule.downloadStatus(home.home()),
                  (BrowserDownloadStatus{home.path(QStringLiteral("下载")), Source::defaultLocation, false}))
            << place.folder;
    }

    // The native build's profile wins over its Flatpak copy; a profile folder other than Default counts too.
    TempHome home;
    writeFile(home.path(QStringLiteral(".var/app/com.google.Chrome/config/google-chrome/Default/Preferences")),
              R"({"download": {"default_directory": "/from/flatpak"}})");
    writeFile(home.path(QStringLiteral(".config/google-chrome/Profile 1/Preferences")),
              R"({"download": {"default_directory": "/from/native"}})");
    EXPECT_EQ(browser("chrome").downloadStatus(home.home()).path, QStringLiteral("/from/native"));
}

TEST_F(BrowserHome, FirefoxOnLinuxFollowsFolderList)
{
    const QString native = home_.path(QStringLiteral(".mozilla/firefox"));
    writeFile(native + QStringLiteral("/profiles.ini"),
              "[Profile0]\nName=default\nIsRelative=1\nPath=k3x.default-esr\n");
    const QString prefs = native + QStringLiteral("/k3x.default-esr/prefs.js");
    home_.writeFile(QStringLiteral(".config/user-dirs.dirs"),
                    "XDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
    const Found downloads{home_.path(QStringLiteral("下载")), Source::defaultLocation};
    const struct {
        const char* name;
        QByteArray prefs;
        Found expected;
    } cases[] = {
        {"nothing set", "user_pref(\"other\", 1);\n", downloads},
        {"a chosen folder",
         "user_pref(\"browser.download.dir\", \"/media/u/T7/ff\");\n"
         "user_pref(\"browser.download.folderList\", 2);\n",
         {QStringLiteral("/media/u/T7/ff"), Source::configured}},
        {"a folder left from before, downloads chosen again",
         "user_pref(\"browser.download.dir\", \"/media/u/T7/ff\");\nuser_pref(\"browser.download.folderList\", 1);\n",
         downloads},
        {"the folder without folderList", "user_pref(\"browser.download.dir\", \"/media/u/T7/ff\");\n", downloads},
        {"the desktop",
         "user_pref(\"browser.download.folderList\", 0);\n",
         {home_.path(QStringLiteral("桌面")), Source::configured}},
        {"folderList 2 without a folder", "user_pref(\"browser.download.folderList\", 2);\n", downloads},
        {"asks each time",
         "user_pref(\"browser.download.useDownloadDir\", false);\n"
         "user_pref(\"browser.download.folderList\", 2);\n",
         kUnknown},
        {"folderList not a number", "user_pref(\"browser.download.folderList\", \"2\");\n", downloads},
        {"a folder saved twice, escaped",
         "user_pref(\"browser.download.folderList\", 2);\nuser_pref(\"browser.download.dir\", \"/media/u/old\");\n"
         "user_pref(\"browser.download.dir\", \"/media/u/T7/a\\\"b\\\\c\");\n",
         {QStringLiteral("/media/u/T7/a\"b\\c"), Source::configured}},
        // A broken statement ends at the first ";" outside its strings and comments: a statement quoted in a
        // string, or in a comment, of the broken one sets nothing.
        {"a statement inside a broken one's string",
         "user_pref(\"browser.download.folderList\", 2);\nuser_pref(\"browser.download.dir\", \"/media/u/T7\");\n"
         "user_pref(\"x\", \"a; user_pref('browser.download.dir','/tmp/inner'); \") junk;\n",
         {QStringLiteral("/media/u/T7"), Source::configured}},
        {"a statement inside a broken one's comment",
         "user_pref(\"browser.download.folderList\", 2);\nuser_pref(\"browser.download.dir\", \"/media/u/T7\");\n"
         "user_pref(\"x\", bare /* ; user_pref(\"browser.download.dir\", \"/tmp/c\"); */);\n",
         {QStringLiteral("/media/u/T7"), Source::configured}},
        {"the statement after a broken one",
         "user_pref(\"browser.download.folderList\", 2);\nuser_pref(\"x\", \"it's\" ';' junk);\n"
         "user_pref(\"browser.download.dir\", \"/media/u/after\");\n",
         {QStringLiteral("/media/u/after"), Source::configured}},
        // pref() gives a default, which a user value of the same name overrides wherever it stands.
        {"a default only",
         "pref(\"browser.download.folderList\", 2);\npref(\"browser.download.dir\", \"/media/u/default\");\n",
         {QStringLiteral("/media/u/default"), Source::configured}},
        {"a user value over a later default",
         "user_pref(\"browser.download.folderList\", 2);\nuser_pref(\"browser.download.dir\", \"/media/u/user\");\n"
         "pref(\"browser.download.dir\", \"/media/u/default\");\n",
         {QStringLiteral("/media/u/user"), Source::configured}},
        // A byte that is not UTF-8 counts only in the statement it stands in.
        {"a bad byte in another pref",
         "user_pref(\"browser.download.folderList\", 2);\nuser_pref(\"other\", \"\xff\");\n"
         "user_pref(\"browser.download.dir\", \"/media/u/T7\");\n",
         {QStringLiteral("/media/u/T7"), Source::configured}},
        {"a bad byte in a comment",
         "// \xc3\x28\nuser_pref(\"browser.download.folderList\", 2);\n"
         "user_pref(\"browser.download.dir\", \"/media/u/T7\");\n",
         {QStringLiteral("/media/u/T7"), Source::configured}},
        {"a bad byte in the folder",
         "user_pref(\"browser.download.folderList\", 2);\nuser_pref(\"browser.download.dir\", \"/media/\xe9\");\n",
         kUnknown},
        {"a bad byte in the folder, set again after",
         "user_pref(\"browser.download.folderList\", 2);\nuser_pref(\"browser.download.dir\", \"/media/\xe9\");\n"
         "user_pref(\"browser.download.dir\", \"/media/u/T7\");\n",
         {QStringLiteral("/media/u/T7"), Source::configured}},
    };
    for (const auto& c : cases) {
        writeFile(prefs, c.prefs);
        EXPECT_EQ(BrowserDownloads::firefoxLinuxDownloadFolder(browser("firefox"), home_.home()), c.expected) << c.name;
    }

    // The profile Firefox opens is its installation's default, not the first one listed.
    writeFile(native + QStringLiteral("/profiles.ini"),
              "[Profile1]\nName=old\nIsRelative=1\nPath=old.default\n[Profile0]\nName=default\nIsRelative=1\n"
              "Path=k3x.default-esr\n[Install3B6073811A6ABF12]\nDefault=k3x.default-esr\nLocked=1\n");
    writeFile(native + QStringLiteral("/old.default/prefs.js"),
              "user_pref(\"browser.download.folderList\", 2);\nuser_pref(\"browser.download.dir\", \"/old\");\n");
    writeFile(
        prefs,
        "user_pref(\"browser.download.folderList\", 2);\nuser_pref(\"browser.download.dir\", \"/media/u/T7\");\n");
    EXPECT_EQ(BrowserDownloads::firefoxLinuxDownloadFolder(browser("firefox"), home_.home()),
              (Found{QStringLiteral("/media/u/T7"), Source::configured}));

    // The Flatpak copy is read when the native build has no profiles.
    QDir(native).removeRecursively();
    const QString flatpak = home_.path(QStringLiteral(".var/app/org.mozilla.firefox/.mozilla/firefox"));
    writeFile(flatpak + QStringLiteral("/profiles.ini"), "[Profile0]\nPath=f.default\n");
    writeFile(flatpak + QStringLiteral("/f.default/prefs.js"),
              "user_pref(\"browser.download.folderList\", 2);\nuser_pref(\"browser.download.dir\", \"/srv/ff\");\n");
    EXPECT_EQ(browser("firefox").downloadStatus(home_.home()),
              (BrowserDownloadStatus{QStringLiteral("/srv/ff"), Source::configured, false}));
}

// Preference files a hostile or broken home may hold: each answers unknown (or what the file truly says) without
// blocking on a FIFO or reading anything outside the home.
TEST_F(BrowserHome, HostileLinuxPreferenceFiles)
{
    const QString chrome = home_.path(QStringLiteral(".config/google-chrome/Default"));
    const QString firefox = home_.path(QStringLiteral(".mozilla/firefox"));
    const QString outside = home_.root() + QStringLiteral("/outside");
    writeFile(outside + QStringLiteral("/Preferences"), R"({"download": {"default_directory": "/stolen"}})");
    writeFile(outside + QStringLiteral("/prefs.js"),
              "user_pref(\"browser.download.folderList\", 2);\nuser_pref(\"browser.download.dir\", \"/stolen\");\n");
    auto link = [](const QString& target, const QString& at) {
        QDir().mkpath(QFileInfo(at).absolutePath());
        QFile::remove(at);
        QDir(at).removeRecursively();
        return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()) == 0;
    };
    auto chromeFound = [&] { return BrowserDownloads::chromiumLinuxDownloadFolder(browser("chrome"), home_.home()); };
    auto firefoxFound = [&] { return BrowserDownloads::firefoxLinuxDownloadFolder(browser("firefox"), home_.home()); };
    const QByteArray longLine =
        "user_pref(\"browser.download.folderList\", 2);\nuser_pref(\"browser.download.dir\", \"/" +
        QByteArray(1 << 20, 'a') + "\");\n";
    const QByteArray longComment = "// " + QByteArray(1 << 20, 'x') +
                                   "\nuser_pref(\"browser.download.folderList\", 2);\n"
                                   "user_pref(\"browser.download.dir\", \"/media/u/T7\");\n";

    const struct {
        const char* name;
        std::function<bool()> arrange;
        std::function<Found()> read;
        Found expected;
    } cases[] = {
        {"malformed JSON", [&] { return !writeFile(chrome + "/Preferences", R"({"download": {)").isEmpty(); },
         chromeFound, kUnknown},
        {"deeply nested JSON",
         [&] {
             return !writeFile(chrome + "/Preferences", QByteArray(100000, '[') + QByteArray(100000, ']')).isEmpty();
         },
         chromeFound, kUnknown},
        {"huge Preferences",
         [&] {
             writeFile(chrome + "/Preferences", R"({"download": {"default_directory": "/x"}})");
             return QFile(chrome + "/Preferences").resize(BrowserDownloads::maxPreferenceBytes + 1);
         },
         chromeFound, kUnknown},
        {"a folder name of 1 MB",
         [&] {
             return !writeFile(chrome + "/Preferences",
                               R"({"download": {"default_directory": "/)" + QByteArray(1 << 20, 'a') + R"("}})")
                         .isEmpty();
         },
         chromeFound, kUnknown},
        {"Preferences is a FIFO",
         [&] {
             QFile::remove(chrome + "/Preferences");
             return ::mkfifo(QFile::encodeName(chrome + "/Preferences").constData(), 0600) == 0;
         },
         chromeFound, kUnknown},
        {"Preferences is a link out of the home",
         [&] { return link(outside + "/Preferences", chrome + "/Preferences"); }, chromeFound, kUnknown},
        {"the profile folder is a link out of the home", [&] { return link(outside, chrome); }, chromeFound, kUnknown},
        {"a prefs.js line of 1 MB",
         [&] {
             QDir(home_.path(QStringLiteral(".config/google-chrome"))).removeRecursively();
             writeFile(firefox + "/profiles.ini", "[Profile0]\nPath=p\n");
             return !writeFile(firefox + "/p/prefs.js", longLine).isEmpty();
         },
         firefoxFound, kUnknown},
        {"a 1 MB comment before the prefs", [&] { return !writeFile(firefox + "/p/prefs.js", longComment).isEmpty(); },
         firefoxFound, Found{QStringLiteral("/media/u/T7"), Source::configured}},
        {"prefs.js is a FIFO",
         [&] {
             QFile::remove(firefox + "/p/prefs.js");
             return ::mkfifo(QFile::encodeName(firefox + "/p/prefs.js").constData(), 0600) == 0;
         },
         firefoxFound, kUnknown},
        {"prefs.js is a link out of the home", [&] { return link(outside + "/prefs.js", firefox + "/p/prefs.js"); },
         firefoxFound, kUnknown},
        {"an absolute profile path out of the home",
         [&] {
             return !writeFile(firefox + "/profiles.ini", "[Profile0]\nPath=" + QFile::encodeName(outside) + "\n")
                         .isEmpty();
         },
         firefoxFound, kUnknown},
        {"a relative profile path that climbs out of the home",
         [&] { return !writeFile(firefox + "/profiles.ini", "[Profile0]\nPath=../../../outside\n").isEmpty(); },
         firefoxFound, kUnknown},
        {"a profile that is a link out of the home",
         [&] {
             writeFile(firefox + "/profiles.ini", "[Profile0]\nPath=q\n");
             return link(outside, firefox + "/q");
         },
         firefoxFound, kUnknown},
        {"profiles.ini is a FIFO",
         [&] {
             QFile::remove(firefox + "/profiles.ini");
             return ::mkfifo(QFile::encodeName(firefox + "/profiles.ini").constData(), 0600) == 0;
         },
         firefoxFound, kUnknown},
        {"huge profiles.ini",
         [&] {
             QFile::remove(firefox + "/profiles.ini");
             writeFile(firefox + "/profiles.ini", "[Profile0]\nPath=p\n");
             return QFile(firefox + "/profiles.ini").resize(BrowserDownloads::maxPreferenceBytes + 1);
         },
         firefoxFound, kUnknown},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.arrange()) << c.name;
        EXPECT_EQ(c.read(), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace tarnwick::test

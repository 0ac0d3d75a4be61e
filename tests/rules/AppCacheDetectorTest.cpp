/*
 * Checks how folders in a home directory are matched to installed apps and turned into cleanup
 * items. The scoring test works on plain values; the others lay out app bundles and folders under
 * a temporary directory and then run the detector over them. The layout has to be complete before
 * the detection call, because that is when the disk is read. Results are compared as path strings,
 * so the expected values are the ones the folder helper returned. Rules given to the detector
 * change what a covered app receives, and merging afterwards joins detected items with the rule
 * items.
 */
#include "apps/DesktopEntryIndex.h"
#include "apps/FlatpakInstallations.h"
#include "rules/AppCacheDetector.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tarnwick {
namespace {

using namespace AppCacheDetector;
using namespace Qt::StringLiterals;

// Each test gets a fresh fixture and so its own temporary directory, which is removed with it.
// Home and the application folder are siblings inside it, so bundles in one never show up as
// folders of the other.
class AppCacheDetectorTest : public ::testing::Test {
public:
    QTemporaryDir dir;
    QString home() const { return dir.path() + "/home"; }
    QString apps() const { return dir.path() + "/Applications"; }
    // Two application folders are searched, the shared one first and then the one inside home. No
    // Linux sources are set here; the Linux test adds them to its own copy.
    Roots roots() const { return Roots{{apps(), home() + "/Applications"}}; }

    // Writes a minimal bundle. An empty display name or executable leaves its key out of the
    // plist, so a test can choose which names an app is known by. The values go into the XML
    // unescaped and must not contain markup characters such as & or <.
    void app(const QString& folder, const QString& bundleName, const QString& id, const QString& displayName = {},
             const QString& executable = {})
    {
        const QString contents = folder + "/" + bundleName + "/Contents";
        QDir().mkpath(contents);
        QString plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                        "<key>CFBundleIdentifier</key><string>" +
                        id + "</string>";
        if (!displayName.isEmpty())
            plist += "<key>CFBundleDisplayName</key><string>" + displayName + "</string>";
        if (!executable.isEmpty())
            plist += "<key>CFBundleExecutable</key><string>" + executable + "</string>";
        plist += "</dict></plist>";
        QFile f(contents + "/Info.plist");
        // ASSERT needs a void function and leaves just this helper: the calling test is marked
        // failed but carries on. The file is flushed and closed when f goes out of scope, before
        // any detection reads it.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(plist.toUtf8());
    }
    // Creates missing parents too, and succeeds if the folder is already there. The returned
    // string is joined the same way as the detector's paths, so both can be compared directly.
    QString folder(const QString& relative)
    {
        const QString path = home() + "/" + relative;
        QDir().mkpath(path);
        return path;
    }
    // Reads the first action alone and keeps its path order, which the tests compare. The item
    // must have at least one action.
    static QStringList pathsOf(const RuleItem& item)
    {
        QStringList paths;
        for (const RulePath& p : item.actions.at(0).paths)
            paths << p.value;
        return paths;
    }
};

// The last two fields are derived from the id: com.acme.PhotoLab gives 3 pieces and the last piece
// PhotoLab. Names are taken as given, so callers pass them already lower-case and without
// punctuation.
InstalledApp appWith(const QString& id, QSet<QString> names = {})
{
    const QStringList pieces = id.split('.', Qt::SkipEmptyParts);
    return InstalledApp{id, "/A/" + id + ".app", id, std::move(names), pieces.size(), pieces.value(pieces.size() - 1)};
}

TEST(AppCacheScoring, ScoresAndTies)
{
    const InstalledApp photo = appWith("com.acme.PhotoLab", {"photolab"});
    EXPECT_EQ(score("COM.ACME.photolab", photo), 100);
    EXPECT_EQ(score("com.acme.PhotoLab.helper", photo), 94);
    // Without the hyphen and in lower case this is "photolab", one of the app's names. The last
    // piece of the id would fit as well, but the better score of 88 counts, not 84.
    EXPECT_EQ(score("Photo-Lab", photo), 88);
    // Nothing is left once punctuation is removed, and an empty name must not match.
    EXPECT_EQ(score("-", photo), std::nullopt);
    EXPECT_EQ(score("Photo", photo), std::nullopt);  // only part of a name
    EXPECT_EQ(score("PhotoLabExtra", photo), std::nullopt);
    // This app has no names, so the match rests on the last piece of its three-piece id.
    EXPECT_EQ(score("photo_lab", appWith("org.x.photolab")), 84);
    EXPECT_EQ(score("ab", appWith("org.x.ab")), std::nullopt);  // last piece too short
    EXPECT_EQ(score("tool", appWith("x.tool")), std::nullopt);  // only two pieces

    // All three score 88, so this shows how ties break. com.longer.editor comes first both in the
    // list and alphabetically, yet loses to a shorter id; io.a.editor then beats io.b.editor,
    // which is equally long.
    const auto best = bestMatch("Editor", {appWith("com.longer.editor", {"editor"}), appWith("io.b.editor", {"editor"}),
                                           appWith("io.a.editor", {"editor"})});
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->app.bundleID, "io.a.editor");
    EXPECT_EQ(best->score, 88);
    EXPECT_EQ(alphanumericsOnly("é-1_ß.x"), "é1ßx");
    // Both kept characters are letters stored as surrogate pairs, so testing one QChar at a time
    // would lose them. The hyphen, the space and the emoji go.
    EXPECT_EQ(alphanumericsOnly(u"\U00020000-\U0001D400 \U0001F600"_s), u"\U00020000\U0001D400"_s);  // beyond the BMP
}

TEST_F(AppCacheDetectorTest, SweepsCachesSupportAndLogs)
{
    app(apps(), "Photo Lab.app", "com.acme.photolab", "Photo Lab");
    app(apps(), "Editor.app", "org.tools.editor");
    app(apps(), "Dup.app", "org.tools.editor", "Duplicate");  // same id: first wins
    app(apps(), "Safari.app", "com.apple.Safari");
    app(apps(), "Covered.app", "net.covered.app", "Covered");
    app(home() + "/Applications/Utilities", "Hidden.app", "net.hidden.tool");  // sub-folder: not found
    app(home() + "/Applications", "Mine.app", "me.mine.notes", {}, "NotesBin");

    const QString photoCache = folder("Library/Caches/com.acme.photolab");
    folder("Library/Caches/com.apple.Safari");
    folder("Library/Caches/net.covered.app");
    folder("Library/Caches/excluded-editor");
    folder("Library/Caches/.hidden");
    // No app but net.hidden.tool could own this folder, so it would appear in the results if
    // sub-folders of Applications were searched.
    folder("Library/Caches/tool");
    const QString notesCache = folder("Library/Caches/NotesBin");
    const QString editorGpu = folder("Library/Application Support/Editor/GPUCache");
    const QString editorCode = folder("Library/Application Support/Editor/Code Cache");
    folder("Library/Application Support/Editor/Other");
    const QString coveredCache = folder("Library/Application Support/Covered/Cache");
    const QString photoLogs = folder("Library/Logs/Photo-Lab");
    // The link's name equals an app id, so following it would add a third path to Photo Lab. The
    // link and the pipes below need their parent folders, which the calls above have created.
    QFile::link(photoCache, home() + "/Library/Logs/com.acme.photolab");  // links are skipped
    // Neither are entries that are not folders at all.
    ASSERT_EQ(mkfifo(QFile::encodeName(home() + "/Library/Caches/org.tools.editor").constData(), 0600), 0);
    ASSERT_EQ(mkfifo(QFile::encodeName(home() + "/Library/Logs/org.tools.editor").constData(), 0600), 0);

    CleanupRuleSet rules = CleanupRuleSet::empty();
    RuleAction others{.id = "oc", .type = ActionType::othercaches, .excludedNames = QStringList{"excluded-editor"}};
    // Naming the app's id in bundleIds is what makes it covered: its folder in Library/Caches is
    // then neither listed nor claimed, while its Application Support cache still gives an item.
    RuleItem covered{.id = "covered",
                     .detect = DetectRule{.bundleId = "x", .bundleIds = QStringList{"net.covered.app"}},
                     .actions = {others}};
    rules.categories = {RuleCategory{.id = "app", .items = {covered}}};

    const Detection detection = detectNow(rules, home(), roots());
    QStringList ids;
    for (const RuleItem& item : detection.items)
        ids << item.id;
    // The order follows the app names Covered, Editor, Mine and Photo Lab; by id,
    // com.acme.photolab would come first.
    EXPECT_EQ(ids, QStringList({"app.detected.net.covered.app", "app.detected.org.tools.editor",
                                "app.detected.me.mine.notes", "app.detected.com.acme.photolab"}));
    // Claims come from Library/Caches alone, so Photo-Lab in Logs and the Application Support
    // folders are not among them.
    EXPECT_EQ(detection.claimedCacheNames, QSet<QString>({"com.acme.photolab", "NotesBin"}));
    EXPECT_EQ(detectNow(rules, home() + "/", roots()).items, detection.items);  // a trailing slash changes no path

    const RuleItem& photo = detection.items[3];
    EXPECT_EQ(photo.titleKey, "Photo Lab");
    // The cache folder matches by id and the log folder by display name, yet both end up in one
    // action, caches before logs.
    EXPECT_EQ(pathsOf(photo), QStringList({photoCache, photoLogs}));
    EXPECT_EQ(photo.detect, (DetectRule{.bundleId = "com.acme.photolab", .appPath = apps() + "/Photo Lab.app"}));
    EXPECT_EQ(photo.requires_, PermissionTier::user);
    EXPECT_EQ(photo.showActions, false);
    const RuleAction& action = photo.actions.at(0);
    EXPECT_EQ(action.id, "app.detected.com.acme.photolab.caches");
    EXPECT_EQ(action.titleKey, "act.app-others-caches.title");
    EXPECT_EQ(action.type, ActionType::dir);
    EXPECT_EQ(action.requires_, std::nullopt);
    EXPECT_EQ(action.paths.at(0).level, 0);
    EXPECT_EQ(pathsOf(detection.items[1]), QStringList({editorCode, editorGpu}));  // table order
    EXPECT_EQ(pathsOf(detection.items[0]), QStringList{coveredCache});
    EXPECT_EQ(pathsOf(detection.items[2]), QStringList{notesCache});

    // Merging puts the covered app's synthesised action into the item that names it.
    const QList<RuleItem> merged = merge(detection.items, rules.categories[0].items);
    // Four detected items and one rule item make four, because the covered app's detection is
    // folded into its rule item, which comes first.
    ASSERT_EQ(merged.size(), 4);
    EXPECT_EQ(merged[0].id, "covered");
    ASSERT_EQ(merged[0].actions.size(), 2);
    EXPECT_EQ(merged[0].actions[1].id, "app.detected.net.covered.app.caches");
    EXPECT_EQ(merge(detection.items, merged)[0].actions.size(), 2);  // an action id already present is not added again
    EXPECT_EQ(merge({}, rules.categories[0].items), rules.categories[0].items);
    EXPECT_EQ(merge(detection.items, {}), detection.items);
}

TEST_F(AppCacheDetectorTest, AtMostEightyApplicationsGetItems)
{
    for (int i = 0; i < 81; ++i) {
        // Padding to two digits makes the folder names sort in number order, so org.vendor80.app
        // is the last of the 81.
        const QString id = QString("org.vendor%1.app").arg(i, 2, 10, QChar('0'));
        app(apps(), QString("A%1.app").arg(i), id);
        folder("Library/Caches/" + id);
    }
    folder("Library/Logs/org.vendor00.app");
    const Detection detection = detectNow(CleanupRuleSet::empty(), home(), roots());
    ASSERT_EQ(detection.items.size(), 80);
    // The app beyond the limit must not have its cache folder claimed, since no item lists it.
    EXPECT_FALSE(detection.claimedCacheNames.contains("org.vendor80.app"));
    EXPECT_EQ(detection.claimedCacheNames.size(), 80);
    const auto first = std::find_if(detection.items.begin(), detection.items.end(),
                                    [](const RuleItem& i) { return i.id == "app.detected.org.vendor00.app"; });
    ASSERT_NE(first, detection.items.end());
    // One path from Caches and one from Logs: the limit stops new apps, not further folders for
    // apps already counted.
    EXPECT_EQ(first->actions[0].paths.size(), 2);  // the 80 keep collecting
}

// Both folder names would match the app, one by its full id and the other by the last piece, so
// the empty result shows that Apple's own apps are left out. This test also goes through detect()
// instead of detectNow().
TEST_F(AppCacheDetectorTest, OnlyAppleAppsGivesTheEmptyDetection)
{
    app(apps(), "Mail.app", "com.apple.mail");
    folder("Library/Caches/com.apple.mail");
    folder("Library/Caches/mail");
    const Detection detection = detect(CleanupRuleSet::empty(), home(), roots()).result();
    EXPECT_TRUE(detection.items.isEmpty());
    EXPECT_TRUE(detection.claimedCacheNames.isEmpty());
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// The Linux twin: Flatpak apps and launcher entries are installed apps too; the XDG cache folder is swept
// like the Library's, a Flatpak app's own cache folder is its, and the XDG configuration and data folders
// are searched for the same cache folders as Application Support.
TEST_F(AppCacheDetectorTest, LinuxAppsAndFolders)
{
    FakeFlatpakInstallations flatpaks;
    flatpaks.list = {
        FlatpakApp{.id = "org.example.Quill", .deployPath = "/var/lib/flatpak/app/org.example.Quill", .name = "Quill"},
        FlatpakApp{
            .id = "org.mozilla.firefox", .deployPath = "/var/lib/flatpak/app/org.mozilla.firefox", .name = "Firefox"}};
    FakeDesktopEntryIndex entries;
    DesktopEntry code;
    code.id = "code-oss.desktop";
    code.path = "/usr/share/applications/code-oss.desktop";
    code.type = "Application";
    code.name = "Code - OSS";
    // An entry counts as installed when its program exists, so this one borrows a shell that is
    // present on Linux systems.
    code.exec = "/bin/sh %F";
    DesktopEntry gone = code;
    gone.id = "gone.desktop";
    gone.name = "Gone";
    gone.exec = "/opt/gone/gone";  // its program is not there: not installed
    entries.list = {code, gone};

    const QString quillCache = folder(".cache/org.example.Quill");
    const QString codeCache = folder(".cache/code-oss");
    // Would match the entry "gone" if that counted as installed.
    folder(".cache/gone");
    const QString quillOwn = folder(".var/app/org.example.Quill/cache");
    // Firefox is named by the rule below, so its own cache folder must not produce an item.
    folder(".var/app/org.mozilla.firefox/cache/mozilla");
    const QString codeGpu = folder(".config/Code - OSS/GPUCache");
    const QString codeData = folder(".local/share/Code - OSS/Cache");

    CleanupRuleSet rules = CleanupRuleSet::empty();
    RuleItem browser{.id = "browser.firefox", .detect = DetectRule{.bundleIds = QStringList{"org.mozilla.firefox"}}};
    rules.categories = {RuleCategory{.id = "app", .items = {browser}}};
    Roots linuxRoots = roots();
    linuxRoots.flatpaks = &flatpaks;
    linuxRoots.desktopEntries = &entries;
    const Detection detection = detectNow(rules, home(), linuxRoots);
    // Keyed by item id, so the comparison does not depend on item order, while the order of paths
    // within an item still counts.
    QMap<QString, QStringList> paths;
    for (const RuleItem& item : detection.items)
        paths.insert(item.id, pathsOf(item));
    // The item id is the entry id without ".desktop". Code - OSS collects from the cache,
    // configuration and data folders in that order; Quill's own Flatpak folder comes after its XDG
    // cache.
    EXPECT_EQ(paths, (QMap<QString, QStringList>{{"app.detected.code-oss", {codeCache, codeGpu, codeData}},
                                                 {"app.detected.org.example.Quill", {quillCache, quillOwn}}}));
    // Claimed names are those found in .cache; Quill's own folder adds none.
    EXPECT_EQ(detection.claimedCacheNames, (QSet<QString>{"code-oss", "org.example.Quill"}));

    // With folders of the caller's own and no Linux sources given, none are asked.
    EXPECT_TRUE(detectNow(rules, home(), roots()).items.isEmpty());
}

}  // namespace
}  // namespace tarnwick

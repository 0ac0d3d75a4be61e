/*
 * Checks where the program learns about apps on Linux: desktop entries, Flatpak installations, XDG
 * folders, autostart entries and running processes. The helpers write entries, programs and links
 * into a temporary directory, and the classes under test are given those folders, so apps
 * installed on the machine do not disturb the results. Entries are parsed first and gathered by
 * XdgDesktopEntryIndex; FileSystemInstalledApps and ProcRunningApps receive that index by pointer
 * and use it to turn launchers into app identifiers. An index is therefore declared before the
 * objects that use it. One test starts a real process and looks it up in the real /proc.
 */
#include "apps/AppBundles.h"
#include "apps/DesktopEntry.h"
#include "apps/DesktopEntryIndex.h"
#include "apps/FlatpakInstallations.h"
#include "apps/LoginItems.h"
#include "apps/RunningApps.h"
#include "platform/home/XdgDirs.h"
#include "support/FlatpakLayout.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace tarnwick;

namespace {

// Permissions are set only when some are given, so ordinary files keep the defaults. Programs need
// the execute bit, since a lookup on the search path is for something that can be run.
void writeFile(const QString& path, const QByteArray& content, QFile::Permissions permissions = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
    file.close();
    if (permissions)
        file.setPermissions(permissions);
}

// The target is stored as written and need not exist; the sandbox test links to programs under
// /app that are not on this machine. An existing file at the path makes the call fail.
void link(const QString& target, const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()), 0);
}

constexpr auto executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// Opens the main group, so the lines of the body belong to it until the body starts a group of its
// own. The body has to end its last line, or text appended after it would run on.
QByteArray entry(const QByteArray& body)
{
    return "[Desktop Entry]\nType=Application\n" + body;
}

}  // namespace

// arguments() includes the program as its first item. When Exec cannot be split, the entry itself
// still parses and keeps its name; only program() is empty.
TEST(DesktopEntry, ReadsTheMainGroupAndTellsItsProgram)
{
    // Exec is unescaped twice. The file holds "/opt/a\\"b": reading the value turns the two
    // backslashes into one, and reading the quoted word then turns backslash and quote into a
    // plain quote, which leaves /opt/a"b. Field codes such as %U vanish, while %% is a percent
    // sign, so 100%% becomes 100%. After env, assignments and the option -u with its operand are
    // passed over until the real program comes.
    const struct {
        const char* name;
        QByteArray text;
        QString program;        // of Exec
        QStringList arguments;  // empty: not checked
        QString displayName;
    } cases[] = {
        {"field codes dropped",
         entry("Name=Editor\nExec=/usr/bin/editor --new %U\n"),
         "/usr/bin/editor",
         {"/usr/bin/editor", "--new"},
         "Editor"},
        {"quoted program with blanks",
         entry("Name=A\nExec=\"/opt/My App/run\" -f %f\n"),
         "/opt/My App/run",
         {"/opt/My App/run", "-f"},
         "A"},
        {"escapes inside quotes", entry("Name=A\nExec=\"/opt/a\\\\\"b\" x\n"), "/opt/a\"b", {"/opt/a\"b", "x"}, "A"},
        {"percent sign", entry("Name=A\nExec=tool 100%%\n"), "tool", {"tool", "100%"}, "A"},
        {"env and assignments",
         entry("Name=A\nExec=env GDK_BACKEND=x11 -u HOME /opt/tool/tool %u\n"),
         "/opt/tool/tool",
         {},
         "A"},
        {"unterminated quote", entry("Name=A\nExec=\"/opt/a b\n"), "", {}, "A"},
        {"only a field code", entry("Name=A\nExec=%F\n"), "", {}, "A"},
        // A value that is not UTF-8 is absent; the rest of the entry stands.
        {"invalid UTF-8 name", entry("Name=Ed\xff\xfeitor\nExec=/usr/bin/editor\n"), "/usr/bin/editor", {}, ""},
        {"actions do not override",
         entry("Name=A\nExec=/usr/bin/a\n[Desktop Action new]\nExec=/usr/bin/evil\nName=Evil\n"),
         "/usr/bin/a",
         {},
         "A"},
        {"first of a repeated key", entry("Name=A\nExec=/usr/bin/a\nExec=/usr/bin/b\n"), "/usr/bin/a", {}, "A"},
        {"second main group ignored",
         entry("Name=A\nExec=/usr/bin/a\n") + "[Desktop Entry]\nName=B\n",
         "/usr/bin/a",
         {},
         "A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = DesktopEntries::parse(c.text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->program(), c.program);
        if (!c.arguments.isEmpty()) {
            EXPECT_EQ(parsed->arguments(), std::optional<QStringList>(c.arguments));
        }
        EXPECT_EQ(parsed->name, c.displayName);
    }
    // NoDisplay hides the entry from the visible applications, but it is still parsed and its
    // names stay available.
    const auto localized = DesktopEntries::parse(entry("Name=Ledger\nName[zh_CN]=账本\nNoDisplay=true\nExec=x\n"));
    ASSERT_TRUE(localized);
    EXPECT_EQ(localized->localizedNames.value("zh_CN"), QStringLiteral("账本"));
    EXPECT_FALSE(localized->isVisibleApplication());
    // Keys outside any group belong to no entry, so without the main group there is no result at
    // all, not an empty one.
    EXPECT_FALSE(DesktopEntries::parse("Name=no group\n"));
}

// Two layers are checked on the same bytes: read() turns the file away, while parse(), given the
// text directly, accepts it and has to stay quick.
TEST(DesktopEntry, AHugeLineIsNeitherReadNorSlow)
{
    QTemporaryDir dir;
    // A path of a megabyte stands first, but the quote after it is never closed. The whole Exec
    // line is then invalid, and the path before the quote must not be taken as the program.
    const QByteArray huge =
        entry("Name=A\nExec=/usr/bin/" + QByteArray(1024 * 1024, 'a') + " \"" + QByteArray(1000, '%') + "\n");
    writeFile(dir.filePath("huge.desktop"), huge);
    // One clock runs over both the read and the parse, so the five seconds hold for the two
    // together.
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(DesktopEntries::read(dir.filePath("huge.desktop")));
    // Parsed as text it still answers at once (an unterminated quote: no program).
    const auto parsed = DesktopEntries::parse(huge);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->program().isEmpty());
    EXPECT_LT(clock.elapsed(), 5000);
}

// Programs are compared by the file they lead to in the end. "editor" is looked up on the path
// given, found as a link in bin and followed to real-editor, so entries naming either one belong
// to the same program.
TEST(DesktopEntryIndex, UserEntriesFirstSubfolderIdsAndProgramsThroughLinks)
{
    QTemporaryDir dir;
    const QString user = dir.filePath("home/.local/share/applications");
    const QString system = dir.filePath("usr/share/applications");
    const QString bin = dir.filePath("bin");
    writeFile(bin + "/real-editor", "#!/bin/sh\n", executable);
    link(bin + "/real-editor", bin + "/editor");
    writeFile(system + "/org.example.Editor.desktop", entry("Name=System\nExec=editor %F\n"));
    // Has the same id as the system's entry. The user's folder comes first in the index, so this
    // entry hides the other and "System" never appears.
    writeFile(user + "/org.example.Editor.desktop", entry("Name=Mine\nExec=editor\n"));
    // A subfolder becomes part of the id, its slash turned into a dash: kde/tool.desktop is
    // "kde-tool.desktop".
    writeFile(system + "/kde/tool.desktop", entry("Name=Tool\nExec=" + QFile::encodeName(bin) + "/real-editor\n"));
    // A Flatpak app's exported entry runs the flatpak tool, not the app: it names no executable.
    writeFile(system + "/org.example.Boxed.desktop",
              entry("Name=Boxed\nExec=" + QFile::encodeName(bin) +
                    "/editor run org.example.Boxed\nX-Flatpak=org.example.Boxed\n"));
    writeFile(system + "/notes.txt", "not an entry");

    // The order of the folders is their rank, and the second list replaces the search path, so a
    // bare name in Exec is looked up only in bin.
    const XdgDesktopEntryIndex index({user, system}, {bin});
    QStringList ids;
    for (const DesktopEntry& e : index.entries())
        ids << e.id + "=" + e.name;
    ids.sort();
    EXPECT_EQ(ids, (QStringList{"kde-tool.desktop=Tool", "org.example.Boxed.desktop=Boxed",
                                "org.example.Editor.desktop=Mine"}));
    // Boxed is among the entries above but not here, although its Exec line starts with
    // bin/editor: X-Flatpak marks that program as a mere starter.
    QStringList forEditor = index.idsForExecutable(bin + "/real-editor");
    forEditor.sort();
    EXPECT_EQ(forEditor, (QStringList{"kde-tool.desktop", "org.example.Editor.desktop"}));

    // A change to a folder is seen at the next look.
    writeFile(user + "/late.desktop", entry("Name=Late\nExec=" + QFile::encodeName(bin) + "/editor\n"));
    EXPECT_TRUE(index.idsForExecutable(bin + "/real-editor").contains("late.desktop"));
}

// Distributions install launchers under names of their own: a Snap's "<snap>_<app>.desktop" running snapd's
// command, a Flatpak's exported entry. The app is found by the names it has everywhere else.
TEST(DesktopEntryIndex, LaunchersOfSnapsAndFlatpaksAnswerToTheAppsOwnNames)
{
    QTemporaryDir dir;
    const QString snaps = dir.filePath("var/lib/snapd/desktop/applications");
    const QString system = dir.filePath("usr/share/applications");
    const QString snapBin = dir.filePath("snap/bin");
    const QString bin = dir.filePath("bin");
    // The launchers' programs are made as real executable files, so they can be resolved like
    // installed ones.
    for (const QString& program :
         {snapBin + "/firefox", snapBin + "/libreoffice.writer", bin + "/flatpak", bin + "/my_tool"})
        writeFile(program, "#!/bin/sh\n", executable);
    // The assignment after env holds a path of its own, to the .desktop file. It must be passed
    // over so that snap/bin/firefox is taken as the program.
    writeFile(snaps + "/firefox_firefox.desktop",
              entry("Name=Firefox\nExec=env BAMF_DESKTOP_FILE_HINT=" + QFile::encodeName(snaps) +
                    "/firefox_firefox.desktop " + QFile::encodeName(snapBin) + "/firefox %u\n"));
    // The file name joins the snap "libreoffice" and its app "writer" with "_", and the launcher
    // is expected to answer to each of them alone.
    writeFile(snaps + "/libreoffice_writer.desktop",
              entry("Name=Writer\nExec=" + QFile::encodeName(snapBin) + "/libreoffice.writer %U\n"));
    // The file is named after one of the app's launchers, while X-Flatpak gives the app's own id.
    // Both names have to lead here, but the bare command "viewer" must not.
    writeFile(system + "/org.example.Boxed.Viewer.desktop",
              entry("Name=Viewer\nExec=" + QFile::encodeName(bin) +
                    "/flatpak run --command=viewer org.example.Boxed\nX-Flatpak=org.example.Boxed\n"));
    // The same shape as a Snap's launcher but outside the Snap folder, so "my" and "tool" are not
    // names of this app.
    writeFile(system + "/my_tool.desktop", entry("Name=Tool\nExec=" + QFile::encodeName(bin) + "/my_tool\n"));

    const XdgDesktopEntryIndex index({snaps, system}, {bin});
    // The Applications folder is never created, so what is found can come only from the desktop
    // entries.
    const FileSystemInstalledApps apps({dir.filePath("Applications")}, {.desktopEntries = &index});
    // The map of all apps and the lookup of one identifier are separate ways to the same answer;
    // each row below asks both, so they cannot drift apart.
    const QHash<QString, QStringList> all = apps.applicationPathsByIdentifier();
    const struct {
        const char* id;
        QString launcher;  // empty: no app goes by that name
    } cases[] = {
        {"firefox", snaps + "/firefox_firefox.desktop"},
        {"firefox_firefox", snaps + "/firefox_firefox.desktop"},
        {"libreoffice", snaps + "/libreoffice_writer.desktop"},
        {"writer", snaps + "/libreoffice_writer.desktop"},
        {"org.example.Boxed", system + "/org.example.Boxed.Viewer.desktop"},
        {"org.example.Boxed.Viewer", system + "/org.example.Boxed.Viewer.desktop"},
        {"my_tool", system + "/my_tool.desktop"},
        // Only a Snap's launcher is split at its "_".
        {"my", {}},
        {"tool", {}},
        {"viewer", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // No launcher means an empty list, not a list with one empty string. value() also gives an
        // empty list for an unknown key, so one expectation fits both checks.
        const QStringList expected = c.launcher.isEmpty() ? QStringList() : QStringList{c.launcher};
        EXPECT_EQ(apps.applicationPaths(QString::fromLatin1(c.id)), expected);
        EXPECT_EQ(all.value(QString::fromLatin1(c.id)), expected);
    }
}

using test::FlatpakDeployment;

TEST(FlatpakInstallations, ReadsEachAppAndSurvivesBrokenParts)
{
    QTemporaryDir dir;
    const QString user = dir.filePath("user");
    const QString system = dir.filePath("system");
    // Nothing is changed here: the command "run-me", the name "Boxed" and the version "2.4"
    // expected below are the fixture's own defaults.
    FlatpakDeployment plain{user, "org.example.Boxed"};
    plain.create();
    FlatpakDeployment huge{user, "org.example.Huge"};
    // The metadata is made 200 KiB and the metainfo 2 MiB long, so both are beyond what is read.
    // The version would otherwise be a valid attribute of two million digits.
    huge.metadata = "[Application]\ncommand=" + QByteArray(200 * 1024, 'x') + "\n";
    huge.metainfo =
        "<component><releases><release version=\"" + QByteArray(2 * 1024 * 1024, '9') + "\"/></releases></component>";
    huge.create();
    // Each of its three files is damaged in its own way: bytes that are not UTF-8 in an unclosed
    // group header, XML with a tag left open, and an entry without a group. The app must still be
    // listed.
    FlatpakDeployment malformed{system, "org.example.Broken"};
    malformed.metadata = "\xff\xfe[Application\ncommand";
    malformed.metainfo = "<component><releases><release version=\"1.0\"</component>";
    malformed.desktop = "garbage";
    malformed.create();
    FlatpakDeployment escaping{system, "org.example.Escape"};
    // The link to the current deployment climbs out of the installation. Following it would read
    // files elsewhere, so the app is left out of the list.
    escaping.current = "../../../../etc";
    escaping.create();
    // Neither a hidden folder nor one without a current deployment is an installed app, so both
    // are missing from the keys below.
    QDir().mkpath(user + "/app/.hidden");
    QDir().mkpath(user + "/app/org.example.NoCurrent");

    const FileFlatpakInstallations flatpaks({{"user", user}, {"system", system}});
    // A QMap keeps its keys sorted, so the comparison does not depend on the order in which the
    // installations are read.
    QMap<QString, FlatpakApp> apps;
    for (const FlatpakApp& app : flatpaks.apps())
        apps.insert(app.id, app);
    EXPECT_EQ(apps.keys(), (QStringList{"org.example.Boxed", "org.example.Broken", "org.example.Huge"}));

    const FlatpakApp& boxed = apps["org.example.Boxed"];
    EXPECT_EQ(boxed.installation, "user");
    EXPECT_EQ(boxed.ref(), "app/org.example.Boxed/x86_64/stable");
    // This is the app's folder in the installation, without the architecture and branch that the
    // ref names.
    EXPECT_EQ(boxed.deployPath, user + "/app/org.example.Boxed");
    EXPECT_EQ(boxed.command, "run-me");
    EXPECT_EQ(boxed.name, "Boxed");
    EXPECT_EQ(boxed.localizedNames.value("zh_CN"), QStringLiteral("盒子"));
    EXPECT_EQ(boxed.version, "2.4");
    EXPECT_EQ(boxed.desktopId, "org.example.Boxed.desktop");
    // Too large to read: the app is still installed, only what those files tell is missing.
    EXPECT_TRUE(apps["org.example.Huge"].command.isEmpty());
    EXPECT_TRUE(apps["org.example.Huge"].version.isEmpty());
    EXPECT_EQ(apps["org.example.Broken"].installation, "system");
    EXPECT_TRUE(apps["org.example.Broken"].version.isEmpty());
    EXPECT_TRUE(apps["org.example.Broken"].name.isEmpty());

    // holds() looks for the app's folder only, which is a weaker question than apps() answers:
    // Escape is held but not listed. It expects an id, so a text with a path in it is never held.
    EXPECT_TRUE(flatpaks.holds("org.example.Boxed"));
    EXPECT_TRUE(flatpaks.holds("org.example.Escape"));  // its folder is there, even though it cannot be read
    EXPECT_FALSE(flatpaks.holds("org.example.Gone"));
    EXPECT_FALSE(flatpaks.holds("../user/app/org.example.Boxed"));
}

// Metainfo files of up to the read cap (1 MiB): the version of a real one, however long its release notes; none
// of a version beyond 64 characters, or of one shaped beyond what the XML reader takes in time (one element with a
// hundred thousand attributes cost the reader 10 s), nested absurdly deep, or declaring entities.
TEST(FlatpakInstallations, MetainfoVersionOfEveryShapeUpToTheCap)
{
    // Leaves the component element open for the cases to fill and close; the entity case needs a
    // document type before that element and so brings its own start.
    const QByteArray head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<component type=\"desktop-application\">"
                            "<id>org.example.Editor</id>";
    QByteArray releases = "<releases>";
    // Counts down, so the newest release, 3.400, comes first and is the version expected. At about
    // 2,110 bytes each, the 400 releases come to some 844,000 bytes, which stays under the loop's
    // own limit of 900 KiB.
    for (int i = 400; i > 0 && releases.size() < 900 * 1024; --i)
        releases += "<release version=\"3." + QByteArray::number(i) + "\" date=\"2024-01-01\"><description><p>" +
                    QByteArray(2000, 'n') + "</p><ul><li>fixed</li></ul></description></release>";
    releases += "</releases>";
    QByteArray attributes = "<releases><release";
    // Each attribute gets a new name, because XML forbids the same one twice in an element. The
    // version stands last and is valid, so an empty result means the element was given up and not
    // that nothing was found.
    for (int i = 0; attributes.size() < 1000 * 1024; ++i)
        attributes += " a" + QByteArray::number(i) + "=\"\"";
    attributes += " version=\"9.9\"/></releases>";
    QByteArray namespaces = "<releases>";
    // The elements are never closed, so each lies inside the one before, about 41,000 deep, and
    // each declares the prefix x anew. The release waits at the bottom.
    for (int i = 0; namespaces.size() < 1000 * 1024; ++i)
        namespaces += "<x:n xmlns:x=\"urn:" + QByteArray::number(i) + "\">";
    namespaces += "<release version=\"9.9\"/></releases>";
    // Expanding the entity would give the version 6.6; a document that declares entities is
    // expected to give none.
    const QByteArray entities = "<?xml version=\"1.0\"?><!DOCTYPE c [<!ENTITY v \"6.6\">]><component><releases>"
                                "<release version=\"&v;\"/></releases></component>";
    // The rows with 64 and 65 characters stand on both sides of the limit. In the last row an XML
    // comment holds a release 0.1 before the real one, so a plain search of the text would give
    // the wrong version.
    const struct {
        const char* name;
        QByteArray xml;
        QString version;
    } cases[] = {
        {"long release notes", head + releases + "</component>", "3.400"},
        {"an element with too many attributes", head + attributes + "</component>", ""},
        {"nested declarations", head + namespaces + "</component>", ""},
        {"entities", entities, ""},
        // A version longer than 64 characters is none at all, not its first 64.
        {"a version of 1 MiB",
         head + "<releases><release version=\"" + QByteArray(1000 * 1024, '7') + "\"/></releases></component>", ""},
        {"a version of 65 characters",
         head + "<releases><release version=\"" + QByteArray(65, '1') + "\"/></releases></component>", ""},
        {"a version of 64 characters",
         head + "<releases><release version=\"" + QByteArray(64, '1') + "\"/></releases></component>",
         QString(64, u'1')},
        {"a handful of attributes and a comment",
         head + "<!-- <release version=\"0.1\"/> --><releases><release type=\"stable\" version=\"2.0\" "
                "urgency=\"low\"/></releases></component>",
         "2.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps each input within the size limit, so that an empty version can only come from the
        // shape of the document and not from its length.
        ASSERT_LE(c.xml.size(), Flatpak::maxMetainfoBytes);
        EXPECT_EQ(Flatpak::metainfoVersion(c.xml), c.version);
    }
}

TEST(XdgDirs, VariablesCountOnlyInsideTheHome)
{
    // The variables come from a map instead of the process's environment, so the test neither
    // depends on it nor changes it. An absent key gives an empty string, which stands for a
    // variable that is not set.
    const auto dirsWith = [](QMap<QString, QString> values) {
        return XdgDirs::forHome("/home/ana", [values](const char* name) { return values.value(name); });
    };
    const XdgDirs defaults = dirsWith({});
    EXPECT_EQ(defaults.configHome, "/home/ana/.config");
    EXPECT_EQ(defaults.stateHome, "/home/ana/.local/state");
    EXPECT_EQ(defaults.dataDirs, (QStringList{"/usr/local/share", "/usr/share"}));
    // Only the first value is usable, and it loses its trailing slash. /tmp/cache lies outside the
    // home, "relative" is no absolute path, and the home itself is no folder inside it, so these
    // three fall back to their defaults.
    const XdgDirs set = dirsWith({{"XDG_CONFIG_HOME", "/home/ana/dots/config/"},
                                  {"XDG_CACHE_HOME", "/tmp/cache"},
                                  {"XDG_DATA_HOME", "relative"},
                                  {"XDG_STATE_HOME", "/home/ana"},
                                  {"XDG_DATA_DIRS", "/opt/share:rel:/usr/share:/opt/share"}});
    EXPECT_EQ(set.configHome, "/home/ana/dots/config");
    EXPECT_EQ(set.cacheHome, "/home/ana/.cache");
    EXPECT_EQ(set.dataHome, "/home/ana/.local/share");
    EXPECT_EQ(set.stateHome, "/home/ana/.local/state");
    // This list may lie outside the home. "rel" is dropped as relative and the second /opt/share
    // as a repeat, while the order of the others is kept because it ranks them.
    EXPECT_EQ(set.dataDirs, (QStringList{"/opt/share", "/usr/share"}));
}

// An entry counts as broken only when its target is known to be gone. When it is switched off,
// cannot be parsed or needs the session to expand it, the answer is false, so doubt never marks an
// entry.
TEST(LoginItems, BrokenAutostartEntries)
{
    QTemporaryDir dir;
    const QString home = dir.filePath("home");
    const QString autostart = home + "/.config/autostart";
    const QString bin = dir.filePath("bin");
    writeFile(bin + "/present", "#!/bin/sh\n", executable);
    FakeFlatpakInstallations flatpaks;
    // The only app installed as far as this test goes; any other id is one that was removed.
    flatpaks.list = {FlatpakApp{.id = "org.example.Kept"}};
    // A line that runs flatpak is judged by its app and not by the tool. Options such as
    // --command=x are passed over, and in "org.example.Kept//stable" the id ends at the first
    // slash. X-Flatpak decides in the same way, whatever Exec says.
    const struct {
        const char* name;
        QByteArray body;
        bool broken;
    } entries[] = {
        {"missing absolute program", "Exec=" + QFile::encodeName(dir.filePath("gone/tool")) + " --tray\n", true},
        {"present absolute program", "Exec=" + QFile::encodeName(bin) + "/present\n", false},
        {"bare name found on the path", "Exec=present %u\n", false},
        {"bare name found nowhere", "Exec=no-such-tool\n", true},
        {"hidden: switched off by the user", "Hidden=true\nExec=/gone/tool\n", false},
        {"GNOME switch off", "X-GNOME-Autostart-enabled=false\nExec=/gone/tool\n", false},
        {"expanded by the session", "Exec=$HOME/gone\n", false},
        {"cannot be parsed", "Exec=\"/gone/tool\n", false},
        {"Flatpak app that was removed", "Exec=/usr/bin/flatpak run --command=x org.example.Gone\n", true},
        {"Flatpak app still installed", "Exec=/usr/bin/flatpak run org.example.Kept//stable\n", false},
        {"exported Flatpak entry of a removed app", "Exec=true\nX-Flatpak=org.example.Gone\n", true},
    };
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        // The name of the case becomes the file name, with dashes for blanks, so each case has its
        // own file and a failure can be traced to it.
        const QString path = autostart + "/" + QString::fromLatin1(e.name).replace(' ', '-') + ".desktop";
        writeFile(path, entry("Name=X\n" + e.body));
        EXPECT_EQ(LoginItems::isBrokenAutostartEntry(path, {bin}, flatpaks), e.broken);
    }
}

// Real processes of this user, under the names and programs the desktop knows them by.
TEST(RunningApps, ProcessesCarryTheirLauncherIdsAndName)
{
    QTemporaryDir dir;
    const QString program = dir.filePath("opt/firefox/firefox");
    QDir().mkpath(QFileInfo(program).absolutePath());
    // A copy and not a link: the exe link in /proc shows the file that really runs, and through a
    // link that would be called sleep. copy() does not create folders, so the parent is made
    // first.
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
    QFile::setPermissions(program, executable);
    const QString applications = dir.filePath("applications");
    // Other tests on the machine may run programs of that name too: this one's own launcher id tells it.
    const QString own = QStringLiteral("org.example.Fox%1").arg(::getpid());
    writeFile(applications + "/" + own + ".desktop", entry("Name=Fox\nExec=" + QFile::encodeName(program) + " %u\n"));
    writeFile(applications + "/firefox-esr.desktop", entry("Name=Fox ESR\nExec=firefox %u\n"));
    // The program's own folder is the search path, so the bare "firefox" in the second entry leads
    // to the same file and both launchers belong to the process.
    const XdgDesktopEntryIndex index({applications}, {QFileInfo(program).absolutePath()});

    QProcess process;
    // The argument makes it sleep for 30 seconds, long enough to be looked up; it is killed below
    // without waiting for the end.
    process.start(program, {"30"});
    ASSERT_TRUE(process.waitForStarted());
    const ProcRunningApps running("/proc", ::getuid(), &index);
    const auto instances = running.withIdentifier(own);
    ASSERT_EQ(instances.size(), 1);
    EXPECT_EQ(instances.first().pid, process.processId());
    QStringList ids = instances.first().identifiers;
    // Checked before sorting, because the place matters here: the program's own name comes after
    // the launcher ids. The order among the launchers is left open, hence the sort.
    EXPECT_EQ(ids.last(), "firefox");
    ids.sort();
    EXPECT_EQ(ids, (QStringList{"firefox", "firefox-esr", own}));
    // A browser running on the machine may answer to "firefox" as well, so the process has to be
    // among the results but need not be the only one.
    const auto byName = running.withIdentifier("firefox");
    EXPECT_TRUE(
        std::any_of(byName.begin(), byName.end(), [&](const RunningApp& a) { return a.pid == process.processId(); }));
    // One id that runs is enough; the first is there to show that an unknown id does not spoil the
    // answer.
    EXPECT_TRUE(running.anyRunning({"org.mozilla.firefox.absent", own}));
    process.kill();
    // Waits until the process is gone and collected. Without this its folder could still be in
    // /proc when the last check looks.
    process.waitForFinished();
    EXPECT_FALSE(running.anyRunning({own}));
}

TEST(RunningApps, FlatpakSandboxesByTheirInfoFileElseTheirCgroup)
{
    QTemporaryDir dir;
    const QString proc = dir.filePath("proc");
    // Writes the parts each process needs and returns its folder, so the caller can add the one
    // file that tells the sandbox. The user id is the test's own, since the list is asked for that
    // user.
    const auto process = [&](int pid, const QByteArray& exe) {
        const QString base = proc + "/" + QString::number(pid);
        writeFile(base + "/status", QStringLiteral("Uid:\t%1\t%1\t%1\t%1\n").arg(::getuid()).toUtf8());
        link(QString::fromUtf8(exe), base + "/exe");
        return base;
    };
    // The name is taken from the [Application] group; the runtime beside it is another id and must
    // not be reported.
    writeFile(process(20, "/app/bin/firefox") + "/root/.flatpak-info",
              "[Application]\nname=org.mozilla.firefox\nruntime=runtime/org.freedesktop.Platform/x86_64/23.08\n");
    writeFile(
        process(21, "/app/bin/chromium") + "/cgroup",
        "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-flatpak-org.chromium.Chromium-4242.scope\n");
    // The same cut would leave "..", which is no app id, so only the program's name remains.
    writeFile(process(22, "/app/bin/x") + "/cgroup", "0::/user.slice/app-flatpak-..-1.scope\n");
    // The file has a name, but in the group of a runtime and not of an app, so it does not count.
    writeFile(process(23, "/app/bin/y") + "/root/.flatpak-info", "[Runtime]\nname=org.freedesktop.Sdk\n");
    // An index without entries, so the identifiers can come only from the sandbox and the
    // program's name.
    const FakeDesktopEntryIndex noEntries;
    QMap<qint64, QStringList> ids;
    for (const RunningApp& app : ProcRunningApps(proc, ::getuid(), &noEntries).list())
        ids.insert(app.pid, app.identifiers);
    // The app's id comes before the program's name, the same order as with launchers.
    EXPECT_EQ(ids.value(20), (QStringList{"org.mozilla.firefox", "firefox"}));
    EXPECT_EQ(ids.value(21), (QStringList{"org.chromium.Chromium", "chromium"}));
    EXPECT_EQ(ids.value(22), QStringList{"x"});
    EXPECT_EQ(ids.value(23), QStringList{"y"});
    // Given no info file, the function falls back to the cgroup text, and it accepts the older
    // form of the line with a named hierarchy too.
    EXPECT_EQ(flatpakAppOfProcess({}, "1:name=systemd:/app-flatpak-org.example.A-12.scope\n"), "org.example.A");
    // The part after the last dash has to be a number; "x12" is not, so the result is empty and
    // not a guess at the id.
    EXPECT_EQ(flatpakAppOfProcess({}, "0::/app-flatpak-org.example.A-x12.scope\n"), "");
}

/*
 * Checks how the program's autostart entry is quoted, judged, written and removed, and when a
 * first launch registers it by default. The Exec tests work on strings alone; the rest use files
 * in a home made for the test, with a real executable for the entry to name. They put an entry or
 * an obstacle in place and compare status() around registerApp() and unregisterApp(). What
 * status() answers depends on the file, on the program it names and on XDG_CURRENT_DESKTOP, so the
 * fixture sets that variable for each test and restores it afterwards.
 */
#include "app/LaunchAtLogin.h"
#include "platform/home/Defaults.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tarnwick {
namespace {

TEST(LaunchAtLoginExec, QuotesReservedCharactersAndReadsThemBack)
{
    struct Case {
        const char* argument;
        const char* written;  // what follows "Exec=" in the file
    };
    // Two layers of escaping add up. Inside the quotes a dollar sign takes a backslash, and the
    // file's string rules then double that backslash, which gives two; a backslash itself becomes
    // two and then four. A percent sign is doubled and gets no backslash, since a single one
    // starts a field code.
    const Case cases[] = {
        {"/usr/bin/Tarnwick", R"("/usr/bin/Tarnwick")"},
        {"/opt/my apps/Tarnwick", R"("/opt/my apps/Tarnwick")"},
        {"/opt/say \"hi\"/T", R"("/opt/say \\"hi\\"/T")"},
        {"/opt/$HOME/T", R"("/opt/\\$HOME/T")"},
        {"/opt/back\\slash/T", R"("/opt/back\\\\slash/T")"},
        {"/opt/`id`/T", R"("/opt/\\`id\\`/T")"},
        {"/opt/100%/T", R"("/opt/100%%/T")"},
        {"/opt/it's;&|<>~*?#()/T", R"("/opt/it's;&|<>~*?#()/T")"},
    };
    for (const Case& c : cases) {
        const QString argument = QString::fromUtf8(c.argument);
        const QString written = LaunchAtLogin::quoteExecArgument(argument);
        EXPECT_EQ(written, QString::fromUtf8(c.written)) << c.argument;
        EXPECT_EQ(LaunchAtLogin::parseExec(written), QStringList{argument}) << c.argument;
    }
}

TEST(LaunchAtLoginExec, RefusesValuesThatBreakTheRules)
{
    // The two bad backslashes fail at different layers: the doubled one is a correct string escape
    // that leaves \a, which the quoting rules refuse, while \q already fails as a string escape.
    const char* broken[] = {
        R"("/usr/bin/Tarnwick)",    // unterminated quote
        R"(/usr/bin/Tarn$wick)",    // reserved character unquoted
        R"("/usr/bin/T\\a")",       // escape of a character that needs none
        R"(/usr/bin/Tarnwick %f)",  // a field code
        R"("/a"b)",                 // text glued to a closing quote
        R"(/usr/bin/T\q)",          // not a string escape
    };
    for (const char* value : broken)
        EXPECT_EQ(LaunchAtLogin::parseExec(QString::fromUtf8(value)), std::nullopt) << value;
    // A value that must pass, so that refusing everything would not satisfy the test. The quoted
    // space stays within one argument.
    EXPECT_EQ(LaunchAtLogin::parseExec(QStringLiteral(R"(/usr/bin/T --flag "a b")")),
              (QStringList{"/usr/bin/T", "--flag", "a b"}));
}

// The members initialise in the order they are declared, and they build on earlier ones: folder
// and exe on home, quotedExe on exe, service on folder and exe. Moving one above what it uses
// would read an unbuilt member.
class LaunchAtLoginTest : public ::testing::Test {
public:
    test::TempHome home;
    QString folder = home.path(".config/autostart");
    // The program the entry starts: a real one, since the session skips an entry whose TryExec is gone.
    QString exe = program("opt/Tarn wick/bin/Tarnwick");
    QByteArray quotedExe = '"' + QFile::encodeName(exe) + '"';
    LaunchAtLogin service{folder, exe};
    // The session the entries are judged for.
    QByteArray savedDesktop = qgetenv("XDG_CURRENT_DESKTOP");
    // qgetenv() gives an empty array for an unset variable and for an empty one, so this flag
    // tells TearDown which to restore.
    bool hadDesktop = qEnvironmentVariableIsSet("XDG_CURRENT_DESKTOP");
    void SetUp() override { qputenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME"); }
    void TearDown() override
    {
        if (hadDesktop)
            qputenv("XDG_CURRENT_DESKTOP", savedDesktop);
        else
            qunsetenv("XDG_CURRENT_DESKTOP");
    }

    // The permissions replace the whole mode with 0700. Without the execute bit a TryExec line
    // naming this file would make the entry read notRegistered.
    QString program(const QString& relative)
    {
        const QString path = home.writeFile(relative, "#!/bin/sh\n");
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    void writeEntry(const QByteArray& text)
    {
        QDir().mkpath(folder);
        QFile file(service.entryPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    QByteArray entry() const
    {
        QFile file(service.entryPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

TEST_F(LaunchAtLoginTest, DefaultFolderFollowsXdgConfigHome)
{
    qputenv("XDG_CONFIG_HOME", home.path("cfg").toUtf8());
    EXPECT_EQ(LaunchAtLogin::defaultAutostartFolder(), home.path("cfg/autostart"));
    EXPECT_EQ(LaunchAtLogin().entryPath(), home.path("cfg/autostart/Tarnwick.desktop"));
}

TEST_F(LaunchAtLoginTest, RegisterWritesAPrivateEntryThatReadsEnabledAndUnregisterRemovesIt)
{
    EXPECT_EQ(service.status(), LaunchAtLogin::Status::notRegistered);
    ASSERT_TRUE(service.registerApp());
    EXPECT_EQ(service.status(), LaunchAtLogin::Status::enabled);
    const QByteArray text = entry();
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    // The newline in front pins the key to the start of a line; Exec= alone would also be found
    // inside TryExec=.
    EXPECT_TRUE(text.contains("\nExec=" + quotedExe + "\n")) << text.constData();
    EXPECT_TRUE(text.contains("\nTryExec=" + QFile::encodeName(exe) + "\n")) << text.constData();
    EXPECT_TRUE(text.contains("\nType=Application\n"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(service.entryPath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another executable does not count as this one's entry.
    EXPECT_EQ(LaunchAtLogin(folder, QStringLiteral("/usr/bin/Tarnwick")).status(),
              LaunchAtLogin::Status::notRegistered);

    // Once the program is gone (uninstalled), the session skips the entry that names it.
    const QString moved = exe + QStringLiteral(".away");
    // Renamed and not deleted, so the same file with its execute bit can come back for the rest of
    // the test.
    ASSERT_TRUE(QFile::rename(exe, moved));
    EXPECT_EQ(service.status(), LaunchAtLogin::Status::notRegistered);
    ASSERT_TRUE(QFile::rename(moved, exe));

    ASSERT_TRUE(service.unregisterApp());
    EXPECT_FALSE(QFileInfo::exists(service.entryPath()));
    EXPECT_EQ(service.status(), LaunchAtLogin::Status::notRegistered);
    EXPECT_TRUE(service.unregisterApp()) << "nothing to remove is success";
}

TEST_F(LaunchAtLoginTest, ForeignGarbledOrOddEntriesReadNotRegisteredAndRegisterReplacesThem)
{
    const QByteArray ours = "[Desktop Entry]\nType=Application\nExec=" + quotedExe + "\n";
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    // Each case leaves something at the entry path. The huge one appends 200 * 1024 = 204800
    // number signs, which a reader of the format would skip as a comment, so its size alone is
    // what counts against it.
    const Case cases[] = {
        {"hidden", [&] { writeEntry(ours + "Hidden=true\n"); }},
        // Entries the session will not start.
        {"turned off in GNOME", [&] { writeEntry(ours + "X-GNOME-Autostart-enabled=false\n"); }},
        {"only in another desktop", [&] { writeEntry(ours + "OnlyShowIn=KDE;XFCE;\n"); }},
        {"not in this desktop", [&] { writeEntry(ours + "NotShowIn=KDE;GNOME;\n"); }},
        {"TryExec missing", [&] { writeEntry(ours + "TryExec=/nonexistent/tarnwick\n"); }},
        {"TryExec not on PATH", [&] { writeEntry(ours + "TryExec=tarnwick-not-installed\n"); }},
        {"TryExec not executable",
         [&] { writeEntry(ours + "TryExec=" + home.writeFile("plain.txt").toUtf8() + "\n"); }},
        {"foreign exec", [&] { writeEntry("[Desktop Entry]\nExec=/usr/bin/evil\n"); }},
        {"extra argument", [&] { writeEntry("[Desktop Entry]\nExec=" + quotedExe + " --x\n"); }},
        {"exec in another group", [&] { writeEntry("[Desktop Action x]\nExec=" + quotedExe + "\n"); }},
        {"no group", [&] { writeEntry("Exec=" + quotedExe + "\n"); }},
        {"garbled bytes", [&] { writeEntry(QByteArray("[Desktop Entry]\nExec=\"/opt/\xff\xfe\"\n", 31)); }},
        {"unquoted space", [&] { writeEntry("[Desktop Entry]\nExec=" + QFile::encodeName(exe) + "\n"); }},
        {"empty", [&] { writeEntry(""); }},
        {"huge", [&] { writeEntry(ours + QByteArray(200 * 1024, '#')); }},
        {"folder", [&] { QDir().mkpath(service.entryPath()); }},
        {"fifo",
         [&] {
             // Opening a fifo to read normally waits for a writer, and none comes here, so
             // status() has to return without such a wait.
             QDir().mkpath(folder);
             ::mkfifo(QFile::encodeName(service.entryPath()).constData(), 0600);
         }},
        {"link to our entry",
         [&] {
             QDir().mkpath(folder);
             // The target holds a valid entry, so it is the link itself that must be refused.
             QFile real(home.path("real.desktop"));
             ASSERT_TRUE(real.open(QIODevice::WriteOnly));
             real.write(ours);
             real.close();
             QFile::link(real.fileName(), service.entryPath());
         }},
    };
    for (const Case& c : cases) {
        QDir(folder).removeRecursively();
        c.make();
        EXPECT_EQ(service.status(), LaunchAtLogin::Status::notRegistered) << c.name;
        // isDir() follows links, so the second test keeps a link to a folder out of this branch; a
        // real folder in the way makes registerApp() fail.
        if (QFileInfo(service.entryPath()).isDir() && !QFileInfo(service.entryPath()).isSymLink()) {
            EXPECT_FALSE(service.registerApp()) << c.name << ": a folder in the way is an error";
            continue;
        }
        EXPECT_TRUE(service.registerApp()) << c.name;
        EXPECT_EQ(service.status(), LaunchAtLogin::Status::enabled) << c.name;
        // The link has to be replaced by a file of its own; writing through it would change
        // real.desktop and leave the link.
        EXPECT_FALSE(QFileInfo(service.entryPath()).isSymLink()) << c.name;
    }
    // Our entry written by hand, with keys that let this session start it.
    for (const QByteArray& keys :
         {QByteArray("Hidden=false\n"), QByteArray("X-GNOME-Autostart-enabled=true\n"),
          QByteArray("OnlyShowIn=KDE;GNOME;\n"), QByteArray("NotShowIn=KDE;\n"),
          QByteArray("OnlyShowIn=Unity\\;Old;GNOME\n"), QByteArray("TryExec=/bin/sh\n"), QByteArray("TryExec=sh\n")}) {
        // In Unity\;Old;GNOME the escaped semicolon belongs to the first name, so the list is
        // Unity;Old and GNOME. TryExec=sh has no slash and is looked up on PATH.
        writeEntry(ours + keys);
        EXPECT_EQ(service.status(), LaunchAtLogin::Status::enabled) << keys.constData();
    }
    // Without a desktop name no OnlyShowIn list holds it.
    writeEntry(ours + "OnlyShowIn=GNOME;\n");
    qunsetenv("XDG_CURRENT_DESKTOP");
    EXPECT_EQ(service.status(), LaunchAtLogin::Status::notRegistered);
}

TEST_F(LaunchAtLoginTest, RegisterFailsWhenAutostartIsAFileOrThePathCannotBeCarried)
{
    QDir().mkpath(home.path(".config"));
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.write("not a folder");
    blocker.close();
    EXPECT_FALSE(service.registerApp());
    EXPECT_EQ(service.status(), LaunchAtLogin::Status::notRegistered);
    EXPECT_TRUE(QFileInfo(folder).isFile()) << "the file in the way is left alone";

    // A newline in the path would end the Exec line early, so registerApp() has to refuse it and
    // leave no file.
    const LaunchAtLogin elsewhere(home.path("auto"), QStringLiteral("/opt/new\nline/T"));
    EXPECT_FALSE(elsewhere.registerApp());
    EXPECT_FALSE(QFileInfo::exists(elsewhere.entryPath()));
    EXPECT_FALSE(LaunchAtLogin(home.path("auto"), QStringLiteral("relative/T")).registerApp());
}

TEST_F(LaunchAtLoginTest, DefaultRegistersOnceForTheInstalledCopyBeforeTheWelcome)
{
    const QString installed = exe;
    struct Case {
        const char* name;
        bool installedCopy;
        std::optional<bool> welcomeShown;
        std::optional<bool> alreadyApplied;
        bool autostartBlocked;
        bool expectRegistered;
        std::optional<bool> expectFlag;  // none: the key stays absent
    };
    // Registration needs the installed copy, a welcome not stored as true and no earlier decision.
    // The flag is then set even if registering fails, so there is one attempt; just the launch
    // from another folder before the welcome leaves it unset, so that a later launch can still
    // decide.
    const Case cases[] = {
        {"first launch of the installed copy", true, std::nullopt, std::nullopt, false, true, true},
        {"launch from another folder", false, std::nullopt, std::nullopt, false, false, std::nullopt},
        {"welcome completed", true, true, std::nullopt, false, false, true},
        {"welcome completed, other folder", false, true, std::nullopt, false, false, true},
        {"welcome seen false", true, false, std::nullopt, false, true, true},
        {"already decided", true, std::nullopt, true, false, false, true},
        {"registration fails", true, std::nullopt, std::nullopt, true, false, true},
    };
    for (const Case& c : cases) {
        QDir(home.path(".config")).removeRecursively();
        MemoryDefaults defaults;
        if (c.welcomeShown)
            defaults.set(kWelcomeHasShownKey, *c.welcomeShown);
        if (c.alreadyApplied)
            defaults.set(kLaunchAtLoginDefaultAppliedKey, *c.alreadyApplied);
        if (c.autostartBlocked) {
            QDir().mkpath(home.path(".config"));
            QFile blocker(folder);
            ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        }
        const LaunchAtLogin app(folder, installed);
        // The last two arguments are the path of the running copy and the installed path; equal
        // ones mean the installed copy.
        applyLaunchAtLoginDefault(defaults, app, c.installedCopy ? installed : QStringLiteral("/tmp/x/Tarnwick"),
                                  installed);
        EXPECT_EQ(app.status() == LaunchAtLogin::Status::enabled, c.expectRegistered) << c.name;
        const QVariant flag = defaults.object(kLaunchAtLoginDefaultAppliedKey);
        EXPECT_EQ(flag.isValid() ? std::optional(flag.toBool()) : std::nullopt, c.expectFlag) << c.name;

        // A second launch changes nothing, even after the user turned the entry off.
        if (c.expectRegistered) {
            // Stands for the user turning the entry off; the flag from the first call must keep
            // the second from writing it again.
            ASSERT_TRUE(app.unregisterApp());
            applyLaunchAtLoginDefault(defaults, app, installed, installed);
            EXPECT_EQ(app.status(), LaunchAtLogin::Status::notRegistered) << c.name;
        }
    }
    // A later first launch of the installed copy, still before the welcome, registers.
    QDir(home.path(".config")).removeRecursively();
    // One store serves both calls: the first comes from another folder and leaves the flag unset,
    // so the second may still register.
    MemoryDefaults defaults;
    const LaunchAtLogin app(folder, installed);
    applyLaunchAtLoginDefault(defaults, app, QStringLiteral("/home/u/Downloads/Tarnwick"), installed);
    EXPECT_EQ(app.status(), LaunchAtLogin::Status::notRegistered);
    applyLaunchAtLoginDefault(defaults, app, installed, installed);
    EXPECT_EQ(app.status(), LaunchAtLogin::Status::enabled);
}

}  // namespace
}  // namespace tarnwick

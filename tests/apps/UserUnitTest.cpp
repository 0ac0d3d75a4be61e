#include "apps/LoginItems.h"
#include "support/FileFixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <unistd.h>

using namespace tarnwick;

namespace {

void link(const QString& target, const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()), 0);
}

void writeProgram(const QString& path)
{
    test::writeFileAt(path, "#!/bin/sh\n");
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A user's whole systemd environment in one folder: the home with its configuration and data folders, the
// runtime folder and the XDG system folders, as the process environment would name them.
struct UnitWorld {
    explicit UnitWorld(const QString& root)
        : root(root), home(root + "/home"), env{{"HOME", home},
                                                {"XDG_CONFIG_HOME", home + "/.config"},
                                                {"XDG_DATA_HOME", home + "/.local/share"},
                                                {"XDG_RUNTIME_DIR", root + "/run"},
                                                {"XDG_CONFIG_DIRS", root + "/xdg-config"},
                                                {"XDG_DATA_DIRS", root + "/xdg-data"}}
    {
        QDir().mkpath(root + "/run");
    }

    // "U/" the user's unit folder, "CTL/" its control folder, "RT/" the runtime one, "CD/" and "DD/" those
    // of the XDG configuration and data folders.
    QString place(QString path) const
    {
        const QList<std::pair<QString, QString>> prefixes = {
            {"U/", home + "/.config/systemd/user/"},   {"CTL/", home + "/.config/systemd/user.control/"},
            {"RT/", root + "/run/systemd/user/"},      {"CD/", root + "/xdg-config/systemd/user/"},
            {"DD/", root + "/xdg-data/systemd/user/"},
        };
        for (const auto& [prefix, folder] : prefixes)
            if (path.startsWith(prefix))
                return folder + path.mid(prefix.size());
        return root + "/" + path;
    }

    QStringList searchPath() const
    {
        return LoginItems::userUnitSearchPath(home, [this](const char* name) { return env.value(name); });
    }

    // What `systemd-analyze --user verify` says of the unit in this environment: loads and its program can
    // run; none when the tool is not installed.
    std::optional<bool> systemdAccepts(const QString& unitPath) const
    {
        static const QString tool = QStringLiteral("/usr/bin/systemd-analyze");
        if (!QFileInfo(tool).isExecutable())
            return std::nullopt;
        QProcess process;
        QProcessEnvironment environment;
        for (auto it = env.cbegin(); it != env.cend(); ++it)
            environment.insert(QString::fromLatin1(it.key()), it.value());
        environment.insert("PATH", "/usr/bin:/bin");
        environment.insert("LC_ALL", "C");
        environment.insert("SYSTEMD_LOG_LEVEL", "err");
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(tool, {"--user", "--no-pager", "verify", unitPath});
        if (!process.waitForFinished(30000))
            return std::nullopt;
        lastToolOutput = QString::fromUtf8(process.readAll());
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    QString root, home;
    QHash<QByteArray, QString> env;
    mutable QString lastToolOutput;
};

struct UnitFile {
    QString path;        // as UnitWorld::place reads it
    QByteArray content;  // "%BIN%" stands for the fixture's program folder; "->x" makes a link to x
};

}  // namespace

// Each unit is read as the user manager reads it, and the real tool, where installed, agrees on every unit it
// can judge: a unit it accepts is not offered for removal, and one whose program is gone is.
TEST(UserUnits, ReadAsTheUserManagerReadsThem)
{
    const struct {
        const char* name;
        QList<UnitFile> files;  // the first is the unit, "U/<name>"
        bool enabled;
        bool broken;
        bool toolJudges;  // false where the tool judges something else (not enabled, specifiers, masked)
    } cases[] = {
        {"gone.service",
         {{"U/gone.service", "[Unit]\nDescription=x\n[Service]\nExecStart=/opt/gone/daemon -s\n"}},
         true,
         true,
         true},
        // The manager skips a missing program marked "-", but nothing is left for the unit to start.
        {"prefixed.service",
         {{"U/prefixed.service", "[Service]\nExecStart=-@/opt/gone/daemon daemon\n"}},
         true,
         true,
         false},
        {"argv0.service", {{"U/argv0.service", "[Service]\nExecStart=@/opt/gone/daemon daemon\n"}}, true, true, true},
        {"disabled.service", {{"U/disabled.service", "[Service]\nExecStart=/opt/gone/daemon\n"}}, false, false, false},
        {"present.service", {{"U/present.service", "[Service]\nExecStart=%BIN%/present\n"}}, true, false, true},
        {"home.service", {{"U/home.service", "[Service]\nExecStart=%h/bin/present\n"}}, true, false, true},
        {"homegone.service", {{"U/homegone.service", "[Service]\nExecStart=%h/bin/gone\n"}}, true, true, true},
        {"specifier.service", {{"U/specifier.service", "[Service]\nExecStart=/opt/%u/daemon\n"}}, true, true, true},
        {"reset.service",
         {{"U/reset.service", "[Service]\nExecStart=/opt/gone/a\nExecStart=\nExecStart=%BIN%/present\n"}},
         true,
         false,
         true},
        {"bare.service", {{"U/bare.service", "[Service]\nExecStart=no-such-daemon\n"}}, true, true, true},
        {"commented.service",
         {{"U/commented.service", "[Service]\n# ExecStart=/opt/gone\n;ExecStart=/opt/gone\nExecStart=%BIN%/present\n"}},
         true,
         false,
         true},
        // A drop-in resets the command of a unit whose own program is gone, and another replaces a good one.
        {"fixed.service",
         {{"U/fixed.service", "[Service]\nExecStart=/opt/gone\n"},
          {"U/fixed.service.d/override.conf", "[Service]\nExecStart=\nExecStart=%BIN%/present --serve\n"}},
         true,
         false,
         true},
        {"swapped.service",
         {{"U/swapped.service", "[Service]\nExecStart=%BIN%/present\n"},
          {"RT/swapped.service.d/10-new.conf", "[Service]\nExecStart=\nExecStart=/opt/gone\n"}},
         true,
         true,
         true},
        // Drop-ins apply in the order of their names, whatever folder holds them; of one name the earlier
        // folder's counts, and one linked to /dev/null masks its name.
        {"order.service",
         {{"U/order.service", "[Service]\nExecStart=/opt/gone\n"},
          {"U/order.service.d/20-b.conf", "[Service]\nExecStart=\nExecStart=%BIN%/present\n"},
          {"DD/order.service.d/10-a.conf", "[Service]\nExecStart=\nExecStart=/opt/gone/a\n"}},
         true,
         false,
         true},
        {"later.service",
         {{"U/later.service", "[Service]\nExecStart=/opt/gone\n"},
          {"U/later.service.d/10-a.conf", "[Service]\nExecStart=\nExecStart=%BIN%/present\n"},
          {"DD/later.service.d/20-b.conf", "[Service]\nExecStart=\nExecStart=/opt/gone/b\n"}},
         true,
         true,
         true},
        {"shadowed.service",
         {{"U/shadowed.service", "[Service]\nExecStart=/opt/gone\n"},
          {"U/shadowed.service.d/10-x.conf", "[Service]\nExecStart=\nExecStart=%BIN%/present\n"},
          {"CD/shadowed.service.d/10-x.conf", "[Service]\nExecStart=\nExecStart=/opt/gone/x\n"}},
         true,
         false,
         true},
        {"masked.service",
         {{"U/masked.service", "[Service]\nExecStart=%BIN%/present\n"},
          {"DD/masked.service.d/10-x.conf", "[Service]\nExecStart=\nExecStart=/opt/gone\n"},
          {"U/masked.service.d/10-x.conf", "->/dev/null"}},
         true,
         false,
         true},
        // Drop-ins for every unit of a dashed prefix, and for every service.
        {"app-web-x.service",
         {{"U/app-web-x.service", "[Service]\nExecStart=/opt/gone\n"},
          {"U/app-.service.d/fix.conf", "[Service]\nExecStart=\nExecStart=%BIN%/present\n"}},
         true,
         false,
         true},
        {"every.service",
         {{"U/every.service", "[Service]\nExecStart=%BIN%/present\n"},
          {"CD/service.d/10-all.conf", "[Service]\nExecStart=\nExecStart=/opt/gone/all\n"}},
         true,
         true,
         true},
        // Continued lines: the command may start on the next line, comments between are skipped, and a
        // backslash that is itself escaped continues nothing.
        {"continued.service",
         {{"U/continued.service", "[Service]\nExecStart=\\\n    %BIN%/present \\\n    --serve\n"}},
         true,
         false,
         true},
        {"commentcontinued.service",
         {{"U/commentcontinued.service", "[Service]\nExecStart=\\\n# the daemon itself\n%BIN%/present\n"}},
         true,
         false,
         true},
        {"splitword.service", {{"U/splitword.service", "[Service]\nExecStart=%BIN%/pre\\\nsent\n"}}, true, true, true},
        {"escapedend.service",
         {{"U/escapedend.service", "[Service]\nExecStart=%BIN%/present --x=\\\\\nExecStart=\nExecStart=/opt/gone\n"}},
         true,
         true,
         true},
        // Quotes and C escapes in the program's name.
        {"quoted.service", {{"U/quoted.service", "[Service]\nExecStart=\"%BIN%/my tool\" -v\n"}}, true, false, true},
        {"hex.service", {{"U/hex.service", "[Service]\nExecStart=%BIN%/pres\\x65nt\n"}}, true, false, true},
        // A line ends at CR or NUL as at LF, so the later assignments reset the missing program; CR LF
        // ends one line, so a continuation before it still joins the next line.
        {"cr.service",
         {{"U/cr.service", "[Service]\nExecStart=/nonexistent\rExecStart=\rExecStart=%BIN%/present\n"}},
         true,
         false,
         true},
        {"nul.service",
         {{"U/nul.service", "[Service]\nExecStart=/nonexistent%NUL%ExecStart=%NUL%ExecStart=%BIN%/present\n"}},
         true,
         false,
         true},
        {"crlf.service",
         {{"U/crlf.service", "[Service]\r\nType=oneshot\r\nExecStart=/opt/gone\r\nExecStart=\\\r\n%BIN%/present\r\n"}},
         true,
         true,
         true},
        // "\xNN" is one byte of the path, and "\NNN" and "\uNNNN" are read as the manager reads them.
        {"utf8x.service", {{"U/utf8x.service", "[Service]\nExecStart=%BIN%/caf\\xc3\\xa9/run\n"}}, true, false, true},
        {"octal.service", {{"U/octal.service", "[Service]\nExecStart=%BIN%/caf\\303\\251/run\n"}}, true, false, true},
        {"unicode.service", {{"U/unicode.service", "[Service]\nExecStart=%BIN%/caf\\u00e9/run\n"}}, true, false, true},
        {"utf8gone.service",
         {{"U/utf8gone.service", "[Service]\nExecStart=%BIN%/caf\\xc3\\xa8/run\n"}},
         true,
         true,
         true},
        // The prefixes are read from the unquoted word; a name made of the unit's own name is expanded.
        {"quotedprefix.service",
         {{"U/quotedprefix.service", "[Service]\nExecStart=\"@/opt/gone/d\" d\n"}},
         true,
         true,
         true},
        {"named.service", {{"U/named.service", "[Service]\nExecStart=%BIN%/%N.bin\n"}}, true, false, true},
        {"namedgone.service", {{"U/namedgone.service", "[Service]\nExecStart=%BIN%/%n.bin\n"}}, true, true, true},
        // What the manager refuses to load, or could expand to anything, is no proof of a missing program.
        {"badescape.service", {{"U/badescape.service", "[Service]\nExecStart=/opt/gone\\q\n"}}, true, false, false},
        {"latin1.service", {{"U/latin1.service", "[Service]\nExecStart=/opt/caf\xe9\n"}}, true, false, false},
        {"machine.service", {{"U/machine.service", "[Service]\nExecStart=/opt/%m/daemon\n"}}, true, false, false},
        {"unreadabledropin.service",
         {{"U/unreadabledropin.service", "[Service]\nExecStart=/opt/gone\n"},
          {"U/unreadabledropin.service.d/10-x.conf", "->/dev/zero"}},
         true,
         false,
         false},
        // The unit file the manager finds first is the one that counts.
        {"overridden.service",
         {{"U/overridden.service", "[Service]\nExecStart=/opt/gone\n"},
          {"CTL/overridden.service", "[Service]\nExecStart=%BIN%/present\n"}},
         true,
         false,
         false},
        {"nullunit.service", {{"U/nullunit.service", "->/dev/null"}}, true, false, false},
    };

    QTemporaryDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each unit in a world of its own, so that drop-ins for every service stay with their case.
        const UnitWorld world(dir.filePath(QString::number(n++)));
        const QString bin = world.root + "/bin";
        writeProgram(bin + "/present");
        writeProgram(bin + "/my tool");
        writeProgram(world.home + "/bin/present");
        writeProgram(bin + "/caf\u00e9/run");
        writeProgram(bin + "/named.bin");
        for (const UnitFile& file : c.files) {
            const QString path = world.place(file.path);
            if (file.content.startsWith("->"))
                link(QString::fromUtf8(file.content.mid(2)), path);
            else
                test::writeFileAt(path, QByteArray(file.content)
                                            .replace("%BIN%", QFile::encodeName(bin))
                                            .replace("%NUL%", QByteArray(1, '\0')));
        }
        const QString unit = world.place(c.files.first().path);
        if (c.enabled)
            link("../" + QString::fromLatin1(c.name), world.place("U/default.target.wants/") + c.name);
        EXPECT_EQ(LoginItems::isBrokenUserUnit(unit, world.home, world.searchPath()), c.broken);
        if (const auto accepted = c.toolJudges ? world.systemdAccepts(unit) : std::nullopt) {
            EXPECT_EQ(*accepted, !c.broken) << world.lastToolOutput.toStdString();
        }
    }
}

TEST(UserUnits, SearchPathFollowsTheEnvironmentAndEnablingLinksAreFound)
{
    QTemporaryDir dir;
    const UnitWorld world(dir.filePath("w"));
    const QString root = world.root, home = world.home;
    EXPECT_EQ(world.searchPath(),
              (QStringList{home + "/.config/systemd/user.control", root + "/run/systemd/user.control",
                           root + "/run/systemd/transient", root + "/run/systemd/generator.early",
                           home + "/.config/systemd/user", root + "/xdg-config/systemd/user", "/etc/systemd/user",
                           root + "/run/systemd/user", "/run/systemd/user", root + "/run/systemd/generator",
                           home + "/.local/share/systemd/user", root + "/xdg-data/systemd/user",
                           "/usr/local/lib/systemd/user", "/usr/local/share/systemd/user", "/usr/lib/systemd/user",
                           "/usr/share/systemd/user", root + "/run/systemd/generator.late"}));
    // Without the variables: the folders below the home and the system's own.
    const QStringList plain = LoginItems::userUnitSearchPath(
        home, [&](const char* name) { return QByteArray(name) == "HOME" ? home : QString(); });
    EXPECT_EQ(plain.mid(0, 3), (QStringList{home + "/.config/systemd/user.control", home + "/.config/systemd/user",
                                            "/etc/xdg/systemd/user"}));
    EXPECT_TRUE(plain.contains(home + "/.local/share/systemd/user"));
    EXPECT_FALSE(plain.join(' ').contains("generator"));

    const QString units = world.place("U/");
    test::writeFileAt(units + "gone.service", "[Service]\nExecStart=/opt/gone\n");
    link("../gone.service", units + "default.target.wants/gone.service");
    link("../gone.service", units + "sockets.target.requires/gone.service");
    link("../other.service", units + "default.target.wants/other.service");
    QStringList links = LoginItems::enablingLinks(units.chopped(1), "gone.service");
    links.sort();
    EXPECT_EQ(links, (QStringList{units + "default.target.wants/gone.service",
                                  units + "sockets.target.requires/gone.service"}));
}

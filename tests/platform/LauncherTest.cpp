#include "platform/gui/Launcher.h"

#include "BuildConfig.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(Launcher, OpensOnlyWebLinksAndFilesWeName)
{
    const std::vector<std::pair<QString, bool>> cases = {
        {"https://example.com/page?a=1", true},
        {"http://example.com", true},
        {"HTTPS://example.com/x", true},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"mailto:someone@example.com", false},
        // The support address alone is a mail link we open; anything added to it is refused.
        {"mailto:" TARNWICK_SUPPORT_MAIL, true},
        {"mailto:" TARNWICK_SUPPORT_MAIL "?body=hi", false},
        {"mailto:" TARNWICK_SUPPORT_MAIL ",other@example.com", false},
        {"mailto:" TARNWICK_SUPPORT_MAIL "#x", false},
        {"mailto:", false},
        {"x-apple.systempreferences:com.apple.settings", false},
        {"https://", false},
        {"/relative/path", false},
        {"", false},
    };
    for (const auto& [link, opens] : cases) {
        SCOPED_TRACE(link.toStdString());
        FakeLauncher launcher;
        EXPECT_EQ(launcher.openUrl(QUrl(link)), opens);
        EXPECT_EQ(launcher.opened().size(), opens ? 1 : 0);
    }

    FakeLauncher launcher;
    EXPECT_TRUE(launcher.openFile("/tmp/some folder/../report.txt"));
    EXPECT_FALSE(launcher.openFile("relative.txt"));
    ASSERT_EQ(launcher.opened().size(), 1);
    EXPECT_EQ(launcher.opened()[0], QUrl::fromLocalFile("/tmp/report.txt"));

    FakeLauncher failing;
    failing.succeeds = false;
    EXPECT_FALSE(failing.openUrl(QUrl("https://example.com")));
}

// Only the bundle's own regular executable is started, with the given argument vector.
TEST(Launcher, OpensABundleByItsExecutableOnly)
{
    QTemporaryDir dir;
    auto bundle = [&](const QString& name, const QByteArray& executable) {
        const QString root = dir.path() + u'/' + name + QStringLiteral(".app");
        QDir().mkpath(root + QStringLiteral("/Contents/MacOS"));
        QFile plist(root + QStringLiteral("/Contents/Info.plist"));
        EXPECT_TRUE(plist.open(QIODevice::WriteOnly));
        plist.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                    "<key>CFBundleExecutable</key><string>" +
                    executable + "</string></dict></plist>\n");
        return root;
    };
    const QString good = bundle(QStringLiteral("Good"), "run");
    QFile program(good + QStringLiteral("/Contents/MacOS/run"));
    ASSERT_TRUE(program.open(QIODevice::WriteOnly));
    program.close();
    const QString linked = bundle(QStringLiteral("Linked"), "run");
    ASSERT_EQ(::symlink("/bin/sh", QFile::encodeName(linked + QStringLiteral("/Contents/MacOS/run")).constData()), 0);
    const QString climbing = bundle(QStringLiteral("Climbing"), "../../../Good.app/Contents/MacOS/run");
    const QString missing = bundle(QStringLiteral("Missing"), "run");

    FakeLauncher launcher;
    EXPECT_TRUE(launcher.openApplication(good, {QStringLiteral("--a b"), QStringLiteral(";rm")}));
    EXPECT_FALSE(launcher.openApplication(linked));
    EXPECT_FALSE(launcher.openApplication(climbing));
    EXPECT_FALSE(launcher.openApplication(missing));
    EXPECT_FALSE(launcher.openApplication(dir.path() + QStringLiteral("/None.app")));
    ASSERT_EQ(launcher.started().size(), 1);
    EXPECT_EQ(launcher.started()[0], (QStringList{QDir::cleanPath(good + QStringLiteral("/Contents/MacOS/run")),
                                                  QStringLiteral("--a b"), QStringLiteral(";rm")}));
}

TEST(Launcher, RevealsInTheFileManagerElseOpensTheFolder)
{
    FakeLauncher launcher;
    EXPECT_TRUE(launcher.revealInFileManager(QStringLiteral("/srv/data/../chat")));
    ASSERT_EQ(launcher.shown().size(), 1);
    EXPECT_EQ(launcher.shown()[0], QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/srv/chat"))});
    EXPECT_TRUE(launcher.opened().isEmpty());

    launcher.fileManagerAnswers = false;
    EXPECT_TRUE(launcher.revealInFileManager(QStringLiteral("/srv/chat")));
    EXPECT_EQ(launcher.opened(), QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/srv"))});
    EXPECT_FALSE(launcher.revealInFileManager(QStringLiteral("relative")));
}

// The desktop's Trash location where a program of the desktop opens it (its file manager can restore items
// there), else the folder of trashed files; false only when neither was handed over.
TEST(Launcher, OpensTheTrashLocationWhereHandledElseTheFolder)
{
    const QString folder = QStringLiteral("/home/u/.local/share/Trash/files");
    const struct {
        bool handled, succeeds;
        QList<QUrl> opened;
        bool result;
    } cases[] = {
        {true, true, {Launcher::trashLocation}, true},
        {false, true, {QUrl::fromLocalFile(folder)}, true},
        {true, false, {Launcher::trashLocation, QUrl::fromLocalFile(folder)}, false},
        {false, false, {QUrl::fromLocalFile(folder)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "handled " << c.handled << ", opens " << c.succeeds);
        FakeLauncher launcher;
        launcher.handlesTrashLocation = c.handled;
        launcher.succeeds = c.succeeds;
        EXPECT_EQ(launcher.openTrash(folder), c.result);
        EXPECT_EQ(launcher.opened(), c.opened);
    }
}

// What GLib's own tool says of the desktop's settings decides, and the handler it names is what opens it.
TEST(DesktopLauncher, TheTrashLocationIsHandledWhereTheDesktopNamesAProgramForIt)
{
    const QString gio = QStringLiteral("/usr/bin/gio");
    if (!QFileInfo(gio).isExecutable())
        GTEST_SKIP() << "GLib's gio tool is not installed";
    QTemporaryDir dir;
    const QString root = dir.path();
    QDir().mkpath(root + "/data/applications");
    QDir().mkpath(root + "/config");
    const QString record = root + "/opened.txt";
    const auto write = [](const QString& path, const QByteArray& text) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    // A file manager of the test's own that notes what it was asked to open.
    const QString program = root + "/filemanager";
    write(program, "#!/bin/sh\nprintf '%s' \"$1\" > " + QFile::encodeName(record) + "\n");
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    write(root + "/data/applications/test-files.desktop",
          "[Desktop Entry]\nType=Application\nName=Files\nExec=" + QFile::encodeName(program) +
              " %u\nMimeType=x-scheme-handler/trash;\n");
    DesktopLauncher launcher({.gio = gio,
                              .environment = {"PATH=/usr/bin:/bin", "LC_ALL=C", "HOME=" + root,
                                              "XDG_DATA_HOME=" + root + "/data", "XDG_DATA_DIRS=" + root + "/none",
                                              "XDG_CONFIG_HOME=" + root + "/config",
                                              "XDG_CONFIG_DIRS=" + root + "/none"}});
    EXPECT_FALSE(launcher.trashLocationHandled()) << "no program is the default for the scheme yet";

    write(root + "/config/mimeapps.list", "[Default Applications]\nx-scheme-handler/trash=test-files.desktop\n");
    EXPECT_TRUE(launcher.trashLocationHandled());
    EXPECT_TRUE(launcher.openTrash(root + "/Trash/files"));
    QFile opened(record);
    for (int i = 0; i < 100 && !opened.exists(); ++i)
        ::usleep(50'000);
    ASSERT_TRUE(opened.open(QIODevice::ReadOnly)) << "the desktop's program was not started";
    EXPECT_EQ(opened.readAll(), "trash:///");
}

}  // namespace
}  // namespace tarnwick

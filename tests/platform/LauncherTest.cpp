#include "platform/Launcher.h"

#include "BuildConfig.h"
#include <QDir>
#include <QFile>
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

}  // namespace
}  // namespace tarnwick

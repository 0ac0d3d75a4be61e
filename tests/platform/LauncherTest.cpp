#include "platform/Launcher.h"

#include "BuildConfig.h"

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

}  // namespace
}  // namespace tarnwick

#include "scan/RuleApplicability.h"
#include "scan/ScanEngine.h"
#include "support/TempHome.h"
#include "ScanFixtures.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

struct Found {
    QStringList matches;  // below the base folder's target, as "<target>/..." with "T" for the target
    bool incomplete = false;
    QStringList unread;
};

// What one action over "~/<base>/app" level 1 finds in the home.
Found scanBelow(const QString& base, const QString& target)
{
    const RuleAction action = makeAction(QStringLiteral("a"), {absPath(QStringLiteral("~/") + base + "/app", 1)});
    const RuleItem item = makeItem(QStringLiteral("i"), {action});
    ScanEngine engine(rulesWithFilters(), HomeDirectoryScope::current());
    const ScanEngine::ActionResult result = engine.evaluate(item, action);
    Found found{{}, result.isIncomplete, result.unreadFolders};
    for (const auto& match : result.matches)
        found.matches << (match.path.startsWith(target + u'/') ? u'T' + match.path.mid(target.size()) : match.path);
    found.matches.sort();
    return found;
}

}  // namespace

// An XDG base folder that is a link is followed once when it leads to a folder of the user's own that no
// one else may write to and that is not the home or above it; otherwise nothing below it is looked at and
// the action says so, naming the folder. A link below it is never followed.
TEST(XdgBaseFolders, aLinkedBaseFolderIsFollowedOnlyWhereItIsSafe)
{
    TempHome home;
    const QString elsewhere = home.root() + QStringLiteral("/disk");
    const struct {
        const char* base;
        const char* target;  // relative to the temporary root; "~" is the home itself
        mode_t mode;         // of the target folder
        bool followed;
    } cases[] = {
        {".cache", "disk/cache", 0755, true},
        {".config", "home/dotfiles/config", 0700, true},
        {".local/share", "disk/share", 0777, false},  // anyone may write there
        {".local/state", "~", 0755, false},           // the home itself
    };
    for (const auto& c : cases) {
        const QString base = QString::fromLatin1(c.base);
        const QString link = home.path(base);
        const QString target =
            QLatin1String(c.target) == u'~' ? home.home() : home.root() + u'/' + QLatin1String(c.target);
        writeFixtureFile(target + QStringLiteral("/app/data.bin"), "data");
        writeFixtureFile(target + QStringLiteral("/app/more.bin"), "more");
        ::chmod(QFile::encodeName(target).constData(), c.mode);
        QDir().mkpath(QFileInfo(link).absolutePath());
        ASSERT_TRUE(QFile::link(target, link)) << c.base;

        const Found found = scanBelow(base, QDir::cleanPath(target));
        if (c.followed) {
            EXPECT_EQ(found.matches, QStringList({"T/app/data.bin", "T/app/more.bin"})) << c.base;
            EXPECT_FALSE(found.incomplete) << c.base;
            EXPECT_TRUE(found.unread.isEmpty()) << c.base;
        } else {
            EXPECT_TRUE(found.matches.isEmpty()) << c.base;
            EXPECT_TRUE(found.incomplete) << c.base;
            EXPECT_EQ(found.unread, QStringList{QStringLiteral("~/") + base}) << c.base;
        }
        // The item is scanned, so that its result says what happened, rather than left out unseen.
        RuleItem item = makeItem(QStringLiteral("i"), {makeAction(QStringLiteral("a"), {absPath("~/" + base + "/app", 1)})});
        EXPECT_TRUE(hasExistingPath(item)) << c.base;
    }

    // Below a followed base folder, a link is still not followed.
    writeFixtureFile(elsewhere + QStringLiteral("/other/app/x.bin"), "x");
    ASSERT_TRUE(QFile::link(elsewhere + QStringLiteral("/other"), elsewhere + QStringLiteral("/cache/linked")));
    EXPECT_TRUE(scanBelow(QStringLiteral(".cache/linked"), elsewhere).matches.isEmpty());
}

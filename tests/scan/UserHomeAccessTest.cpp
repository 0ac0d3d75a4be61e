#include "scan/UserHomeAccess.h"

#include "platform/fs/Bookmark.h"
#include "platform/home/Defaults.h"
#include "platform/fs/MountInfo.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tarnwick;

namespace {

const QString kKey = QStringLiteral("mas.userHome.bookmark");

// Answers the chooser with a scripted folder and records what was shown.
class ScriptedChooser final : public HomeFolderChooser {
public:
    // An unset value plays a cancelled panel; a null QString plays a panel that returns without a
    // folder.
    std::optional<QString> answer;
    // Counters add up across access objects that share this chooser, so looping tests reset the
    // one they check.
    int panels = 0;
    int mismatches = 0;
    QString startFolder;
    QString messageKey;
    QString promptKey;
    QString mismatchKey;

    std::optional<QString> chooseFolder(const QString& start, const QString& message, const QString& prompt) override
    {
        ++panels;
        startFolder = start;
        messageKey = message;
        promptKey = prompt;
        return answer;
    }
    void showMismatch(const QString& key) override
    {
        ++mismatches;
        mismatchKey = key;
    }
};

class UserHomeAccessTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Built from dir, so dir must stay declared above it: members initialise in declaration order.
    QString home = dir.path() + QStringLiteral("/Users/u");
    MemoryDefaults defaults;
    std::shared_ptr<FakeMountInfo> mounts = std::make_shared<FakeMountInfo>();
    std::shared_ptr<ScriptedChooser> chooser = std::make_shared<ScriptedChooser>();

    void SetUp() override { ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/Documents"))); }

    // Calling this again within a test acts as a relaunch: what the previous object held in memory
    // is gone, but the stored bookmark remains. The lambda copies expected, so it stays valid
    // after this function returns.
    std::unique_ptr<UserHomeAccess> makeAccess(std::optional<QString> expected)
    {
        auto access = std::make_unique<UserHomeAccess>(
            defaults, [expected] { return expected; }, kKey, mounts);
        access->setChooser(chooser);
        return access;
    }
};

TEST_F(UserHomeAccessTest, ChoosingTheHomeStoresABookmarkThatTheNextLaunchUses)
{
    // Same folder as home but spelled differently, so the match cannot be a plain string
    // comparison. authorize() hands back this spelling, while later lookups give the cleaned one.
    chooser->answer = home + QStringLiteral("/./");
    {
        auto access = makeAccess(home);
        EXPECT_EQ(access->authorize(), home + QStringLiteral("/./"));
        EXPECT_EQ(chooser->panels, 1);
        EXPECT_EQ(chooser->startFolder, home);
        EXPECT_EQ(chooser->messageKey, QStringLiteral("home.mas.auth.message"));
        EXPECT_EQ(chooser->promptKey, QStringLiteral("home.mas.auth.prompt"));
        EXPECT_TRUE(defaults.data(kKey));
        EXPECT_EQ(access->resolveStoredHome(), home);  // remembered, standardised
    }
    // Next launch: the bookmark is resolved without a panel, then remembered.
    auto access = makeAccess(home);
    EXPECT_EQ(access->authorize(), home);
    EXPECT_EQ(chooser->panels, 1);
    // With the bookmark gone and the panel count still 1, the next answer can only come from what
    // this object remembers.
    defaults.remove(kKey);
    EXPECT_EQ(access->authorize(), home);
    EXPECT_EQ(chooser->panels, 1);
}

TEST_F(UserHomeAccessTest, StaleBookmarkIsUsedAndReplaced)
{
    const QString oldMount = dir.path() + QStringLiteral("/old");
    const QString newMount = dir.path() + QStringLiteral("/new");
    // Both folders exist, so getting the new path shows that the volume's uuid won over an old
    // path that is still valid.
    ASSERT_TRUE(QDir().mkpath(oldMount + QStringLiteral("/u")));
    ASSERT_TRUE(QDir().mkpath(newMount + QStringLiteral("/u")));
    // A separate mount table for creating the bookmark; the fixture's table has the same uuid at
    // the new location, as if the disk had been remounted.
    FakeMountInfo before;
    before.addMount(oldMount).uuid = QStringLiteral("disk-uuid");
    const auto data = Bookmark::create(oldMount + QStringLiteral("/u"), before);
    ASSERT_TRUE(data);
    defaults.set(kKey, *data);
    mounts->addMount(newMount).uuid = QStringLiteral("disk-uuid");

    auto access = makeAccess(newMount + QStringLiteral("/u"));
    EXPECT_EQ(access->resolveStoredHome(), newMount + QStringLiteral("/u"));
    const auto renewed = defaults.data(kKey);
    ASSERT_TRUE(renewed);
    // The stored bytes must change, and the new bookmark must resolve as fresh against the current
    // mounts.
    EXPECT_NE(*renewed, *data);
    const auto resolved = Bookmark::resolve(*renewed, *mounts);
    ASSERT_TRUE(resolved);
    EXPECT_FALSE(resolved->isStale);
}

TEST_F(UserHomeAccessTest, BookmarksThatCannotServeAreDeleted)
{
    const QString other = dir.path() + QStringLiteral("/Users/other");
    ASSERT_TRUE(QDir().mkpath(other));
    struct Case {
        const char* name;
        QByteArray data;
    };
    // One bookmark resolves to the wrong folder, one is well-formed but names a missing folder,
    // and one is not parseable at all.
    const Case cases[] = {
        {"points elsewhere", *Bookmark::create(other, *mounts)},
        {"does not resolve", QByteArray("{\"path\":\"") + (dir.path() + "/gone").toUtf8() + "\"}"},
        {"garbage", QByteArray("\x01\x02")},
    };
    for (const Case& c : cases) {
        defaults.set(kKey, c.data);
        chooser->panels = 0;
        // Cancelling the panel ensures nothing new is stored, so an empty store afterwards means
        // the bad bookmark was deleted.
        chooser->answer.reset();
        auto access = makeAccess(home);
        EXPECT_EQ(access->authorize(), std::nullopt) << c.name;
        EXPECT_FALSE(defaults.contains(kKey)) << c.name;
        EXPECT_EQ(chooser->panels, 1) << c.name;
    }
}

TEST_F(UserHomeAccessTest, AnotherFolderOrCancellingStoresNothing)
{
    struct Case {
        const char* name;
        std::optional<QString> answer;
        int mismatches;
    };
    // Only a real but wrong folder earns the mismatch message; cancelling or returning no folder
    // ends quietly.
    const Case cases[] = {
        {"parent", dir.path() + QStringLiteral("/Users"), 1},
        {"subfolder", home + QStringLiteral("/Documents"), 1},
        {"cancelled", std::nullopt, 0},
        {"no folder", QString(), 0},
    };
    for (const Case& c : cases) {
        chooser->answer = c.answer;
        chooser->mismatches = 0;
        auto access = makeAccess(home);
        EXPECT_EQ(access->authorize(), std::nullopt) << c.name;
        EXPECT_EQ(chooser->mismatches, c.mismatches) << c.name;
        // mismatchKey keeps its value from earlier cases, so it is checked only where a message is
        // expected.
        if (c.mismatches) {
            EXPECT_EQ(chooser->mismatchKey, QStringLiteral("home.mas.auth.mismatch"));
        }
        EXPECT_FALSE(defaults.contains(kKey)) << c.name;
        // A refused choice must not linger in memory either.
        EXPECT_EQ(access->resolveStoredHome(), std::nullopt) << c.name;
    }
}

TEST_F(UserHomeAccessTest, NoExpectedHomeMatchesNothingAndShowsNoPanel)
{
    // The scripted answer is a valid home, so an empty result cannot be blamed on a cancelled
    // panel.
    chooser->answer = home;
    auto access = makeAccess(std::nullopt);
    EXPECT_FALSE(access->matchesExpectedHome(home));
    EXPECT_EQ(access->authorize(), std::nullopt);
    EXPECT_EQ(chooser->panels, 0);
}

TEST_F(UserHomeAccessTest, ExpectedHomeComesFromTheUserDatabase)
{
    const auto expected = UserHomeAccess::defaultExpectedHome();
    ASSERT_TRUE(expected);
    EXPECT_TRUE(expected->startsWith(u'/'));
    // An already clean path has no trailing slash, doubled separators or dot segments.
    EXPECT_EQ(*expected, QDir::cleanPath(*expected));
}

}  // namespace

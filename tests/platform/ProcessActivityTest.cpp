/*
 * Takes ActivityToken through explicit ends, moves and scope exits, while counters shared with the
 * tokens record begins and ends. The test keeps its own reference to them, so they can be read
 * after the tokens are gone.
 */
#include "platform/system/ProcessActivity.h"

#include <gtest/gtest.h>

using namespace tarnwick;

TEST(ActivityToken, EndsExactlyOnceHoweverItGoes)
{
    auto counts = std::make_shared<ActivityCounts>();
    {
        ActivityToken token = ActivityToken::begin(ActivityToken::userInitiatedAllowingIdleSystemSleep,
                                                   QStringLiteral("Disk scan in progress"), counts);
        EXPECT_TRUE(token.isActive());
        EXPECT_EQ(token.options(), 0x00EFFFFFu);
        EXPECT_EQ(token.reason(), QStringLiteral("Disk scan in progress"));
        ActivityToken moved = std::move(token);
        EXPECT_FALSE(token.isActive());
        moved.end();
        // Neither this second call nor the destructors of both tokens may raise the count above 1.
        moved.end();
        EXPECT_FALSE(moved.isActive());
    }
    EXPECT_EQ(counts->begun.load(), 1);
    EXPECT_EQ(counts->ended.load(), 1);

    {
        ActivityToken forgotten = ActivityToken::begin(0, QStringLiteral("x"), counts);
        ActivityToken replaced = ActivityToken::begin(0, QStringLiteral("y"), counts);
        replaced = std::move(forgotten);  // the replaced activity ends now, the moved one with the scope
        // One end from the first block plus that of the replaced activity.
        EXPECT_EQ(counts->ended.load(), 2);
    }
    EXPECT_EQ(counts->begun.load(), 3);
    EXPECT_EQ(counts->ended.load(), 3);
}

#include "HelperFixture.h"

#include "helper/TrashRequest.h"
#include "helper/allowlist/HelperProtocol.h"

#include <sys/stat.h>

using namespace tarnwick;
using namespace tarnwick::helper;
using namespace tarnwick::helper::test;

namespace {

TEST(FirstLoginUid, readsUidMinAndFallsBackTo1000)
{
    QTemporaryDir dir;
    const struct {
        const char* name;
        const char* text;  // nullptr: no file
        uid_t expected;
    } cases[] = {
        {"missing", nullptr, 1000},
        {"tab", "# login accounts\nUID_MAX 60000\nUID_MIN\t500\n", 500},
        {"comment", "#UID_MIN 10\n", 1000},
        {"lastWins", "UID_MIN 500\n  UID_MIN   700  \n", 700},
        {"notDecimal", "UID_MIN 0x10\n", 1000},
        {"tooLarge", "UID_MIN 99999999999\n", 1000},
        {"prefixOfAnotherKey", "UID_MINIMUM 5\n", 1000},
    };
    for (const auto& c : cases) {
        const QString path = dir.path() + "/" + c.name;
        if (c.text) {
            ASSERT_TRUE(writeFile(path, c.text));
        }
        EXPECT_EQ(UserAccounts::firstLoginUid(path), c.expected) << c.name;
    }
    // Neither a FIFO nor a folder is read, and neither blocks.
    const QString fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_EQ(UserAccounts::firstLoginUid(fifo), 1000u);
    EXPECT_EQ(UserAccounts::firstLoginUid(dir.path()), 1000u);
}

TEST(TrashRequest, leavesItemsOfOtherLoginUsersWhereTheyAre)
{
    SKIP_UNLESS_ROOT();
    HelperFixture f;
    HelperContext context = f.context();
    context.loginDefsPath = f.root() + "/login.defs";
    ASSERT_TRUE(writeFile(context.loginDefsPath, "UID_MIN 2000\n"));

    const struct {
        const char* name;
        uid_t owner;
        bool moved;
    } cases[] = {
        {"root.log", 0, true},
        {"system-account.log", 1999, true},
        {"first-login-user.log", 2000, false},
        {"other-login-user.log", 3000, false},
        {"requester.log", kUserId, true},
    };
    QStringList payloads;
    for (const auto& c : cases) {
        const QString path = f.path("/var/log/") + c.name;
        ASSERT_TRUE(writeFile(path));
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), c.owner, c.owner), 0);
        payloads << payloadFor(path);
    }
    // A folder of another user counts by its own owner too.
    const QString folder = f.path("/Library/Caches/other-user");
    ASSERT_TRUE(writeFile(folder + "/inside"));
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 3000, 3000), 0);
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    payloads << payloadFor(folder);
    // A root-owned folder counts by everything below it: one entry of another login user, however deep,
    // keeps the whole folder where it is; one holding only root's and the requester's entries moves.
    const QString mixed = f.path("/Library/Caches/mixed");
    ASSERT_TRUE(writeFile(mixed + "/a/b/c/theirs"));
    ASSERT_TRUE(writeFile(mixed + "/mine"));
    ASSERT_EQ(::chown(QFile::encodeName(mixed + "/a/b/c/theirs").constData(), 3000, 3000), 0);
    ASSERT_EQ(::chown(QFile::encodeName(mixed + "/mine").constData(), kUserId, kUserId), 0);
    const QString plain = f.path("/Library/Caches/plain");
    ASSERT_TRUE(writeFile(plain + "/x/mine"));
    ASSERT_EQ(::chown(QFile::encodeName(plain + "/x/mine").constData(), kUserId, kUserId), 0);
    payloads << payloadFor(mixed) << payloadFor(plain);

    const auto failures = trashItems(payloads, f.trashFiles(), context);

    for (const auto& c : cases) {
        const QString path = f.path("/var/log/") + c.name;
        EXPECT_EQ(failures.value(path), c.moved ? QString() : QString(HelperProtocol::kPathNotAllowed)) << c.name;
        EXPECT_EQ(bool(lstatPath(path)), !c.moved) << c.name;
        if (!c.moved) {
            EXPECT_EQ(lstatPath(path)->st_uid, c.owner) << c.name;
            EXPECT_TRUE(f.sink()->contains(LogLevel::Error, "拒绝白名单外路径: " + path)) << c.name;
        }
    }
    EXPECT_EQ(failures.value(folder), QString(HelperProtocol::kPathNotAllowed));
    EXPECT_TRUE(lstatPath(folder + "/inside"));
    EXPECT_EQ(failures.value(mixed), QString(HelperProtocol::kPathNotAllowed));
    EXPECT_EQ(lstatPath(mixed + "/a/b/c/theirs")->st_uid, 3000u);
    EXPECT_EQ(lstatPath(mixed + "/mine")->st_uid, kUserId);
    EXPECT_FALSE(lstatPath(plain));
    EXPECT_TRUE(lstatPath(f.trashFiles() + "/plain/x/mine"));
    EXPECT_EQ(failures.size(), 4);
}

}  // namespace

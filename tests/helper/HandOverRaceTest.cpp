#include "LoopFixtures.h"

#include "helper/TrashRequest.h"
#include "helper/allowlist/HelperProtocol.h"

#include <utility>

using namespace tarnwick;
using namespace tarnwick::helper;
using namespace tarnwick::helper::test;

namespace {

constexpr uid_t kOtherAccount = 4242;  // a login account that is not the requester

// Another account's 0600 file, left in a folder of the requester's outside the item.
QString stashSecret(const QString& folder)
{
    const QString secret = folder + "/secret";
    EXPECT_TRUE(writeFile(secret, "the other account's secret"));
    ::chown(native(secret).constData(), kOtherAccount, kOtherAccount);
    ::chmod(native(secret).constData(), 0600);
    return secret;
}

void expectStillTheOtherAccounts(const QString& path)
{
    const auto st = lstatPath(path);
    ASSERT_TRUE(st) << path.toStdString();
    EXPECT_EQ(st->st_uid, kOtherAccount) << path.toStdString();
    EXPECT_EQ(st->st_mode & 0077, 0u) << path.toStdString();
}

void ownTree(const QString& top)
{
    for (QString level = top + "/d1/d2"; level.size() >= top.size(); level.chop(level.size() - level.lastIndexOf(u'/')))
        ::chown(native(level).constData(), kUserId, kUserGroup);
}

// The requester renames another account's file into his folder the moment it has landed in his Trash,
// before the helper gives it to him: the hand-over leaves that file its owner.
TEST(HandOver, anotherAccountsFileRenamedIntoAMovedFolderIsNeverHandedOver)
{
    SKIP_UNLESS_ROOT();
    HelperFixture f;
    f.makeUserTrash();
    const QString item = f.path("/Library/Caches/app");
    ASSERT_TRUE(writeFile(item + "/d1/d2/mine.bin"));
    ownTree(item);
    const QString secret = stashSecret(f.home());
    HelperContext context = f.context();
    QString putInto;
    context.hooks.landed = [&](const QString& name) {
        putInto = f.trashFiles() + u'/' + name + "/d1/d2/secret";
        ASSERT_EQ(::rename(native(secret).constData(), native(putInto).constData()), 0);
    };
    const auto failures = trashItems({payloadFor(item)}, f.trashFiles(), context);
    ASSERT_FALSE(putInto.isEmpty()) << "the item never landed";
    // The item did move, so the reply says so; only the other account's file stays as it was.
    EXPECT_TRUE(failures.isEmpty()) << failures.value(item).toStdString();
    expectStillTheOtherAccounts(putInto);
    EXPECT_EQ(lstatPath(f.trashFiles() + "/app/d1/d2/mine.bin")->st_uid, kUserId);
}

// Copied to the Trash on another file system: the file put into the original folder after the folder was
// checked is never copied, whether it comes before the walk lists its folder or after.
TEST(HandOver, anotherAccountsFileRenamedIntoAFolderBeingCopiedIsNeverCopied)
{
    SKIP_UNLESS_ROOT();
    const struct {
        const char* name;
        const char* atEntry;  // the copy has just written this entry of the original
        const char* reply;
    } cases[] = {
        {"before its folder is listed", "d2", HelperProtocol::kPathNotAllowed},
        {"after its folder is listed", "mine.bin", HelperProtocol::kFolderChangedWhileChecked},
    };
    for (const auto& c : cases) {
        HelperFixture f;
        f.makeUserTrash();
        ItemsOnOtherDisk items;
        if (!items.ok())
            GTEST_SKIP() << items.whyNot().toStdString();
        const QString item = items.path("/Library/Caches/app");
        ASSERT_TRUE(writeFile(item + "/d1/d2/mine.bin"));
        ownTree(item);
        const QString secret = stashSecret(items.path("/Library"));
        const QString putInto = item + "/d1/d2/secret";
        HelperContext context = items.context(f, f.user());
        bool put = false;
        context.hooks.entryCopied = [&](int, const QByteArray& name) {
            if (name != c.atEntry || std::exchange(put, true))
                return;
            ASSERT_EQ(::rename(native(secret).constData(), native(putInto).constData()), 0);
        };
        const auto failures = trashItems({payloadFor(item)}, f.trashFiles(), context);
        EXPECT_TRUE(put) << c.name;
        EXPECT_EQ(failures.value(item).toStdString(), c.reply) << c.name;
        expectStillTheOtherAccounts(putInto);
        EXPECT_TRUE(lstatPath(item + "/d1/d2/mine.bin")) << c.name << ": the original stays";
        EXPECT_TRUE(trashIsEmpty(f.trashFiles())) << c.name << ": the copy goes";
        EXPECT_TRUE(trashIsEmpty(f.trashInfo())) << c.name;
    }
}

}  // namespace

/*
 * Tests that a trash request acts on the same file the scan recorded, and not merely on whatever
 * now has its path. Payloads are built from a file's state, the file or folder is then replaced,
 * repeated or altered, and trashItems is run; the tests read its map of failures by path, the
 * source, the Trash and in places the log. Each test builds its own root-owned fixture, and the
 * inode test adds a separate ext4 disk. Payloads must be built before the change, since they carry
 * the identity that is compared.
 */
#include "LoopFixtures.h"

#include "helper/TrashRequest.h"
#include "helper/allowlist/HelperProtocol.h"
#include "helper/allowlist/TrashPayload.h"
#include "platform/fs/FileIdentity.h"

#include <fcntl.h>
#include <functional>

using namespace tarnwick;
using namespace tarnwick::helper;
using namespace tarnwick::helper::test;

namespace {

// The payload the scan writes now: stamped with type and birth (or change) time.
QString stampedPayloadFor(const QString& path)
{
    // A missing identity is recorded as a test failure but does not stop the caller, which goes on
    // with an empty payload.
    const auto identity = fileIdentityOfPath(path);
    EXPECT_TRUE(identity) << path.toStdString();
    return identity ? formatTrashPayload(path, *identity) : QString();
}

TEST(TrashIdentity, aFileOrFolderMadeAnewUnderTheSameInodeNumberIsNotTheOneTheScanSaw)
{
    SKIP_UNLESS_ROOT();
    HelperFixture f;
    ItemsOnOtherDisk items(64LL * 1024 * 1024);  // ext4, which hands a freed inode number out again at once
    if (!items.ok())
        GTEST_SKIP() << items.whyNot().toStdString();
    const HelperContext context = items.context(f, f.user());
    // The plain.log row is remade yet still moved: its payload holds device and inode alone, and
    // both match the new file. The stamped rewritten.log differs in its time stamp and is refused.
    const struct {
        const char* name;
        bool folder;
        bool stamped;  // else the plain payload of device and inode, checked as before
        bool remade;   // deleted and made anew after the scan
        bool moved;
    } cases[] = {
        {"rewritten.log", false, true, true, false},
        {"session-log", true, true, true, false},
        {"unchanged.log", false, true, false, true},
        {"plain.log", false, false, true, true},
    };
    for (const auto& c : cases) {
        const QString path = items.path("/var/log/") + c.name;
        const auto make = [&](const QByteArray& text) {
            ASSERT_TRUE(c.folder ? writeFile(path + "/inside", text) : writeFile(path, text)) << c.name;
        };
        make("seen by the scan");
        const auto scanned = lstatPath(path);
        const QString payload = c.stamped ? stampedPayloadFor(path) : payloadFor(path);
        if (c.remade) {
            // Deleting first is what frees the inode; writing over the existing file would keep
            // the same file and its birth time.
            c.folder ? QDir(path).removeRecursively() : QFile::remove(path);
            make("written after the scan");
            // With a different inode number the plain comparison would already refuse the item,
            // and the stamp would go untested.
            ASSERT_EQ(lstatPath(path)->st_ino, scanned->st_ino) << c.name << ": the inode number was not reused";
        }

        const auto failures = trashItems({payload}, f.trashFiles(), context);

        // A path without a failure yields an empty string from value(), which is what a moved item
        // is compared with.
        EXPECT_EQ(failures.value(path).toStdString(), c.moved ? "" : HelperProtocol::kFileChanged) << c.name;
        EXPECT_EQ(bool(lstatPath(path)), !c.moved) << c.name;
        if (!c.moved) {
            // A refused item must not have been handed over to the user on the way.
            EXPECT_EQ(lstatPath(path)->st_uid, 0u) << c.name;
            EXPECT_FALSE(lstatPath(f.trashFiles() + "/" + c.name)) << c.name;
            EXPECT_TRUE(f.sink()->contains(LogLevel::Error, "拒绝身份已变化路径: " + path)) << c.name;
        }
    }
}

TEST(TrashIdentity, aPathTwiceInOneRequestIsMovedOnceAndNotReportedChanged)
{
    SKIP_UNLESS_ROOT();
    HelperFixture f;
    const QString item = f.path("/var/log/twice.log");
    ASSERT_TRUE(writeFile(item));
    const QString plain = payloadFor(item);
    const QString stamped = stampedPayloadFor(item);
    const QString other = f.path("/var/log/other.log");
    ASSERT_TRUE(writeFile(other));

    // Three of the four payloads name one path, in two different spellings, so comparing payload
    // text would not find every repeat. The other file sits between them to show that a repeat
    // does not stop the rest.
    const auto failures = trashItems({plain, stamped, payloadFor(other), plain}, f.trashFiles(), f.context());

    // The message is evaluated only when the check fails, so first() is not called on an empty
    // map.
    EXPECT_TRUE(failures.isEmpty()) << failures.first().toStdString();
    EXPECT_FALSE(lstatPath(item));
    EXPECT_TRUE(lstatPath(f.trashFiles() + "/twice.log"));
    EXPECT_FALSE(lstatPath(f.trashFiles() + "/twice.log.2"));
    EXPECT_TRUE(lstatPath(f.trashFiles() + "/other.log"));
    EXPECT_TRUE(f.sink()->contains(LogLevel::Default, "重复条目，按首次处理: " + item));
}

TEST(TrashIdentity, aFolderChangingWhileCheckedSaysSo)
{
    SKIP_UNLESS_ROOT();
    // Each change is made from the check's own hook, after the folder holding the entry was listed and
    // before the walk looks at what comes next, as an application writing its cache does at that moment.
    const struct {
        const char* name;
        // Either name may be listed first, so the change removes both files and the one not yet
        // reached is missing when the walk gets to it.
        QByteArrayList atEntries;  // the change comes at the first of these the check looks at
        std::function<void(int dirFd)> change;
        bool moved;
    } cases[] = {
        {"an entry goes",
         {"a", "b"},
         [](int dirFd) {
             ::unlinkat(dirFd, "a", 0);
             ::unlinkat(dirFd, "b", 0);
         },
         false},
        {"a folder becomes a file",
         {"sub"},
         [](int dirFd) {
             // Removal works because sub was created empty; O_EXCL then makes sure the name
             // belongs to a new regular file.
             ASSERT_EQ(::unlinkat(dirFd, "sub", AT_REMOVEDIR), 0);
             const int fd = ::openat(dirFd, "sub", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
             ASSERT_GE(fd, 0);
             ::close(fd);
         },
         false},
        {"nothing changes", {"a", "b"}, [](int) {}, true},
    };
    for (const auto& c : cases) {
        HelperFixture f;
        f.makeUserTrash();
        const QString folder = f.path("/Library/Caches/busy");
        ASSERT_TRUE(writeFile(folder + "/churn/a") && writeFile(folder + "/churn/b")) << c.name;
        ASSERT_TRUE(QDir().mkpath(folder + "/churn/sub")) << c.name;
        HelperContext context = f.context();
        bool changed = false;
        context.hooks.entryChecked = [&](int dirFd, const QByteArray& name) {
            if (changed || !c.atEntries.contains(name))
                return;
            // Set before the change so that later entries cannot trigger it a second time.
            changed = true;
            c.change(dirFd);
        };
        const auto failures = trashItems({payloadFor(folder)}, f.trashFiles(), context);
        // Without this, a hook that did not fire would let the unchanged case pass without testing
        // anything.
        EXPECT_TRUE(changed) << c.name;
        if (c.moved) {
            EXPECT_TRUE(failures.isEmpty()) << c.name << ": " << failures.value(folder).toStdString();
            EXPECT_TRUE(lstatPath(f.trashFiles() + "/busy/churn/a")) << c.name;
        } else {
            EXPECT_EQ(failures.value(folder).toStdString(), HelperProtocol::kFolderChangedWhileChecked) << c.name;
            EXPECT_TRUE(lstatPath(folder + "/churn")) << c.name;
            EXPECT_FALSE(lstatPath(f.trashFiles() + "/busy")) << c.name;
            // A refusal must leave no info record behind for an item that is not in the Trash.
            EXPECT_FALSE(lstatPath(f.trashInfo() + "/busy.trashinfo")) << c.name;
        }
    }
}

}  // namespace

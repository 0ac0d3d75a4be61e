/*
 * Runs trash requests against real files in a temporary home and checks three things after each:
 * the returned failure map, the owners, modes and contents on disk, and the captured log. A test
 * writes its items, encodes each as a payload holding path and identity, and passes the batch to
 * trashItems(), so a payload must be taken before the test tampers with its item. Failures are
 * keyed by path once a payload has been parsed, and by the raw payload when it cannot be parsed or
 * the whole request is refused. Two tests call the steps below trashItems() directly, in the order
 * prepare, move, restore ownership, to reach states a plain request would not produce. Tests that
 * change owners skip themselves unless run as root.
 */
#include "HelperFixture.h"

#include "helper/TrashRequest.h"
#include "helper/allowlist/HelperProtocol.h"
#include "platform/fs/Trash.h"

#include <QDateTime>

#include <future>
#include <thread>

using namespace tarnwick;
using namespace tarnwick::helper;
using namespace tarnwick::helper::test;

namespace {

// Gives an empty array when the file cannot be opened, so a comparison with expected text also
// fails for a missing file. An empty file and a missing one look the same here.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Covers the whole successful path: folders created, item moved and handed over, record written,
// line logged. Only .local/share exists beforehand, so Trash, files and info must all come from
// the request.
TEST(TrashRequest, createsTheTrashForTheUserAndMovesTheItemWithItsRecord)
{
    SKIP_UNLESS_ROOT();
    HelperFixture f;
    // The space and the percent sign must be escaped in the record's Path line, while the name in
    // files/ keeps them as they are.
    const QString item = f.path("/Library/Caches/cache db%.bin");
    ASSERT_TRUE(writeFile(item));
    const QString payload = payloadFor(item);
    ::chmod(QFile::encodeName(f.home() + "/.local/share").constData(), 0755);
    // A fixed clock makes the record predictable: 14 March 2025, 09:30:05 must be written as
    // 2025-03-14T09:30:05.
    HelperContext context = f.context();
    context.now = [] { return QDateTime(QDate(2025, 3, 14), QTime(9, 30, 5)); };

    const auto failures = trashItems({payload}, f.trashFiles(), context);

    // The streamed text is evaluated only when the check fails, so first() is not called on an
    // empty map.
    EXPECT_TRUE(failures.isEmpty()) << failures.first().toStdString();
    EXPECT_FALSE(lstatPath(item));
    const auto moved = lstatPath(f.trashFiles() + "/cache db%.bin");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->st_uid, kUserId);
    EXPECT_EQ(moved->st_gid, kUserGroup);
    // This folder was there before the request, so its 0755 must survive; the 0700 below is for
    // folders the request creates.
    EXPECT_EQ(lstatPath(f.home() + "/.local/share")->st_mode & 07777, 0755u);
    // Root does the creating, so without an explicit handover these folders would belong to root
    // and the user could not open their own Trash at mode 0700.
    for (const QString& folder : {f.home() + "/.local/share/Trash", f.trashFiles(), f.trashInfo()}) {
        const auto st = lstatPath(folder);
        ASSERT_TRUE(st) << folder.toStdString();
        EXPECT_TRUE(S_ISDIR(st->st_mode));
        EXPECT_EQ(st->st_mode & 07777, 0700u) << folder.toStdString();
        EXPECT_EQ(st->st_uid, kUserId);
        EXPECT_EQ(st->st_gid, kUserGroup);
    }
    const QString record = f.trashInfo() + "/cache db%.bin.trashinfo";
    const auto recordStat = lstatPath(record);
    ASSERT_TRUE(recordStat);
    EXPECT_EQ(recordStat->st_uid, kUserId);
    EXPECT_EQ(recordStat->st_mode & 0777, 0600u);
    // The slash is exempt from encoding, so the path keeps its separators while a space becomes
    // %20 and a percent sign %25.
    const QByteArray expectedPath = QUrl::toPercentEncoding(item, "/");
    // Compares the record byte for byte, so the order of the lines, the mover's own line at the
    // end and the final newline are all fixed by this test.
    EXPECT_EQ(readAll(record), "[Trash Info]\nPath=" + expectedPath + "\nDeletionDate=2025-03-14T09:30:05\n" +
                                   Trash::moverRecordLine + '\n');
    EXPECT_TRUE(expectedPath.contains("cache%20db%25.bin"));
    // The logged size is the allocated one, counted in 512-byte blocks, not the length of the
    // content. The percent sign in the item's name is followed by a dot, so the second arg() does
    // not take it for a placeholder.
    EXPECT_TRUE(f.sink()->contains(
        LogLevel::Default, QStringLiteral("已入废纸篓: %1（%2 字节）").arg(item).arg(qint64(moved->st_blocks) * 512)));
}

// The request may create Trash and what lies below it, but a missing .local or .local/share makes
// it fail instead of being created by root.
TEST(TrashRequest, rootCreatesNothingAboveTheTrashFolder)
{
    SKIP_UNLESS_ROOT();
    for (const QString& existing : {QString(), QStringLiteral("/.local")}) {
        HelperFixture f;
        // With an empty value the whole .local goes; with "/.local" only .local/share goes and
        // .local stays. Either way the parent of Trash is missing.
        QDir(f.home() + "/.local" + (existing.isEmpty() ? "" : "/share")).removeRecursively();
        const QString item = f.path("/var/log/app.log");
        ASSERT_TRUE(writeFile(item));
        const QString payload = payloadFor(item);

        const auto failures = trashItems({payload}, f.trashFiles(), f.context());

        // The key is the payload and not the path, because the folder fails for the request as a
        // whole.
        EXPECT_EQ(failures.value(payload), errnoDescription(ENOENT)) << existing.toStdString();
        EXPECT_FALSE(lstatPath(f.home() + "/.local/share"));
        // Lists hidden entries too, since .local is one. The home must look just as it did after
        // the removal above: empty in the first round, holding .local alone in the second.
        EXPECT_EQ(QDir(f.home()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  existing.isEmpty() ? QStringList() : QStringList{".local"});
        EXPECT_TRUE(lstatPath(item));
    }
}

// A Trash the user already has is accepted with a mode other than 0700, and that mode is not
// tightened.
TEST(TrashRequest, leavesAnExistingTrashFolderAsItIs)
{
    SKIP_UNLESS_ROOT();
    HelperFixture f;
    f.makeUserTrash();
    ::chmod(QFile::encodeName(f.trashFiles()).constData(), 0755);
    const QString item = f.path("/var/log/app.log");
    ASSERT_TRUE(writeFile(item));

    EXPECT_TRUE(trashItems({payloadFor(item)}, f.trashFiles(), f.context()).isEmpty());
    EXPECT_EQ(lstatPath(f.trashFiles())->st_mode & 07777, 0755u);
    EXPECT_TRUE(lstatPath(f.trashFiles() + "/app.log"));
}

// How the Trash folder is spoiled before the request.
enum class Spoil { TrailingSlash, OtherUsersHome, FilesIsLink, FilesIsFile, FilesOwnedByRoot, ShareIsLink, HomeIsLink };

// Each parameter value is a test of its own with a new fixture, so one spoiled folder cannot
// influence the next case.
class RefusedTrash : public ::testing::TestWithParam<Spoil> {};

// A Trash folder that fails its check refuses the whole batch, and neither the item, the folder
// nor a link's target may change.
TEST_P(RefusedTrash, failsEveryPayloadAndTouchesNothing)
{
    SKIP_UNLESS_ROOT();
    HelperFixture f;
    QTemporaryDir elsewhere;
    // Serves as the target of the planted links. It starts empty, so anything found in it later
    // was written through a link.
    const QString outside = QFileInfo(elsewhere.path()).canonicalFilePath();
    const QString item = f.path("/Library/Caches/x.db");
    ASSERT_TRUE(writeFile(item));
    const QString share = f.home() + "/.local/share";
    // Running as root, mkpath() leaves the folders owned by root. The chown that follows gives
    // them to the user, so each case differs from an acceptable layout only in its own spoil.
    QDir().mkpath(share + "/Trash");
    for (const QString& p : {f.home() + "/.local", share, share + "/Trash"})
        ::chown(QFile::encodeName(p).constData(), kUserId, kUserGroup);

    QString trashDir = f.trashFiles();
    ConsoleUser user = f.user();
    switch (GetParam()) {
    // Names the same folder, but the path has to match the expected text exactly.
    case Spoil::TrailingSlash: trashDir += u'/'; break;
    case Spoil::OtherUsersHome: trashDir = f.root() + "/home/other/.local/share/Trash/files"; break;
    case Spoil::FilesIsLink:
        ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(f.trashFiles()).constData()), 0);
        break;
    case Spoil::FilesIsFile: ASSERT_TRUE(writeFile(f.trashFiles())); break;
    // Created by root and deliberately not handed over: the owner is the only thing wrong with it.
    case Spoil::FilesOwnedByRoot: QDir().mkpath(f.trashFiles()); break;
    // Here the link sits higher up in the path, so checking only the last component would miss it.
    case Spoil::ShareIsLink:
        QDir(share).removeRecursively();
        ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(share).constData()), 0);
        break;
    // The user's home is changed along with the request, so the two paths agree as text and only
    // the link inside them gives a reason to refuse.
    case Spoil::HomeIsLink: {
        const QString linkHome = f.root() + "/home/linked";
        ASSERT_EQ(::symlink(QFile::encodeName(f.home()).constData(), QFile::encodeName(linkHome).constData()), 0);
        user.home = linkHome;
        trashDir = linkHome + "/.local/share/Trash/files";
        break;
    }
    }
    // Empty in the cases where files/ does not exist at its usual place, so the comparison below
    // also proves that the refused request did not create it.
    const auto before = lstatPath(f.trashFiles());
    const QString payload = payloadFor(item);

    // The second payload could not be parsed, yet it must get the same error as the valid one: the
    // folder is judged before the payloads are.
    const auto failures = trashItems({payload, "garbage"}, trashDir, f.context(user));

    EXPECT_EQ(failures.size(), 2);
    EXPECT_EQ(failures.value(payload), QLatin1String(HelperProtocol::kInvalidTrashDir));
    EXPECT_EQ(failures.value("garbage"), QLatin1String(HelperProtocol::kInvalidTrashDir));
    EXPECT_TRUE(lstatPath(item));
    EXPECT_TRUE(QDir(outside).isEmpty());
    const auto after = lstatPath(f.trashFiles());
    // This has to be a hard assertion, because the block below reads both values once it knows
    // that the first is present.
    ASSERT_EQ(bool(before), bool(after));
    if (before) {
        EXPECT_EQ(before->st_mode, after->st_mode);
        EXPECT_EQ(before->st_uid, after->st_uid);
    }
    EXPECT_TRUE(f.sink()->contains(LogLevel::Error, "废纸篓校验或创建失败: invalid trashDir"));
}

// A new Spoil value is tested only if it is listed here as well as handled in the switch.
INSTANTIATE_TEST_SUITE_P(Spoils, RefusedTrash,
                         ::testing::Values(Spoil::TrailingSlash, Spoil::OtherUsersHome, Spoil::FilesIsLink,
                                           Spoil::FilesIsFile, Spoil::FilesOwnedByRoot, Spoil::ShareIsLink,
                                           Spoil::HomeIsLink));

// A name counts as free only if files/ has no such entry and info/ has no record for it; otherwise
// the suffixes .2, .3 and so on are tried in turn.
TEST(TrashRequest, picksTheFirstNameFreeInBothFilesAndInfo)
{
    SKIP_UNLESS_ROOT();
    struct Case {
        QStringList takenInFiles;
        QStringList takenInInfo;
        QStringList danglingInFiles;
        QString expected;
    };
    // In the fifth case cache.db is taken in files/ and cache.db.2 has a record in info/, so
    // cache.db.3 is the first name free in both. The last case has only a dangling link, which
    // still occupies its name.
    const Case cases[] = {
        {{}, {}, {}, "cache.db"},
        {{"cache.db"}, {}, {}, "cache.db.2"},
        {{"cache.db", "cache.db.2"}, {}, {}, "cache.db.3"},
        {{}, {"cache.db.trashinfo"}, {}, "cache.db.2"},
        {{"cache.db"}, {"cache.db.2.trashinfo"}, {}, "cache.db.3"},
        {{}, {}, {"cache.db"}, "cache.db.2"},
    };
    for (const Case& c : cases) {
        // A new fixture for each case, since names left over from an earlier one would shift the
        // expected suffix.
        HelperFixture f;
        f.makeUserTrash();
        for (const QString& name : c.takenInFiles)
            writeFile(f.trashFiles() + u'/' + name, "old");
        for (const QString& name : c.takenInInfo)
            writeFile(f.trashInfo() + u'/' + name, "old");
        // An existence check that follows links would report this name as free, because the target
        // is missing.
        for (const QString& name : c.danglingInFiles)
            ::symlink("/nonexistent-target", QFile::encodeName(f.trashFiles() + u'/' + name).constData());
        const QString item = f.path("/Library/Caches/cache.db");
        ASSERT_TRUE(writeFile(item, "new"));

        const auto failures = trashItems({payloadFor(item)}, f.trashFiles(), f.context());

        EXPECT_TRUE(failures.isEmpty()) << c.expected.toStdString();
        EXPECT_EQ(readAll(f.trashFiles() + u'/' + c.expected), "new") << c.expected.toStdString();
        EXPECT_TRUE(lstatPath(f.trashInfo() + u'/' + c.expected + ".trashinfo")) << c.expected.toStdString();
        // Entries and records that were there first must keep their content; the move may not
        // replace them.
        for (const QString& name : c.takenInFiles)
            EXPECT_EQ(readAll(f.trashFiles() + u'/' + name), "old");
        for (const QString& name : c.takenInInfo)
            EXPECT_EQ(readAll(f.trashInfo() + u'/' + name), "old");
    }
}

// A 255-byte name, taken in files/ already by an entry that could never have a record: the item goes in under a
// shortened name with its record, and the entry there stays.
TEST(TrashRequest, aNameTooLongForItsRecordGoesInShortened)
{
    SKIP_UNLESS_ROOT();
    HelperFixture f;
    f.makeUserTrash();
    // This makes 252 + 3 = 255 bytes, the usual limit for a file name on Linux. With the 10 bytes
    // of ".trashinfo" the record's name would need 265.
    const QString name = QString(252, u'n') + "log";
    ASSERT_TRUE(writeFile(f.trashFiles() + u'/' + name, "old"));
    const QString item = f.path("/var/log/") + name;
    ASSERT_TRUE(writeFile(item, "new"));
    const QString payload = payloadFor(item);

    // The request runs on its own thread so that an endless search for a free name fails the test
    // after ten seconds instead of hanging it. The thread is detached and may outlive the test
    // body, so it shares ownership of the promise and holds copies of everything else.
    auto outcome = std::make_shared<std::promise<QMap<QString, QString>>>();
    auto future = outcome->get_future();
    std::thread([outcome, payload, trashDir = f.trashFiles(), context = f.context()] {
        outcome->set_value(trashItems({payload}, trashDir, context));
    }).detach();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    EXPECT_TRUE(future.get().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(item));
    EXPECT_EQ(readAll(f.trashFiles() + u'/' + name), "old");
    // 245 bytes plus the 10 of ".trashinfo" gives exactly 255, the longest stem whose record still
    // fits.
    const QString shortened = QString(245, u'n');
    EXPECT_EQ(readAll(f.trashFiles() + u'/' + shortened), "new");
    // The record must keep the full original name, or the item could not be restored under it. The
    // name consists of plain letters, so percent-encoding leaves it unchanged and it can be
    // searched for directly.
    EXPECT_TRUE(readAll(f.trashInfo() + u'/' + shortened + ".trashinfo").contains(QFile::encodeName(name)));
}

// Four ways in which a path can stop naming what its payload describes. All of them are refused
// with the same error, and whatever still exists stays in place.
TEST(TrashRequest, refusesItemsWhoseIdentityChanged)
{
    SKIP_UNLESS_ROOT();
    HelperFixture f;
    // A link whose target is itself allowed.
    const QString target = f.path("/Library/Caches/target");
    ASSERT_TRUE(writeFile(target));
    const QString link = f.path("/Library/Caches/link");
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
    const QString linkPayload = payloadFor(link);
    // Replaced after the scan: same path, other inode.
    const QString replaced = f.path("/Library/Caches/replaced");
    ASSERT_TRUE(writeFile(replaced));
    // Taken before the rename so that it carries the first file's inode.
    const QString replacedPayload = payloadFor(replaced);
    // The second file is written while the first still exists, so the two cannot share an inode
    // number. Deleting and rewriting the file could reuse the number and hide the change.
    ASSERT_TRUE(writeFile(replaced + ".tmp", "other"));
    ASSERT_EQ(::rename(QFile::encodeName(replaced + ".tmp").constData(), QFile::encodeName(replaced).constData()), 0);
    // Deleted after the scan.
    const QString deleted = f.path("/var/log/gone.log");
    ASSERT_TRUE(writeFile(deleted));
    const QString deletedPayload = payloadFor(deleted);
    QFile::remove(deleted);
    // Same inode, other device.
    const QString item = f.path("/var/log/dev.log");
    ASSERT_TRUE(writeFile(item));
    const auto st = lstatPath(item);
    // Inode numbers are unique only within one file system, so a match on the inode alone must not
    // be enough.
    const QString otherDevice = formatTrashPayload(item, std::int64_t(st->st_dev) + 1, st->st_ino);

    const auto failures =
        trashItems({linkPayload, replacedPayload, deletedPayload, otherDevice}, f.trashFiles(), f.context());

    // These payloads parse correctly, so their failures are found under the path.
    for (const QString& path : {link, replaced, deleted, item})
        EXPECT_EQ(failures.value(path), QLatin1String(HelperProtocol::kFileChanged)) << path.toStdString();
    EXPECT_TRUE(lstatPath(link));
    EXPECT_TRUE(lstatPath(replaced));
    EXPECT_TRUE(lstatPath(item));
    EXPECT_TRUE(QDir(f.trashFiles()).isEmpty());
    EXPECT_TRUE(f.sink()->contains(LogLevel::Error, "拒绝身份已变化路径: " + replaced));
}

// Covers a plain path off the allowlist, an allowed link leading off it, and two malformed
// payloads, each with its own reason for refusal.
TEST(TrashRequest, refusesPathsOutsideTheAllowlistAndLinksOutOfIt)
{
    SKIP_UNLESS_ROOT();
    HelperFixture f;
    QTemporaryDir elsewhere;
    // The expected log line contains the resolved target, so the path must be canonical here as
    // well, or a temporary folder reached through a link would give a different text.
    const QString secret = QFileInfo(elsewhere.path()).canonicalFilePath() + "/secret";
    ASSERT_TRUE(writeFile(secret));
    const QString outside = f.path("/etc/passwd");
    ASSERT_TRUE(writeFile(outside));
    const QString escaping = f.path("/Library/Caches/escape");
    ASSERT_EQ(::symlink(QFile::encodeName(secret).constData(), QFile::encodeName(escaping).constData()), 0);
    const QString payloadOutside = payloadFor(outside);
    const QString payloadEscaping = payloadFor(escaping);

    // The third payload has all four fields but a relative path; the fourth is one field short.
    // Neither yields a usable path, so both are looked up by their raw text.
    const auto failures =
        trashItems({payloadOutside, payloadEscaping, "TWK2|1|2|relative", "TWK2|1|/x"}, f.trashFiles(), f.context());

    EXPECT_EQ(failures.value(outside), QLatin1String(HelperProtocol::kPathNotAllowed));
    EXPECT_EQ(failures.value(escaping), QLatin1String(HelperProtocol::kSymlinkEscapesAllowlist));
    EXPECT_EQ(failures.value("TWK2|1|2|relative"), QLatin1String(HelperProtocol::kInvalidPayload));
    EXPECT_EQ(failures.value("TWK2|1|/x"), QLatin1String(HelperProtocol::kInvalidPayload));
    EXPECT_TRUE(lstatPath(secret));
    EXPECT_TRUE(f.sink()->contains(LogLevel::Error, "拒绝链接逃逸路径: " + escaping + " → " + secret));
    EXPECT_TRUE(f.sink()->contains(LogLevel::Error, "拒绝无身份载荷"));
}

// Needs no root, because the request is refused before anything is created or handed over. The
// unparsable payload gets the same error as the valid one, so the user is checked before the
// payloads.
TEST(TrashRequest, withoutAUserEveryPayloadIsRefused)
{
    HelperFixture f;
    HelperContext context = f.context();
    context.consoleUser = [] { return std::optional<ConsoleUser>(); };
    const QString item = f.path("/Library/Caches/x");
    ASSERT_TRUE(writeFile(item));

    const auto failures = trashItems({payloadFor(item), "nonsense"}, f.trashFiles(), context);

    EXPECT_EQ(failures.size(), 2);
    for (const QString& text : failures)
        EXPECT_EQ(text, QLatin1String(HelperProtocol::kNoConsoleUser));
    EXPECT_TRUE(lstatPath(item));
    EXPECT_TRUE(f.sink()->contains(LogLevel::Error, "无有效控制台用户，拒绝 system 清理"));
    // Failures are reported per payload, so a request without payloads returns an empty map even
    // when it has no user. An empty map alone therefore does not prove that the request was
    // accepted.
    EXPECT_TRUE(trashItems({}, f.trashFiles(), context).isEmpty());
}

// Nothing has created the Trash at this point, so finding files/ owned by the user shows that the
// folder is prepared before the payloads are looked at.
TEST(TrashRequest, anEmptyRequestStillPreparesTheTrash)
{
    SKIP_UNLESS_ROOT();
    HelperFixture f;
    EXPECT_TRUE(trashItems({}, f.trashFiles(), f.context()).isEmpty());
    EXPECT_EQ(lstatPath(f.trashFiles())->st_uid, kUserId);
}

// The change of owner must reach every level of the tree, including an empty folder and a folder
// without write permission, and must treat a link as an entry of its own.
TEST(TrashRequest, handsAMovedTreeToTheUserWithoutFollowingItsLinks)
{
    SKIP_UNLESS_ROOT();
    HelperFixture f;
    QTemporaryDir elsewhere;
    const QString foreign = QFileInfo(elsewhere.path()).canonicalFilePath() + "/foreign";
    ASSERT_TRUE(writeFile(foreign));
    const QString tree = f.path("/Library/Caches/tree");
    ASSERT_TRUE(writeFile(tree + "/a/b/c/deep.bin"));
    ASSERT_TRUE(writeFile(tree + "/top.bin"));
    QDir().mkpath(tree + "/empty");
    // Points at a file of root's outside the tree. A change of owner that followed the link would
    // give that file to the user.
    ASSERT_EQ(::symlink(QFile::encodeName(foreign).constData(), QFile::encodeName(tree + "/a/link").constData()), 0);
    ::chmod(QFile::encodeName(tree + "/a/b").constData(), 0500);  // root may still enter and change it
    const QString payload = payloadFor(tree);

    EXPECT_TRUE(trashItems({payload}, f.trashFiles(), f.context()).isEmpty());

    const QString moved = f.trashFiles() + "/tree";
    // The empty string stands for the tree's own top folder. For /a/link the values read are those
    // of the link itself, not of its target.
    for (const char* rel : {"", "/a", "/a/b", "/a/b/c", "/a/b/c/deep.bin", "/top.bin", "/empty", "/a/link"}) {
        const auto st = lstatPath(moved + rel);
        ASSERT_TRUE(st) << rel;
        EXPECT_EQ(st->st_uid, kUserId) << rel;
        EXPECT_EQ(st->st_gid, kUserGroup) << rel;
    }
    EXPECT_EQ(lstatPath(foreign)->st_uid, 0u);
    // A successful handover must not be logged as a failure with errno 0.
    EXPECT_FALSE(f.sink()->contains(LogLevel::Error, "改属主失败: " + moved + " errno=0"));
}

// A file with more than one hard link may also be reachable outside the tree, and changing its
// owner would change it there too. Such files are moved but keep their owner.
TEST(TrashRequest, aHardLinkInAMovedTreeKeepsItsOwner)
{
    SKIP_UNLESS_ROOT();
    HelperFixture f;
    QTemporaryDir elsewhere;
    const QString foreign = QFileInfo(elsewhere.path()).canonicalFilePath() + "/shadow";
    ASSERT_TRUE(writeFile(foreign));
    const QString tree = f.path("/Library/Caches/tree");
    ASSERT_TRUE(writeFile(tree + "/own.bin"));
    // Hard links cannot cross file systems, so without a common one there is nothing to test.
    if (::link(QFile::encodeName(foreign).constData(), QFile::encodeName(tree + "/shared").constData()) != 0)
        GTEST_SKIP() << "the temp folder lies on another file system";
    // Gives own.bin a second name, so both that file inside the tree and this separate item have a
    // link count of two.
    const QString loneLink = f.path("/Library/Caches/lone");
    ASSERT_EQ(::link(QFile::encodeName(tree + "/own.bin").constData(), QFile::encodeName(loneLink).constData()), 0);

    // An owner that could not be changed is only logged: the items did reach the Trash, so the map
    // stays empty.
    EXPECT_TRUE(trashItems({payloadFor(tree), payloadFor(loneLink)}, f.trashFiles(), f.context()).isEmpty());

    const QString moved = f.trashFiles() + "/tree";
    EXPECT_EQ(lstatPath(foreign)->st_uid, 0u);
    EXPECT_EQ(lstatPath(moved)->st_uid, kUserId);
    // The two are shared, which is linked to the outside file, and own.bin, which is linked to
    // lone. The tree's folder itself still goes to the user.
    EXPECT_TRUE(f.sink()->contains(LogLevel::Error, "部分条目改属主失败: " + moved + " 失败数=2"));
    EXPECT_TRUE(f.sink()->contains(LogLevel::Error,
                                   QStringLiteral("改属主失败: %1/lone errno=%2").arg(f.trashFiles()).arg(EMLINK)));
}

// Calls the three steps separately, because the check under test lies between the move and the
// change of owner, where trashItems() offers no place to step in.
TEST(TrashRequest, anItemSwappedInTheTrashIsNotHandedOver)
{
    SKIP_UNLESS_ROOT();
    HelperFixture f;
    const QString tree = f.path("/Library/Caches/tree");
    ASSERT_TRUE(writeFile(tree + "/a.bin"));
    ASSERT_TRUE(writeFile(tree + "/b.bin"));
    auto prepared = prepareTrashDirectory(f.trashFiles(), f.home(), kUserId, kUserGroup);
    ASSERT_TRUE(prepared);
    auto parent = openDirectoryNoFollow(f.path("/Library/Caches"));
    ASSERT_TRUE(parent);
    const auto st = lstatPath(tree);
    const ItemIdentity identity{std::int64_t(st->st_dev), std::uint64_t(st->st_ino)};
    const auto moved = moveIntoTrash(parent->get(), "tree", identity, tree, *prepared, MovePolicy{f.user()},
                                     QDateTime::currentDateTime());
    ASSERT_TRUE(moved);
    // A rename within one file system keeps the inode, which is what lets the later step recognise
    // the moved item.
    EXPECT_EQ(moved->identity.inode, identity.inode);
    // The name now holds something else than the moved inode: nothing below it is touched.
    const QString destination = f.trashFiles() + "/tree";
    // Nothing is really swapped: asking for the moved inode plus one makes the entry under that
    // name look like a different item.
    const auto failures =
        restoreOwnership(*prepared, moved->name, ItemIdentity{std::int64_t(st->st_dev), std::uint64_t(st->st_ino) + 1},
                         MovePolicy{f.user()}, Logger(f.sink(), "helper"))
            .failures;
    // One failure, for the item itself. The mismatch stops the work at the top, so a.bin and b.bin
    // are neither changed nor reported.
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures.count(destination), 1u);
    EXPECT_EQ(lstatPath(destination + "/a.bin")->st_uid, 0u);
    EXPECT_TRUE(
        f.sink()->contains(LogLevel::Error, QStringLiteral("改属主失败: %1 errno=%2").arg(destination).arg(ESTALE)));
}

}  // namespace

namespace {

// A rename cannot cross file systems, so the item has to be copied and its source removed.
// Content, mode and modification time must survive, while the owner becomes the user.
TEST(TrashRequest, aFileOnAnotherFileSystemIsCopiedOver)
{
    SKIP_UNLESS_ROOT();
    HelperFixture f;
    QTemporaryDir otherDevice(QStringLiteral("/dev/shm/tarnwick-helper-XXXXXX"));
    const QString other = QFileInfo(otherDevice.path()).canonicalFilePath();
    // If both folders lie on the same device, a plain rename would do and the copy would not be
    // exercised.
    if (!otherDevice.isValid() || lstatPath(other)->st_dev == lstatPath(f.home())->st_dev)
        GTEST_SKIP() << "no second file system for the items";
    const QString file = other + "/var/log/big.log";
    // With the closing marker the file has 300003 bytes, so a copy that stops early differs from
    // the source.
    QByteArray content(300000, 'x');
    content.append("end");
    ASSERT_TRUE(writeFile(file, content));
    ::chmod(QFile::encodeName(file).constData(), 0640);
    HelperContext context = f.context();
    // Treats the second folder as another root: its prefix is cut off before the real rule is
    // asked, so the item is judged as /var/log/big.log.
    context.isPathAllowed = [other](const QString& p) {
        return p.startsWith(other + u'/') && isHelperPathAllowed(p.mid(other.size()));
    };
    // Read before the request, because a successful move removes the source.
    const auto before = lstatPath(file);

    const auto failures = trashItems({payloadFor(file)}, f.trashFiles(), context);

    EXPECT_FALSE(failures.contains(file));
    EXPECT_FALSE(lstatPath(file));
    EXPECT_EQ(readAll(f.trashFiles() + "/big.log"), content);
    const auto copied = lstatPath(f.trashFiles() + "/big.log");
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->st_uid, kUserId);
    EXPECT_EQ(copied->st_mode & 07777, 0640u);
    EXPECT_EQ(copied->st_mtim.tv_sec, before->st_mtim.tv_sec);
    EXPECT_TRUE(lstatPath(f.trashInfo() + "/big.log.trashinfo"));
}

// The copy ends up with the user, so carrying the set-user-ID and set-group-ID bits over would
// leave a program that runs with that owner's rights.
TEST(TrashRequest, aCopyAcrossFileSystemsDropsSetIdBits)
{
    SKIP_UNLESS_ROOT();
    HelperFixture f;
    QTemporaryDir otherDevice(QStringLiteral("/dev/shm/tarnwick-helper-XXXXXX"));
    const QString other = QFileInfo(otherDevice.path()).canonicalFilePath();
    if (!otherDevice.isValid() || lstatPath(other)->st_dev == lstatPath(f.home())->st_dev)
        GTEST_SKIP() << "no second file system for the items";
    const QString file = other + "/tool";
    ASSERT_TRUE(writeFile(file));
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 06755), 0);
    auto trash = prepareTrashDirectory(f.trashFiles(), f.home(), kUserId, kUserGroup);
    ASSERT_TRUE(trash);
    auto parent = openDirectoryNoFollow(other);
    ASSERT_TRUE(parent);
    const auto st = lstatPath(file);

    // Called directly because /tool is not at a place the allowlist is asked about here. Ownership
    // is not restored afterwards, so the mode checked below is the one the copy itself left.
    const auto moved = moveIntoTrash(parent->get(), "tool", {std::int64_t(st->st_dev), std::uint64_t(st->st_ino)}, file,
                                     *trash, MovePolicy{f.user()}, QDateTime::currentDateTime());

    ASSERT_TRUE(moved);
    // Of 06755 only the permission part 0755 may remain.
    EXPECT_EQ(lstatPath(f.trashFiles() + "/tool")->st_mode & 07777, 0755u);
}

// A pure comparison of text that needs neither files nor root. Equivalent spellings with a dot, a
// double dot, a doubled slash or a trailing slash are refused rather than normalised.
TEST(TrashRequest, expectsExactlyTheUsersHomeTrashPath)
{
    // A home of "/" must give /.local and not //.local. In the relative case the two paths do fit
    // together, yet it is refused because neither is absolute.
    const struct {
        const char* trashDir;
        const char* home;
        bool expected;
    } cases[] = {
        {"/home/alice/.local/share/Trash/files", "/home/alice", true},
        {"/.local/share/Trash/files", "/", true},
        {"/home/alice/.local/share/Trash/files/", "/home/alice", false},
        {"/home/alice/.local/share/Trash", "/home/alice", false},
        {"/home/alice/./.local/share/Trash/files", "/home/alice", false},
        {"/home/bob/../alice/.local/share/Trash/files", "/home/alice", false},
        {"/home/alice//.local/share/Trash/files", "/home/alice", false},
        {"/home/alice/.local/share/Trash/files", "/home/alice/", false},
        {"/home/alice/.Trash", "/home/alice", false},
        {"home/alice/.local/share/Trash/files", "home/alice", false},
        {"/home/bob/.local/share/Trash/files", "/home/alice", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isExpectedTrashDirectory(c.trashDir, c.home), c.expected) << c.trashDir << " / " << c.home;
}

}  // namespace

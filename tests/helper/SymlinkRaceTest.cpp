#include "HelperFixture.h"

#include "helper/TrashRequest.h"
#include "helper/allowlist/HelperProtocol.h"

#include <QDirIterator>

#include <atomic>
#include <cstdio>
#include <map>
#include <thread>
#include <utility>

using namespace tarnwick;
using namespace tarnwick::helper;
using namespace tarnwick::helper::test;

namespace {

struct Seen {
    ino_t inode;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os)
{
    *os << "ino " << s.inode << " uid " << s.uid << " gid " << s.gid << " mode " << std::oct << s.mode << std::dec;
}

// Every entry below `root`, by relative path, without following links.
std::map<std::string, Seen> snapshotTree(const QString& root)
{
    std::map<std::string, Seen> seen;
    const auto top = lstatPath(root);
    seen[std::string()] = {top->st_ino, top->st_uid, top->st_gid, top->st_mode};
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (const auto st = lstatPath(path))
            seen[path.mid(root.size()).toStdString()] = {st->st_ino, st->st_uid, st->st_gid, st->st_mode};
    }
    return seen;
}

// Swaps a folder for a link to `target` and back, as fast as it can.
void swapWithLink(const QString& folder, const QString& target)
{
    const QByteArray path = QFile::encodeName(folder);
    const QByteArray aside = path + ".aside";
    if (::rename(path.constData(), aside.constData()) != 0)
        return;
    ::symlink(QFile::encodeName(target).constData(), path.constData());
    std::this_thread::yield();
    ::unlink(path.constData());
    ::rename(aside.constData(), path.constData());
}

// A folder of the item is swapped for a link to a folder outside at each step of the helper's work: once the
// check has looked at it, and once the item has landed in the Trash, before the hand-over. What the link leads
// to is never moved nor given to the user.
TEST(SymlinkRace, aFolderSwappedForALinkAtEachStepLeavesWhatItLeadsToAlone)
{
    SKIP_UNLESS_ROOT();
    enum class At { checked, landed };
    const struct {
        const char* name;
        At at;
        const char* folder;  // below the item
        const char* reply;   // nullptr: moved
    } cases[] = {
        {"looked at by the check", At::checked, "sub", HelperProtocol::kFolderChangedWhileChecked},
        {"in the Trash, before the hand-over", At::landed, "sub", nullptr},
        {"deeper, before the hand-over", At::landed, "sub/inner", nullptr},
    };
    for (const auto& c : cases) {
        HelperFixture f;
        f.makeUserTrash();
        QTemporaryDir outsideDir;
        const QString outside = QFileInfo(outsideDir.path()).canonicalFilePath();
        ASSERT_TRUE(writeFile(outside + "/target/secret.txt") && writeFile(outside + "/target/deeper/key"));
        const auto before = snapshotTree(outside);
        const QString tree = f.path("/Library/Caches/tree");
        ASSERT_TRUE(writeFile(tree + "/sub/inner/file.bin") && writeFile(tree + "/sub/other.bin"));
        const auto swap = [&](const QString& folder) {
            const QByteArray path = QFile::encodeName(folder);
            ASSERT_EQ(::rename(path.constData(), (path + ".aside").constData()), 0) << c.name;
            ASSERT_EQ(::symlink(QFile::encodeName(outside + "/target").constData(), path.constData()), 0) << c.name;
        };
        HelperContext context = f.context();
        bool swapped = false;
        if (c.at == At::checked)
            context.hooks.entryChecked = [&](int, const QByteArray& name) {
                if (name == c.folder && !std::exchange(swapped, true))
                    swap(tree + u'/' + c.folder);
            };
        else
            context.hooks.landed = [&](const QString& name) {
                swapped = true;
                swap(f.trashFiles() + u'/' + name + u'/' + c.folder);
            };
        const auto failures = trashItems({payloadFor(tree)}, f.trashFiles(), context);
        EXPECT_TRUE(swapped) << c.name;
        EXPECT_EQ(failures.value(tree).toStdString(), c.reply ? c.reply : "") << c.name;
        EXPECT_EQ(snapshotTree(outside), before) << c.name;
        if (!c.reply) {
            EXPECT_EQ(lstatPath(f.trashFiles() + "/tree")->st_uid, kUserId) << c.name;
        }
    }
}

TEST(SymlinkRace, nothingOutsideTheFixtureIsTouched)
{
    SKIP_UNLESS_ROOT();
    HelperFixture f;
    // A root-owned folder outside the fixture that every swapped link points at.
    QTemporaryDir outsideDir;
    const QString outside = QFileInfo(outsideDir.path()).canonicalFilePath();
    ASSERT_TRUE(writeFile(outside + "/target/secret.txt"));
    ASSERT_TRUE(writeFile(outside + "/target/deeper/key"));
    QDir().mkpath(outside + "/target/files");
    QDir().mkpath(outside + "/target/info");
    const auto before = snapshotTree(outside);

    const QString caches = f.path("/Library/Caches");
    const QString share = f.home() + "/.local/share";
    std::atomic<int> round{-1};  // no tree yet
    std::atomic<bool> stop{false};
    std::thread attacker([&] {
        while (!stop) {
            const QString tree = QStringLiteral("/tree-%1").arg(round.load());
            // The folder inside the tree, where it was and where it is being handed over.
            swapWithLink(caches + tree + "/sub", outside + "/target");
            swapWithLink(f.trashFiles() + tree + "/sub", outside + "/target");
            swapWithLink(f.trashFiles() + tree + "/sub/inner", outside + "/target");
            // The Trash path's own components.
            swapWithLink(share, outside + "/target");
            swapWithLink(share + "/Trash", outside + "/target");
            swapWithLink(share + "/Trash/files", outside + "/target/files");
        }
    });

    int moved = 0;
    QMap<QString, int> reasons;
    for (int i = 0; i < 300; ++i) {
        // The tree is built before the attacker learns its name, so only the helper can meet the links.
        const QString tree = caches + QStringLiteral("/tree-%1").arg(i);
        writeFile(tree + "/sub/inner/file.bin");
        writeFile(tree + "/sub/other.bin");
        writeFile(tree + "/top.bin");
        round = i;
        const auto failures = trashItems({payloadFor(tree)}, f.trashFiles(), f.context());
        moved += failures.isEmpty() ? 1 : 0;
        for (const QString& reason : failures)
            ++reasons[reason];
    }
    stop = true;
    attacker.join();

    EXPECT_EQ(snapshotTree(outside), before);
    // How many rounds get through is up to the machine's load; each step is taken at its moment above.
    std::printf("%d of 300 moved; refusals: %s\n", moved, qPrintable(QStringList(reasons.keys()).join(", ")));
    // The top of every moved tree went to the user; what lay below a swapped folder may have stayed root's,
    // which harms nobody but the one who raced.
    for (int i = 0; i < 300; ++i) {
        if (const auto st = lstatPath(f.trashFiles() + QStringLiteral("/tree-%1").arg(i))) {
            EXPECT_EQ(st->st_uid, kUserId) << i << " of " << moved << " moved";
        }
    }
}

}  // namespace

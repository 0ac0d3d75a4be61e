/*
 * Tests how selected large files are moved to a backup folder on an external disk: which folders
 * are accepted, how the choice is stored and restored, and which messages a run leaves behind. The
 * fixture builds a DeepCleanStore on fakes for mounts, defaults, recycler, clock, free space and
 * scan, while the files themselves are real ones in temporary folders. A typical pass goes from
 * file() to storeWith(), which scans and selects, then runTransfer(), then checks on the store's
 * state. Defaults, mount table, recycler and hooks are shared by all stores of one test, so a
 * block that changes them must restore what later blocks rely on.
 */
#include "QtPrinters.h"
#include "core/LanguageStore.h"
#include "deepclean/DeepCleanStore.h"
#include "platform/fs/Bookmark.h"
#include "platform/home/Defaults.h"
#include "platform/data/Format.h"
#include "platform/fs/MountInfo.h"
#include "platform/fs/Recycler.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <future>

using namespace tarnwick;
using Item = LargeFileScanner::Item;

namespace {

// Deletes the file instead of trashing it, so a test can tell from QFile::exists whether a source
// was recycled. Paths in `refused` fail and stay on disk.
class TrashingRecycler final : public Recycler {
public:
    std::expected<void, RecycleError> trashOne(const QString& path) override
    {
        if (refused.contains(path))
            return std::unexpected(QStringLiteral("refused"));
        QFile::remove(path);
        return {};
    }
    QSet<QString> refused;
};

// Expected messages go through the same language bundle, so the assertions hold whatever wording
// it returns.
QString text(const QString& key, const QVariantList& args = {})
{
    return formatLocalized(LanguageStore::shared().bundle().textFor(key, args), args);
}

// The home on "/" (the system's disk), an external disk and a second internal disk beside it.
class DeepCleanTransferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These names match the major:minor pairs given to addMount below, and sys.path() is
        // handed to the store as its sysRoot.
        for (const char* device : {"8:1", "8:17", "8:33"})
            ASSERT_TRUE(QDir().mkpath(sys.path() + QStringLiteral("/dev/block/") + QLatin1String(device)));
        // Both "disks" are plain folders under the temporary root; only the mount table makes them
        // separate volumes.
        external = home.root() + QStringLiteral("/usb");
        internal = home.root() + QStringLiteral("/data");
        ASSERT_TRUE(QDir().mkpath(external + QStringLiteral("/backup")));
        ASSERT_TRUE(QDir().mkpath(internal + QStringLiteral("/backup")));
        // The order of these calls matters: tests reach the external disk as table->table[1].
        table->addMount(QStringLiteral("/"), QStringLiteral("ext4"), 8, 1).uuid = QStringLiteral("root-uuid");
        auto& usb = table->addMount(external, QStringLiteral("ext4"), 8, 33);
        usb.uuid = QStringLiteral("usb-uuid");
        usb.external = true;
        table->addMount(internal, QStringLiteral("ext4"), 8, 17).uuid = QStringLiteral("data-uuid");
    }

    // The mounts pointer is copied here, so assigning a new `table` later affects only stores made
    // afterwards, while editing an entry of the table reaches existing stores too. The lambdas
    // capture `this` and read `available`, the hooks and `scanned` when called, so a store must
    // not outlive the fixture.
    std::unique_ptr<DeepCleanStore> makeStore()
    {
        DeepCleanStore::Dependencies deps;
        deps.recycler = &recycler;
        deps.defaults = &defaults;
        deps.home = home.home();
        deps.mounts = table;
        deps.sysRoot = sys.path();
        // The fixed date decides the dated folder name, 2024-05-01, that CompletionMessages
        // prepares in advance.
        deps.transferOptions.clock = [] { return QDateTime(QDate(2024, 5, 1), QTime(12, 0)); };
        deps.transferOptions.availableBytes = [this](const QString&) {
            // Calling an empty std::function throws, so an unset hook has to be skipped.
            if (holdAtSpaceCheck)
                holdAtSpaceCheck();
            return available;
        };
        deps.transferOptions.beforeFile = [this](int index) {
            if (holdBeforeFile)
                holdBeforeFile(index);
        };
        // Stands in for the disk scan: ignores every limit it is given and returns the prepared
        // list.
        deps.largeFileScan = [this](qint64, std::optional<int>, int, const QStringList&, const CancellationFlag&,
                                    const std::function<void(int)>&,
                                    std::chrono::system_clock::time_point) { return scanned; };
        return std::make_unique<DeepCleanStore>(std::move(deps));
    }

    // A store whose large-file list and selection hold `files`.
    std::unique_ptr<DeepCleanStore> storeWith(const QList<Item>& files)
    {
        // Must be set before scan(), because the fake scan reads it when it runs.
        scanned = files;
        auto store = makeStore();
        store->largeFilesFlow().scan();
        // EXPECT rather than ASSERT, since ASSERT macros need a function returning void. The
        // selection below has to wait for the result, as there is nothing to select earlier.
        EXPECT_TRUE(QTest::qWaitFor([&] { return store->state().largeFiles.hasScanned; }, 5000));
        store->largeFilesFlow().selectAll(true);
        return store;
    }

    // The default content is 7 bytes, which is where the "7 B" and "14 B" in the expected messages
    // come from.
    Item file(const QString& relative, const QByteArray& content = "content")
    {
        return Item{home.writeFile(relative, content), qint64(content.size()), qint64(content.size()), {}};
    }

    // Relies on start() setting isTransferring before it returns; otherwise the wait would end at
    // once. A failed ASSERT leaves only this helper, and the calling test goes on.
    void runTransfer(DeepCleanStore& store)
    {
        store.transferFlow().start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !store.state().transfer.isTransferring; }, 10000));
    }

    test::TempHome home;
    QTemporaryDir sys;
    QString external;
    QString internal;
    std::shared_ptr<FakeMountInfo> table = std::make_shared<FakeMountInfo>();
    MemoryDefaults defaults;
    TrashingRecycler recycler;
    // 1 TiB, far more than any test file needs.
    std::optional<qint64> available = 1LL << 40;
    std::function<void()> holdAtSpaceCheck;
    std::function<void(int)> holdBeforeFile;
    QList<Item> scanned;
};

TEST_F(DeepCleanTransferTest, ChoosingValidatesAndStoresABookmarkOnly)
{
    const QString refusal = text(QStringLiteral("deepclean.error.externalOnly"));
    defaults.set(DeepCleanTransferFlow::pathKey, QStringLiteral("/old/path"));
    auto store = makeStore();
    // A path nothing is mounted at has no volume facts: accepted.
    EXPECT_EQ(store->state().transfer.destinationRoot, QStringLiteral("/old/path"));
    EXPECT_EQ(store->transferFlow().destinationStartFolder(), QStringLiteral("/old/path")) << "the chooser opens at it";
    // The first folder lies on the "/" mount, the second on a disk not marked external. Both are
    // refused, and neither the state nor the stored path may change.
    for (const QString& refused : {home.root(), internal + QStringLiteral("/backup")}) {
        store->transferFlow().useChosenDestination(refused);
        EXPECT_EQ(store->state().messages.destination, refusal);
        EXPECT_EQ(store->state().transfer.destinationRoot, QStringLiteral("/old/path"));
        EXPECT_EQ(defaults.string(DeepCleanTransferFlow::pathKey), QStringLiteral("/old/path"));
        EXPECT_FALSE(defaults.contains(DeepCleanTransferFlow::bookmarkKey));
    }
    // The message compared here is the one left by the last refusal in the loop.
    store->transferFlow().useChosenDestination(QString());
    EXPECT_EQ(store->state().messages.destination, refusal) << "an empty answer changes nothing";

    store->transferFlow().useChosenDestination(external + QStringLiteral("/backup"));
    EXPECT_EQ(store->state().messages.destination, std::nullopt);
    EXPECT_EQ(store->state().transfer.destinationRoot, external + QStringLiteral("/backup"));
    EXPECT_TRUE(defaults.contains(DeepCleanTransferFlow::bookmarkKey));
    EXPECT_FALSE(defaults.contains(DeepCleanTransferFlow::pathKey)) << "a written bookmark retires the path key";
    EXPECT_EQ(store->transferFlow().destinationStartFolder(), external + QStringLiteral("/backup"));

    // A folder whose volume facts cannot be read is accepted.
    const QString unmounted = home.root() + QStringLiteral("/nowhere");
    auto bare = std::make_shared<FakeMountInfo>();
    // Stores made from here on see an empty mount table; `store` above keeps the old one.
    table = bare;
    auto unknown = makeStore();
    // The accepted choice above already removed the path key, so without the bookmark `fresh`
    // finds no stored destination at all.
    defaults.remove(DeepCleanTransferFlow::bookmarkKey);
    auto fresh = makeStore();
    ASSERT_FALSE(fresh->state().transfer.destinationRoot);
    EXPECT_EQ(fresh->transferFlow().destinationStartFolder(), home.home())
        << "without a destination yet the chooser opens at the home";
    QDir().mkpath(unmounted);
    unknown->transferFlow().useChosenDestination(unmounted);
    EXPECT_EQ(unknown->state().transfer.destinationRoot, unmounted);
}

TEST_F(DeepCleanTransferTest, RestoresFromTheBookmarkElseThePathKey)
{
    const QString folder = external + QStringLiteral("/backup");
    defaults.set(DeepCleanTransferFlow::bookmarkKey, Bookmark::create(folder, *table).value());
    // This path would be refused as internal, so a destination in the state can only have come
    // from the bookmark.
    defaults.set(DeepCleanTransferFlow::pathKey, internal + QStringLiteral("/backup"));
    EXPECT_EQ(makeStore()->state().transfer.destinationRoot, folder) << "a resolving bookmark wins over the path key";

    // The disk mounted elsewhere: the stale bookmark is still used and not renewed.
    const QByteArray stored = defaults.data(DeepCleanTransferFlow::bookmarkKey).value();
    const QString moved = home.root() + QStringLiteral("/usb2");
    // Folder and mount entry change together: the rename moves the files, the new mountPoint tells
    // the store where the disk now is.
    ASSERT_TRUE(QDir().rename(external, moved));
    table->table[1].entry.mountPoint = moved;
    EXPECT_EQ(makeStore()->state().transfer.destinationRoot, moved + QStringLiteral("/backup"));
    EXPECT_EQ(defaults.data(DeepCleanTransferFlow::bookmarkKey), stored);

    // Unresolvable: the path key is read and validated.
    defaults.set(DeepCleanTransferFlow::bookmarkKey, QByteArray("garbage"));
    // The path key still names the internal disk, so the fallback is refused with a message and no
    // destination is set.
    auto store = makeStore();
    EXPECT_EQ(store->state().transfer.destinationRoot, std::nullopt);
    EXPECT_EQ(store->state().messages.destination, text(QStringLiteral("deepclean.error.externalOnly")));
    defaults.set(DeepCleanTransferFlow::pathKey, moved + QStringLiteral("/backup"));
    EXPECT_EQ(makeStore()->state().transfer.destinationRoot, moved + QStringLiteral("/backup"));
}

TEST_F(DeepCleanTransferTest, CompletionMessages)
{
    // Neither key is stored yet, so start() has nowhere to copy to and must report that without
    // beginning a run.
    auto noDestination = storeWith({file(QStringLiteral("x"))});
    noDestination->transferFlow().start();
    EXPECT_EQ(noDestination->state().messages.error, text(QStringLiteral("transfer.noDestination")));
    EXPECT_FALSE(noDestination->state().transfer.isTransferring);
    // A refused folder leaves the request standing; one that is taken answers it.
    noDestination->transferFlow().useChosenDestination(internal + QStringLiteral("/backup"));
    EXPECT_EQ(noDestination->state().messages.error, text(QStringLiteral("transfer.noDestination")));
    noDestination->transferFlow().useChosenDestination(external + QStringLiteral("/backup"));
    EXPECT_EQ(noDestination->state().messages.error, std::nullopt);
    // Choosing the folder stored a bookmark, which would win over the path key set next. Each
    // store built below reads that key on construction.
    defaults.remove(DeepCleanTransferFlow::bookmarkKey);
    defaults.remove(DeepCleanTransferFlow::pathKey);

    defaults.set(DeepCleanTransferFlow::pathKey, external + QStringLiteral("/backup"));
    // Two default files of 7 bytes make 14 B; the hint follows the result on a line of its own.
    const QString hint = QStringLiteral("\n") + text(QStringLiteral("done.trashHint"), {QStringLiteral("14 B")});

    // Everything moved.
    {
        const Item a = file(QStringLiteral("Movies/a"));
        const Item b = file(QStringLiteral("Movies/b"));
        auto store = storeWith({a, b});
        runTransfer(*store);
        EXPECT_EQ(store->state().messages.transfer,
                  text(QStringLiteral("transfer.done"), {2, QStringLiteral("14 B")}) + hint);
        EXPECT_EQ(store->state().messages.error, std::nullopt);
        EXPECT_TRUE(store->state().largeFiles.items.isEmpty());
        EXPECT_TRUE(store->state().largeFiles.selectedPaths.isEmpty());
        EXPECT_EQ(store->state().transfer.progress, 0.0);
    }
    // An earlier copy at the file's name that differs from it (a byte changed after a kill) is named beside the
    // verified copy.
    {
        const Item k = file(QStringLiteral("Movies/k.mov"));
        const QString earlier = external + QStringLiteral("/backup/") + TransferService::backupFolderName +
                                QStringLiteral("/2024-05-01/Movies");
        ASSERT_TRUE(QDir().mkpath(earlier));
        QFile copy(earlier + QStringLiteral("/k.mov"));
        ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
        // Same length as "content", so size alone cannot tell the copies apart. The new copy has
        // to go beside it as "k 2.mov".
        copy.write("CONTENT");
        copy.close();
        auto store = storeWith({k});
        runTransfer(*store);
        EXPECT_EQ(
            store->state().messages.transfer,
            text(QStringLiteral("transfer.done"), {1, QStringLiteral("7 B")}) + u'\n' +
                text(QStringLiteral("done.trashHint"), {QStringLiteral("7 B")}) + u'\n' +
                text(QStringLiteral("transfer.differingCopy"), {QStringLiteral("k.mov"), QStringLiteral("k 2.mov")}));
    }
    // Some failed: the failed file stays listed and selected.
    {
        const Item a = file(QStringLiteral("Movies/c"));
        const Item b = file(QStringLiteral("Movies/d"));
        const Item c = file(QStringLiteral("Movies/e"));
        // Only `c` fails, hence 2 files done with 14 B and 1 failed.
        recycler.refused = {c.path};
        auto store = storeWith({a, b, c});
        runTransfer(*store);
        EXPECT_EQ(store->state().messages.transfer,
                  text(QStringLiteral("transfer.partialDone"), {2, QStringLiteral("14 B"), 1}) + hint);
        EXPECT_EQ(store->state().largeFiles.items, QList<Item>{c});
        EXPECT_EQ(store->state().largeFiles.selectedPaths, QSet<QString>{c.path});
        recycler.refused.clear();
    }
    // Too little space: nothing copied, all failed.
    {
        // 3 bytes free against the 14 needed, so the run stops before any source is touched.
        available = 3;
        const Item a = file(QStringLiteral("Movies/f"));
        const Item b = file(QStringLiteral("Movies/g"));
        auto store = storeWith({a, b});
        runTransfer(*store);
        // The count and what kept them: the cause, once for both.
        EXPECT_EQ(store->state().messages.error, text(QStringLiteral("transfer.allFailed"), {2}) + u'\n' +
                                                     text(QStringLiteral("error.transfer.insufficientSpace"),
                                                          {QStringLiteral("14 B"), QStringLiteral("3 B")}));
        EXPECT_EQ(store->state().messages.transfer, std::nullopt);
        EXPECT_TRUE(QFile::exists(a.path) && QFile::exists(b.path));
        available = 1LL << 40;
    }
    // Cancelled while the run is held: before the first file, and during the first of two.
    for (const bool duringFirst : {false, true}) {
        SCOPED_TRACE(duringFirst ? "during the first file" : "before the first file");
        std::promise<void> entered, release;
        // Shared because std::function needs a copyable callable, and a plain std::future can only
        // be moved.
        auto releaseFuture = release.get_future().share();
        auto hold = [&, releaseFuture] {
            // A promise can be set once, so the hook may hold only once per pass; the index test
            // below sees to that for the per-file hook.
            entered.set_value();
            releaseFuture.wait();
        };
        holdAtSpaceCheck = duringFirst ? std::function<void()>() : std::function<void()>(hold);
        holdBeforeFile = [&, duringFirst, hold](int index) {
            if (duringFirst && index == 0)
                hold();
        };
        const Item a = file(duringFirst ? QStringLiteral("Movies/h1") : QStringLiteral("Movies/h0"));
        const Item b = file(duringFirst ? QStringLiteral("Movies/j1") : QStringLiteral("Movies/j0"));
        auto store = storeWith({a, b});
        store->transferFlow().start();
        // Blocks without running the event loop, so the hook must fire on another thread. Once it
        // returns, the run is known to be held, and cancel() lands at that exact point.
        entered.get_future().wait();
        store->transferFlow().cancel();
        release.set_value();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !store->state().transfer.isTransferring; }, 10000));
        EXPECT_TRUE(QFile::exists(b.path));
        // Cancelling during the first file still lets it finish: `a` is moved and counted as 1
        // file of 7 B, and only `b` stays listed. Cancelling earlier leaves both.
        EXPECT_EQ(QFile::exists(a.path), !duringFirst);
        EXPECT_EQ(store->state().messages.transfer,
                  duringFirst ? text(QStringLiteral("transfer.cancelledPartial"), {1, QStringLiteral("7 B")})
                              : text(QStringLiteral("transfer.cancelled")));
        EXPECT_EQ(store->state().largeFiles.items.size(), duringFirst ? 1 : 2);
        // The hooks refer to promises local to this pass and must not survive it.
        holdAtSpaceCheck = {};
        holdBeforeFile = {};
    }
    // A destination on the home's disk found at the start is refused there.
    {
        defaults.remove(DeepCleanTransferFlow::pathKey);
        auto store = storeWith({file(QStringLiteral("Movies/i"))});
        store->transferFlow().useChosenDestination(external + QStringLiteral("/backup"));
        // The store shares this table, so the change reaches it after the folder was already
        // accepted, and start() has to check again.
        table->table[1].external = false;  // now seen as internal
        store->transferFlow().start();
        EXPECT_FALSE(store->state().transfer.isTransferring);
        EXPECT_EQ(store->state().messages.error, text(QStringLiteral("deepclean.error.externalOnly")));
        EXPECT_EQ(store->state().messages.destination, store->state().messages.error);
    }
}

}  // namespace

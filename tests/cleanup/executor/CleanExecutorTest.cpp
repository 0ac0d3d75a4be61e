/*
 * Exercises CleanExecutor against real files in a temporary home, with fakes at its edges: a
 * recycler, a delete callback and a helper server that record what they were asked and answer as
 * told. The tests check how files are divided between deleting outright, recycling and refusing,
 * and how the answers become counts, freed bytes and failure texts. matched() records a file's
 * identity when it is called, so a test that needs a changed file calls it first and swaps the
 * file afterwards. The last tests send system files and volume Trashes through a HelperClient to
 * the fake server.
 */
#include "cleanup/executor/CleanExecutor.h"

#include "HelperClientFixture.h"
#include "core/CancellationFlag.h"
#include "platform/home/Defaults.h"
#include "platform/system/HelperServiceManager.h"
#include "platform/fs/Trash.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sys/stat.h>
#include <thread>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using File = CleanExecutor::File;
using test::FakeHelperServer;
using test::TempHome;

// Describes a path as a scan would have found it. Device and inode are read at this moment and
// become the identity checked before cleaning; for a path that does not exist the identity stays
// empty. lstat() takes a link itself, not its target.
File matched(const QString& path, qint64 bytes = 10)
{
    File file;
    file.path = path;
    file.url = QUrl::fromLocalFile(path);
    file.reclaimableBytes = bytes;
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0)
        file.fileIdentity = File::FileIdentity{qint64(st.st_dev), quint64(st.st_ino)};
    return file;
}

// Uses lstat() so that a link whose target is missing still counts as there.
bool exists(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Wraps the key in angle brackets, so an expected text shows that it went through localize and was
// not passed on raw, as the recycler's "busy" or the helper's "refused" are.
QString keyText(const QString& key)
{
    return u'<' + key + u'>';
}

// A recycle stand-in: records what it was given and answers as told, at once or when the test says.
struct FakeRecycle {
    // Must be set by a test that expects recycling while answers is true: calling an empty
    // std::function throws.
    std::function<QList<TrashRecycler::Outcome>(const QList<File>&)> answer;
    // When false, the completion is parked in pending and the test calls it later from its own
    // thread.
    bool answers = true;
    // One entry for each call of recycle, holding the paths of that batch, so a test can tell one
    // call with two files from two calls.
    QList<QStringList> batches;
    QStringList singles;
    TrashRecycler::Outcome singleOutcome = QStringLiteral("moved");
    // Can take one completion only; a second unanswered batch in the same test would throw from
    // set_value().
    std::promise<CleanExecutor::RecycleCompletion> pending;

    // The callbacks keep a pointer to this fake, so it has to outlive the executor built from
    // them. The stop argument is ignored.
    CleanExecutor::Dependencies dependencies(const QString& home)
    {
        CleanExecutor::Dependencies deps;
        deps.home = home;
        deps.localize = keyText;
        deps.recycle = [this](const QList<File>& files, CleanExecutor::RecycleCompletion done, TrashRecycler::Stop) {
            QStringList paths;
            for (const File& f : files)
                paths << f.path;
            batches << paths;
            if (!answers) {
                pending.set_value(std::move(done));
                return;
            }
            done(answer(files));
        };
        deps.trashItem = [this](const File& file) {
            singles << file.path;
            return singleOutcome;
        };
        return deps;
    }
};

// Passed where nothing should be deleted outright. A file sent here by mistake would show up as a
// failure with the text "no" and upset the expected result.
std::expected<qint64, RecycleError> refuseDelete(const File&)
{
    return std::unexpected(QStringLiteral("no"));
}

// Which files are deleted outright, recycled or refused, with the user's freedesktop Trash.
TEST(CleanExecutor, sortsFilesByWhereTheyLie)
{
    TempHome home;
    ASSERT_TRUE(Trash::ensureUserTrash(home.home()));
    const QString trash = Trash::userTrashFolder(home.home());
    const QString a = home.writeFile(QStringLiteral(".local/share/Trash/files/a"), "a");
    const QString c = home.writeFile(QStringLiteral(".local/share/Trash/files/c"), "c");
    // This one lies a level deeper, in a folder inside the Trash, and is recycled; only direct
    // entries of a Trash's files folder are deleted outright.
    const QString b = home.writeFile(QStringLiteral(".local/share/Trash/files/d/b"), "b");
    const QString volumeTrashEntry = home.writeFile(QStringLiteral("mnt/.Trash-1000/files/v"), "v");
    const QString plain = home.writeFile(QStringLiteral("Documents/old.log"), "p");
    const QString replaced = home.writeFile(QStringLiteral("Documents/replaced.log"), "r");
    File replacedFile = matched(replaced);
    const QString newer = home.writeFile(QStringLiteral("Documents/newer"), "n");
    // The order matters: replacedFile holds the inode of the first file, and rename() then puts
    // another inode under the same path, so the identity check must refuse it.
    ASSERT_EQ(::rename(QFile::encodeName(newer).constData(), QFile::encodeName(replaced).constData()), 0);
    File protectedFile = matched(home.writeFile(QStringLiteral("Documents/keep"), "k"));
    protectedFile.isProtected = true;
    File dotted = matched(c);
    // The extra "/./" still names a direct entry of the Trash, so it has to be deleted outright.
    // It goes to the delete callback spelled as it was given.
    dotted.path = trash + QStringLiteral("/./c");
    // The same file as `plain`, named from the current folder: refused as such, not as a changed file.
    File relative = matched(plain);
    relative.path = QDir::current().relativeFilePath(plain);

    FakeRecycle recycle;
    recycle.answer = [](const QList<File>& files) {
        return QList<TrashRecycler::Outcome>(files.size(), TrashRecycler::Outcome(QStringLiteral("moved")));
    };
    CleanExecutor executor(recycle.dependencies(home.home()));
    QStringList deleted;
    // Reports the scanned size as freed, so the sums below can be worked out from the sizes given
    // to matched().
    const auto deleteItem = [&](const File& file) -> std::expected<qint64, RecycleError> {
        deleted << file.path;
        return file.reclaimableBytes;
    };
    // Sizes that are powers of two let a sum show which files went into it; dotted, replacedFile
    // and protectedFile have the default of 10.
    const QList<File> files = {matched(a, 1),
                               matched(b, 2),
                               matched(trash, 4),
                               matched(home.path(QStringLiteral(".local/share")), 8),
                               matched(Trash::userTrashInfoFolder(home.home()), 16),
                               dotted,
                               matched(volumeTrashEntry, 32),
                               matched(plain, 64),
                               replacedFile,
                               protectedFile,
                               relative};
    const CleanResult result = executor.clean(files, trash, deleteItem);
    EXPECT_EQ(deleted, QStringList({a, dotted.path, volumeTrashEntry}));
    // Both recyclable files arrive in a single batch, in the order in which they were passed.
    EXPECT_EQ(recycle.batches, QList<QStringList>({{b, plain}}));
    EXPECT_TRUE(recycle.singles.isEmpty());
    EXPECT_EQ(result.cleanedCount, 5);
    // a, dotted and the volume entry are deleted outright, 1 + 10 + 32 = 43 bytes; b and plain are
    // recycled and add 2 + 64, which makes 109.
    EXPECT_EQ(result.freedBytes, 1 + 10 + 32 + 2 + 64);
    EXPECT_EQ(result.deletedOutrightBytes, 1 + 10 + 32);
    EXPECT_EQ(result.deletedOutrightCount, 3);
    const QString trashFolder = keyText(QStringLiteral("clean.error.trashFolder"));
    // The Trash folder, its info folder and a folder above them are refused. The protected file is
    // absent: it is skipped without being cleaned or reported.
    EXPECT_EQ(result.failures,
              (QMap<QString, QString>{{trash, trashFolder},
                                      {home.path(QStringLiteral(".local/share")), trashFolder},
                                      {Trash::userTrashInfoFolder(home.home()), trashFolder},
                                      {replaced, keyText(QStringLiteral("clean.error.fileChanged"))},
                                      {relative.path, keyText(QStringLiteral("clean.error.notAbsolute"))}}));

    // Nothing left after the check: neither deletion nor recycling is asked for.
    recycle.batches.clear();
    const CleanResult none = executor.clean({replacedFile, protectedFile}, trash, refuseDelete);
    EXPECT_TRUE(recycle.batches.isEmpty());
    EXPECT_EQ(none.cleanedCount, 0);
    // Again the replaced file alone is reported, and the protected one is passed over in silence.
    EXPECT_EQ(none.failures.keys(), QStringList{replaced});
}

// Success counts all; a partial failure retries only what stayed; a late answer is the outcome.
TEST(CleanExecutor, recycleOutcomes)
{
    TempHome home;
    const QList<File> files = {matched(home.writeFile(QStringLiteral("x")), 1),
                               matched(home.writeFile(QStringLiteral("y")), 2),
                               matched(home.writeFile(QStringLiteral("z")), 4)};
    const QString trash = Trash::userTrashFolder(home.home());

    FakeRecycle partial;
    // One outcome for each file, in the order of the batch: x has moved, y and z have not.
    partial.answer = [](const QList<File>& batch) {
        return QList<TrashRecycler::Outcome>{TrashRecycler::Outcome(QStringLiteral("moved")),
                                             std::unexpected(QStringLiteral("busy")),
                                             std::unexpected(QStringLiteral("busy"))};
        (void)batch;
    };
    partial.singleOutcome = std::unexpected(QStringLiteral("still busy"));
    {
        CleanExecutor executor(partial.dependencies(home.home()));
        const CleanResult result = executor.clean(files, trash, refuseDelete);
        // The two refused files are tried again one at a time, and the text of that second try
        // replaces "busy". Only x counts, with its 1 byte.
        EXPECT_EQ(partial.singles, QStringList({files[1].path, files[2].path}));
        EXPECT_EQ(result.cleanedCount, 1);
        EXPECT_EQ(result.freedBytes, 1);
        EXPECT_EQ(result.failures,
                  (QMap<QString, QString>{{files[1].path, "still busy"}, {files[2].path, "still busy"}}));
    }

    // However late the answer comes, it is the outcome: nothing is called failed while it may still be
    // moving. A file the recycler did not reach (a cancel) is neither cleaned nor failed, nor tried again.
    FakeRecycle late;
    late.answers = false;
    {
        CleanExecutor executor(late.dependencies(home.home()));
        // clean() waits for the recycler's answer, so it needs a thread of its own. Without
        // launch::async it could be deferred until get(), and the wait for pending below would
        // never end.
        auto cleaned = std::async(std::launch::async, [&] { return executor.clean(files, trash, refuseDelete); });
        // Returns once the executor has called recycle, so from here on it is known to be waiting
        // for the answer.
        auto done = late.pending.get_future().get();
        EXPECT_EQ(cleaned.wait_for(0ms), std::future_status::timeout);
        // x and y moved, 1 + 2 = 3 bytes. z was not reached: it is listed as such, and no single
        // retry follows as it did for the refused files above.
        done({TrashRecycler::Outcome(QStringLiteral("moved")), TrashRecycler::Outcome(QStringLiteral("moved")),
              std::unexpected(RecycleError::notReached())});
        const CleanResult result = cleaned.get();
        EXPECT_EQ(result.cleanedCount, 2);
        EXPECT_EQ(result.freedBytes, 3);
        EXPECT_TRUE(result.failures.isEmpty());
        EXPECT_EQ(result.notReached, QStringList{files[2].path});
        EXPECT_TRUE(late.singles.isEmpty());
    }
}

// The real recycler behind the executor: moved into the home Trash, the record beside it.
TEST(CleanExecutor, defaultRecyclerMovesIntoTheHomeTrash)
{
    TempHome home;
    const QString file = home.writeFile(QStringLiteral("cache/blob"), "b");
    // recycle and trashItem are left unset, which makes the executor use its own recycler, and the
    // file really moves.
    CleanExecutor::Dependencies deps;
    deps.home = home.home();
    deps.localize = keyText;
    CleanExecutor executor(deps);
    const CleanResult result = executor.clean({matched(file, 5)}, Trash::userTrashFolder(home.home()), refuseDelete);
    EXPECT_EQ(result.cleanedCount, 1);
    EXPECT_EQ(result.freedBytes, 5);
    EXPECT_TRUE(result.failures.isEmpty());
    EXPECT_FALSE(exists(file));
    EXPECT_TRUE(exists(Trash::userTrashFolder(home.home()) + "/blob"));
    EXPECT_TRUE(exists(Trash::userTrashInfoFolder(home.home()) + "/blob.trashinfo"));
}

// Deleting outright: the record goes with an item of a Trash, links are removed and not followed, and a
// replaced item is left alone.
// A deletion counts what it freed, not what the scan expected; one stopped part way counts what went and says
// that the rest went, where one that freed nothing says it was left alone.
TEST(CleanExecutor, deletionsCountWhatTheyFreed)
{
    TempHome home;
    ASSERT_TRUE(Trash::ensureUserTrash(home.home()));
    const QString trash = Trash::userTrashFolder(home.home());
    // A plain value is a successful deletion with the bytes it freed; 0 is still a success, as for
    // a file whose data another name keeps. The names ending in "Partly" get released bytes in the
    // loop below.
    const struct {
        const char* name;
        std::expected<qint64, RecycleError> outcome;
        const char* text;  // none: cleaned
    } cases[] = {
        {"whole", 4096, nullptr},
        {"linked", 0, nullptr},
        {"mountedPartly", std::unexpected(RecycleError{RecycleError::Code::holdsMount, "Invalid cross-device link"}),
         "clean.error.mountInsidePartly"},
        {"mountedAtOnce", std::unexpected(RecycleError{RecycleError::Code::holdsMount, "x"}),
         "clean.error.mountInside"},
        {"changedPartly", std::unexpected(RecycleError::changed()), "clean.error.changedPartly"},
    };
    QList<File> files;
    QHash<QString, std::expected<qint64, RecycleError>> outcomes;
    for (const auto& c : cases) {
        // The scanned size of 100000 is far from any outcome, so a result that used it in place of
        // the freed bytes would be noticed.
        File file = matched(home.writeFile(QStringLiteral(".local/share/Trash/files/") + c.name, "x"), 100000);
        auto outcome = c.outcome;
        // Released bytes are all that tells the two mount errors apart: with 8192 the text is
        // mountInsidePartly, with none it is mountInside.
        if (!outcome && QByteArray(c.name).endsWith("Partly"))
            outcome.error().releasedBytes = 8192;
        outcomes.insert(file.path, outcome);
        files << file;
    }
    // answer stays unset because every file is a direct entry of the Trash and should go to the
    // delete callback; a call to the recycler would throw.
    FakeRecycle recycle;
    CleanExecutor executor(recycle.dependencies(home.home()));
    const CleanResult result =
        executor.clean(files, trash, [&](const File& file) { return outcomes.value(file.path); });
    // Failures that freed something add their bytes but not to the counts: two items cleaned, yet
    // 4096 + 0 + 8192 + 8192 = 20480 bytes freed.
    EXPECT_EQ(result.cleanedCount, 2);
    EXPECT_EQ(result.deletedOutrightCount, 2);
    EXPECT_EQ(result.freedBytes, 4096 + 0 + 8192 + 8192);
    EXPECT_EQ(result.deletedOutrightBytes, result.freedBytes);
    for (qsizetype i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (cases[i].text)
            EXPECT_EQ(result.failures.value(files[i].path), keyText(QLatin1String(cases[i].text)));
        else
            EXPECT_FALSE(result.failures.contains(files[i].path));
    }
}

TEST(CleanExecutor, permanentlyRemoveItemWalksThroughDescriptors)
{
    TempHome home;
    ASSERT_TRUE(Trash::ensureUserTrash(home.home()));
    const QString outside = home.writeFile(QStringLiteral("outside/keep"), "k");
    const QString tree = home.makeDir(QStringLiteral(".local/share/Trash/files/tree"));
    home.writeFile(QStringLiteral(".local/share/Trash/files/tree/deep/f"), "f");
    // The link inside the tree points to a folder outside it. Following it while deleting would
    // remove outside/keep, which is checked at the end.
    ASSERT_EQ(::symlink(QFile::encodeName(home.path(QStringLiteral("outside"))).constData(),
                        QFile::encodeName(tree + "/link").constData()),
              0);
    // The record is named after the entry, tree plus .trashinfo, and has to go with it, or the
    // Trash would list an item that no longer exists.
    home.writeFile(QStringLiteral(".local/share/Trash/info/tree.trashinfo"), "[Trash Info]\n");
    const File treeFile = matched(tree);
    ASSERT_TRUE(CleanExecutor::permanentlyRemoveItem(treeFile).has_value());
    EXPECT_FALSE(exists(tree));
    EXPECT_FALSE(exists(Trash::userTrashInfoFolder(home.home()) + "/tree.trashinfo"));
    EXPECT_TRUE(exists(outside));

    const QString swapped = home.writeFile(QStringLiteral("swapped"), "1");
    // The identity is taken before the swap, so the path then leads to another inode and the
    // removal must refuse and leave the new file in place.
    const File before = matched(swapped);
    const QString newer = home.writeFile(QStringLiteral("newer"), "2");
    ASSERT_EQ(::rename(QFile::encodeName(newer).constData(), QFile::encodeName(swapped).constData()), 0);
    EXPECT_FALSE(CleanExecutor::permanentlyRemoveItem(before).has_value());
    EXPECT_TRUE(exists(swapped));
}

// Holds together what a HelperClient needs in these tests. The configuration points into it, at
// defaults and at the server's socket, so it has to outlive the client.
struct HelperSetup {
    std::shared_ptr<FakeHelperServiceManager> services = std::make_shared<FakeHelperServiceManager>();
    MemoryDefaults defaults;
    TempHome home;
    FakeHelperServer server;

    HelperClient::Configuration configuration()
    {
        HelperClient::Configuration c;
        c.services = services;
        c.defaults = &defaults;
        c.build = QStringLiteral("7");
        c.log = [](const QString&, const QString&) {};
        c.home = home.home();
        // A short pause and short time-outs keep the tests with dropped connections quick.
        c.retryPause = 10ms;
        c.timeout = 2s;
        c.snapshotTimeout = 2s;
        // Lets the client accept the fake server, which need not run as root.
        c.requirePrivilegedServer = false;
        c.socketPath = server.socketPath();
        return c;
    }
};

// The helper stage: at most 200 payloads per request, the maps merged; a reply naming one of three.
TEST(CleanExecutor, trashViaHelperInBatches)
{
    HelperSetup s;
    // The server may answer from a thread of its own, so what the test records there is guarded.
    std::mutex mutex;
    QList<int> sizes;
    s.server.answer = [&](const FakeHelperServer::Request& r) {
        // Requests other than the one under test are passed over and leave no trace in the
        // recorded sizes.
        if (r.selector != QLatin1String(HelperProtocol::kTrashItemsSelector))
            return;
        const QJsonArray items = r.arguments.at(0).toArray();
        {
            std::lock_guard lock(mutex);
            sizes << int(items.size());
        }
        QJsonObject failures;
        // The slash matters: "/f1" matches the file f1 but not f11 or f101.
        for (const QJsonValue& item : items)
            if (item.toString().endsWith(QLatin1String("/f1")) || item.toString().endsWith(QLatin1String("/f449")))
                failures.insert(item.toString(), QStringLiteral("helper says no"));
        r.reply(failures);
    };
    QList<File> files;
    // 450 files at no more than 200 in a request give 200 + 200 + 50, so the last request is a
    // part-filled one.
    for (int i = 0; i < 450; ++i)
        files << matched(s.home.writeFile(QStringLiteral("sys/f%1").arg(i)), 1);
    CleanExecutor::Dependencies deps;
    deps.home = s.home.home();
    deps.localize = keyText;
    CleanExecutor executor(deps);
    HelperClient client(s.configuration());
    const CleanResult result = executor.trashViaHelper(files, client);
    EXPECT_EQ(sizes, QList<int>({200, 200, 50}));
    // The failures lie in different requests, f1 in the first and f449 in the third, so both show
    // up only if the replies are merged. 450 - 2 = 448 files of 1 byte each.
    EXPECT_EQ(result.cleanedCount, 448);
    EXPECT_EQ(result.freedBytes, 448);
    EXPECT_EQ(result.failures,
              (QMap<QString, QString>{{files[1].path, "helper says no"}, {files[449].path, "helper says no"}}));
}

// Volume Trash folders in order; a refusal by folder, an error of the first not stopping the second, a
// dropped connection tried once more, files the helper deleted counted even after a failed check.
TEST(CleanExecutor, emptyVolumeTrashes)
{
    HelperSetup s;
    std::mutex mutex;
    QStringList roots;
    // Counts the drops left for folder c: the first request is dropped, the second finds 0 and
    // gets an answer.
    int drops = 1;
    s.server.answer = [&](const FakeHelperServer::Request& r) {
        if (r.selector != QLatin1String(HelperProtocol::kEmptyVolumeTrashSelector))
            return;
        const QString root = r.arguments.at(0).toString();
        {
            std::lock_guard lock(mutex);
            roots << root;
        }
        // The reply names gone as deleted although the executor's own check could not find it; the
        // helper's word decides, and it is counted.
        if (root.endsWith(QLatin1String("/a/.Trash-0/files"))) {
            r.reply(QJsonObject{{"deleted", QJsonArray{root + "/one", root + "/gone"}},
                                {"failures", QJsonObject{{root + "/two", "busy"}}}});
        } else if (root.endsWith(QLatin1String("/b/.Trash-0/files"))) {
            r.drop();
        } else if (root.endsWith(QLatin1String("/c/.Trash-0/files"))) {
            if (drops-- > 0)
                r.drop();
            else
                r.reply(QJsonObject{{"deleted", QJsonArray{root + "/one"}}, {"failures", QJsonObject{}}});
        } else {
            // The failure is keyed by the folder and not by a file. The executor has to pass it on
            // to the files of that folder, seen below as a failure for d's file "one".
            r.reply(QJsonObject{{"deleted", QJsonArray{}}, {"failures", QJsonObject{{root, "refused"}}}});
        }
    };
    const auto folder = [&](const char* name) { return s.home.path(QLatin1String(name) + "/.Trash-0/files"); };
    QMap<QString, QList<File>> folders;
    // Filled out of order on purpose: QMap sorts by key, so the requests are expected as a, b, c,
    // d and not as inserted.
    for (const char* name : {"c", "a", "b", "d"})
        folders[folder(name)] = {matched(s.home.writeFile(QLatin1String(name) + "/.Trash-0/files/one"), 1)};
    folders[folder("a")] << matched(s.home.writeFile("a/.Trash-0/files/two"), 2);
    File gone = matched(s.home.writeFile("a/.Trash-0/files/gone"), 4);
    // Removed after its identity was taken, so the check before the request fails for it, while
    // one and two still make the folder worth asking for.
    QFile::remove(gone.path);
    folders[folder("a")] << gone;
    File changed = matched(s.home.writeFile("e/.Trash-0/files/x"), 8);
    // Changing the recorded inode gives the mismatch of a replaced file without touching the disk.
    // It is the only file of e, so no request is sent for that folder.
    changed.fileIdentity->inode += 1;
    folders[folder("e")] = {changed};

    CleanExecutor::Dependencies deps;
    deps.home = s.home.home();
    deps.localize = keyText;
    deps.retryPause = 10ms;
    deps.volumeTimeout = 2s;
    CleanExecutor executor(deps);
    HelperClient client(s.configuration());
    const CleanResult result = executor.emptyVolumeTrashes(folders, client);
    // b is dropped twice, c once; e has nothing left after the check.
    EXPECT_EQ(roots, QStringList({folder("a"), folder("b"), folder("b"), folder("c"), folder("c"), folder("d")}));
    // Counted are one and gone from a and one from c, 1 + 4 + 1 = 6 bytes, all of them deleted
    // outright.
    EXPECT_EQ(result.cleanedCount, 3);
    EXPECT_EQ(result.freedBytes, 1 + 4 + 1);
    EXPECT_EQ(result.deletedOutrightBytes, 6);
    EXPECT_EQ(result.failures.value(folder("a") + "/two"), "busy");
    // The text for a connection dropped twice comes from the client, so the test asks only that
    // there is one.
    EXPECT_FALSE(result.failures.value(folder("b") + "/one").isEmpty());
    EXPECT_EQ(result.failures.value(folder("d") + "/one"), "refused");
    EXPECT_EQ(result.failures.value(changed.path), keyText(QStringLiteral("clean.error.fileChanged")));
    // One failure each from a, b, d and e; gone must not be a fifth, since the helper reported it
    // deleted.
    EXPECT_EQ(result.failures.size(), 4);

    // A cancelled run asks the helper for nothing more.
    CancellationFlag flag;
    // Set before the call, so the flag must be seen before the first folder. roots is cleared
    // because it still holds the requests of the run above.
    flag.cancel();
    roots.clear();
    const CleanResult stopped = executor.emptyVolumeTrashes(folders, client, &flag);
    EXPECT_TRUE(roots.isEmpty());
    EXPECT_EQ(stopped.cleanedCount, 0);
}

}  // namespace
}  // namespace tarnwick

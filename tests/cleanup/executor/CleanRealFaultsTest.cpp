#include "cleanup/executor/CleanExecutor.h"
#include "platform/fs/Trash.h"
#include "core/CancellationFlag.h"
#include "support/LoopDisk.h"
#include "support/TestChild.h"
#include "support/TempHome.h"
#include "support/TrashCli.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace tarnwick;
using namespace tarnwick::test;
using File = CleanExecutor::File;

namespace {

bool exists(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

File listed(const QString& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    File file;
    file.path = path;
    file.url = QUrl::fromLocalFile(path);
    file.sizeBytes = file.reclaimableBytes = 100;
    file.fileIdentity = File::FileIdentity{qint64(st.st_dev), quint64(st.st_ino)};
    return file;
}

QString write(const QString& path, const QByteArray& content = "data")
{
    QDir().mkpath(path.left(path.lastIndexOf(u'/')));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
    return path;
}

QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

CleanExecutor::Dependencies realDependencies(const QString& home)
{
    CleanExecutor::Dependencies deps;
    deps.home = home;
    deps.localize = [](const QString& key) { return key; };
    return deps;
}

// One name a line, as a failure shows it.
std::string lines(const QStringList& names)
{
    return names.join(u'\n').toStdString();
}

std::expected<qint64, RecycleError> refuseDelete(const File&)
{
    return std::unexpected(QStringLiteral("no"));
}

// The original path of each record in `info`, by the name its item has in files/; a relative one lies below
// `topdir`, the root of the mount whose top-directory Trash holds `info`.
QHash<QString, QString> records(const QString& info, const QString& topdir = {})
{
    QHash<QString, QString> byName;
    for (const QString& name : entries(info)) {
        QFile file(info + u'/' + name);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : file.readAll().split('\n'))
            if (line.startsWith("Path="))
                byName.insert(name.chopped(int(qstrlen(".trashinfo"))),
                              (line[5] == '/' ? QString() : topdir + u'/') + QUrl::fromPercentEncoding(line.mid(5)));
    }
    return byName;
}

}  // namespace

// A recycle held up by its disk (writes suspended while the batch is under way) is waited for: its own report
// is the outcome, so the files that lie in the volume's Trash are cleaned, the one replaced since the listing
// is the one failure, and trash-list shows exactly the moved ones.
TEST(CleanRealFaults, slowRecycleIsWaitedForAndAgreesWithTheTrash)
{
    QString why;
    LoopDisk::Options options;
    options.sizeBytes = 16LL << 20;
    auto disk = LoopDisk::create(options, &why);
    if (!disk)
        GTEST_SKIP() << why.toStdString();
    TempHome home;
    QList<File> files;
    for (int i = 0; i < 4; ++i)
        files << listed(write(disk->mountPoint() + QStringLiteral("/data/f%1").arg(i)));
    const QString replaced = files[2].path;
    const QString newer = write(disk->mountPoint() + QStringLiteral("/data/newer"), "newer");
    ASSERT_EQ(::rename(QFile::encodeName(newer).constData(), QFile::encodeName(replaced).constData()), 0);
    std::promise<void> reached;
    std::once_flag once;
    auto deps = realDependencies(home.home());
    deps.beforeEachRecycle = [&](const QString&) { std::call_once(once, [&] { reached.set_value(); }); };
    auto executor = std::make_shared<CleanExecutor>(deps);
    if (!disk->freeze(&why))
        GTEST_SKIP() << why.toStdString();
    auto cleaned = std::async(
        std::launch::async, [&] { return executor->clean(files, Trash::userTrashFolder(home.home()), &refuseDelete); });
    reached.get_future().wait();
    ASSERT_TRUE(disk->thaw());
    const CleanResult result = cleaned.get();
    EXPECT_EQ(result.failures, (QMap<QString, QString>{{replaced, "clean.error.fileChanged"}}));
    EXPECT_EQ(result.cleanedCount, 3);
    QStringList moved = {files[0].path, files[1].path, files[3].path};
    EXPECT_EQ(trashListedOriginals(disk->mountPoint()), moved);
    for (const QString& path : moved)
        EXPECT_FALSE(exists(path)) << path.toStdString();
    EXPECT_TRUE(exists(replaced));
}

// A cancel while the recycler moves a file ends the batch after that file: the files before it and it are
// in the Trash, the rest stay where they were and are neither cleaned nor failed.
TEST(CleanRealFaults, cancelStopsTheRecycleAfterTheCurrentFile)
{
    TempHome home;
    QList<File> files;
    // One name start: one lane, in order.
    for (int i = 0; i < 4; ++i)
        files << listed(home.writeFile(QStringLiteral("cache/f.%1").arg(i), "x"));
    auto flag = std::make_shared<CancellationFlag>();
    auto deps = realDependencies(home.home());
    deps.beforeEachRecycle = [&](const QString& path) {
        if (path == files[1].path)
            flag->cancel();
    };
    CleanExecutor executor(deps);
    const CleanResult result = executor.clean(files, Trash::userTrashFolder(home.home()), &refuseDelete, flag);
    EXPECT_EQ(result.cleanedCount, 2);
    EXPECT_TRUE(result.failures.isEmpty());
    EXPECT_EQ(result.notReached, QStringList({files[2].path, files[3].path}));
    EXPECT_EQ(trashListedOriginals(home.home()), QStringList({files[0].path, files[1].path}));
    EXPECT_TRUE(exists(files[2].path));
    EXPECT_TRUE(exists(files[3].path));
}

// A home on a small full disk: no record can be written, so nothing is moved; each file fails on its own.
TEST(CleanRealFaults, fullSmallHomeMovesNothing)
{
    struct Case {
        const char* name;
        bool trashMadeBefore;
    };
    for (const Case c : {Case{"trash folders there", true}, Case{"no trash folders yet", false}}) {
        SCOPED_TRACE(c.name);
        QString why;
        LoopDisk::Options options;
        options.sizeBytes = 8LL << 20;
        auto disk = LoopDisk::create(options, &why);
        if (!disk)
            GTEST_SKIP() << why.toStdString();
        const QString home = disk->mountPoint() + "/home";
        QList<File> files;
        for (int i = 0; i < 4; ++i)
            files << listed(write(home + QStringLiteral("/docs/f%1").arg(i)));
        if (c.trashMadeBefore) {
            ASSERT_TRUE(Trash::ensureUserTrash(home));
        }
        disk->fillUp();
        CleanExecutor executor(realDependencies(home));
        const CleanResult result = executor.clean(files, Trash::userTrashFolder(home), &refuseDelete);
        EXPECT_EQ(result.cleanedCount, 0);
        EXPECT_EQ(result.failures.size(), files.size());
        for (const File& file : files) {
            EXPECT_TRUE(exists(file.path)) << file.path.toStdString();
            EXPECT_FALSE(result.failures.value(file.path).isEmpty());
        }
        EXPECT_TRUE(entries(Trash::userTrashFolder(home)).isEmpty());
        EXPECT_TRUE(entries(Trash::userTrashInfoFolder(home)).isEmpty());
    }
}

// Cleans the paths given after its home, the step's name and a count, and is killed at that step's n-th
// time.
TEST_CHILD(cleanUntilKilled)
{
    auto deps = realDependencies(args.at(0));
    const QByteArray step = args.at(1).toLatin1();
    const int killAt = args.at(2).toInt();
    std::atomic<int> reached = 0;
    deps.atStep = [&](const char* at, const QString&) {
        if (step == at && ++reached == killAt)
            ::raise(SIGKILL);
    };
    QList<File> files;
    for (const QString& path : args.mid(3))
        files << listed(path);
    CleanExecutor executor(deps);
    (void)executor.clean(files, Trash::userTrashFolder(args.at(0)), &refuseDelete);
    return "not killed";
}

// A clean killed at each of its steps. Right after the kill every file is at its path or in files/ with a
// record naming it, never both, and nothing lies in files/ without its record; in one lane the kill is seen
// to land where it was asked (the n-th record without its item at "record"). The next clean, which moves
// what is left but the first, leaves files/ and info/ matching one to one and trash-list listing each moved
// file once.
TEST(CleanRealFaults, killedAtEachStepLosesNothingAndTheNextCleanTidies)
{
    struct Case {
        const char* step;
        int n;
        bool oneLane;  // every file of one name, so they move one after another in order
    } cases[] = {
        {"look", 1, true},     {"look", 7, true},    {"record", 1, true}, {"record", 7, true},
        {"record", 12, true},  {"moved", 1, true},   {"moved", 7, true},  {"moved", 12, true},
        {"answered", 1, true}, {"record", 5, false}, {"moved", 5, false},
    };
    const int count = 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.n) + (c.oneLane ? ", one lane" : ", lanes"));
        TempHome home;
        ASSERT_TRUE(Trash::ensureUserTrash(home.home()));
        QStringList originals;
        for (int i = 0; i < count; ++i)
            originals << write(
                home.path(c.oneLane ? QStringLiteral("data/d%1/f.log").arg(i) : QStringLiteral("data/f%1.log").arg(i)));
        const QString files = Trash::userTrashFolder(home.home());
        const QString info = Trash::userTrashInfoFolder(home.home());

        auto child = test::TestChild::start("cleanUntilKilled",
                                            QStringList{home.home(), c.step, QString::number(c.n)} + originals);
        ASSERT_TRUE(child);
        const auto ended = child->finish();
        ASSERT_EQ(ended.signal, SIGKILL) << ended.output;

        const auto recorded = records(info);
        QSet<QString> inTrash;
        for (const QString& name : entries(files)) {
            EXPECT_TRUE(recorded.contains(name)) << "no record for " << name.toStdString();
            inTrash.insert(recorded.value(name));
        }
        QStringList orphans;
        for (auto it = recorded.begin(); it != recorded.end(); ++it)
            if (!exists(files + u'/' + it.key()))
                orphans << it.value();
        QStringList left;
        for (const QString& original : originals) {
            EXPECT_NE(exists(original), inTrash.contains(original)) << original.toStdString();
            if (exists(original))
                left << original;
        }
        if (c.oneLane) {
            const QString step = QLatin1String(c.step);
            const int moved = step == "answered" ? count : step == "moved" ? c.n : c.n - 1;
            EXPECT_EQ(lines(left), lines(originals.mid(moved)));
            EXPECT_EQ(lines(orphans), step == "record" ? lines({originals[c.n - 1]}) : std::string());
        }

        // The first file left (at "record", the one whose record was left) stays out of the next clean: its
        // record must go without its own move to take it.
        const QString kept = left.isEmpty() ? QString() : left.takeFirst();
        QList<File> rest;
        for (const QString& path : left)
            rest << listed(path);
        CleanExecutor next(realDependencies(home.home()));
        const CleanResult again = next.clean(rest, files, &refuseDelete);
        EXPECT_EQ(again.cleanedCount, rest.size());
        EXPECT_TRUE(again.failures.isEmpty());
        const auto after = records(info);
        QStringList names = after.keys(), inFiles = entries(files);
        names.sort();
        inFiles.sort();
        EXPECT_EQ(lines(names), lines(inFiles));
        QStringList trashed = after.values();
        trashed.sort();
        QStringList expected = originals;
        expected.removeOne(kept);
        expected.sort();
        EXPECT_EQ(lines(trashed), lines(expected));
        EXPECT_EQ(lines(trashListedOriginals(home.home())), lines(expected));
        EXPECT_TRUE(kept.isEmpty() || exists(kept));
    }
}

// The user's Trash reached through a link that leads out of the home: no item moves, each fails with one short
// text, and what is wrong with the Trash is said once, naming it; nothing is made where the link leads.
TEST(CleanRealFaults, aTrashBehindALinkOutOfTheHomeIsNamedOnce)
{
    TempHome home;
    QTemporaryDir outside;
    ASSERT_EQ(::symlink(QFile::encodeName(outside.path()).constData(),
                        QFile::encodeName(home.path(QStringLiteral(".local"))).constData()),
              0);
    QList<File> items;
    for (const char* name : {"a.log", "b.log", "c.log"})
        items << listed(home.writeFile(QStringLiteral("logs/") + QLatin1String(name), "x"));
    CleanExecutor::Dependencies deps;
    deps.home = home.home();
    deps.localize = [](const QString& key) { return key == "clean.trash.outsideHome" ? "outside: %@" : key; };
    CleanExecutor executor(deps);
    const CleanResult result = executor.clean(items, Trash::userTrashFolder(home.home()),
                                              [](const File&) { return std::expected<qint64, RecycleError>(0); });
    EXPECT_EQ(result.cleanedCount, 0);
    ASSERT_EQ(result.failures.size(), 3);
    for (const QString& text : result.failures)
        EXPECT_EQ(text, "clean.error.trashUnusable");
    EXPECT_EQ(result.trashProblems, QStringList{"outside: " + Trash::userTrashBase(home.home())});
    for (const File& item : items)
        EXPECT_TRUE(exists(item.path));
    EXPECT_TRUE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

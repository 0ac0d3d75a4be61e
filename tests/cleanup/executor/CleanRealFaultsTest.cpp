#include "cleanup/executor/CleanExecutor.h"
#include "platform/fs/Trash.h"
#include "core/CancellationFlag.h"
#include "support/LoopDisk.h"
#include "support/TempHome.h"
#include "support/TrashCli.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <chrono>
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

// SIGKILL at random moments of a large clean: afterwards every file is at its path or in files/ with a
// record naming it, and nothing lies in files/ without a record.
TEST(CleanRealFaults, killedAtRandomMomentsLosesNothing)
{
    const QString program = QStringLiteral(TARNWICK_CLEAN_ITEST_PROGRAM);
    const int rounds = 8;
    const int count = 1500;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        TempHome home;
        QStringList args = {QStringLiteral("/nonexistent.sock"), QStringLiteral("--user")};
        QStringList originals;
        for (int i = 0; i < count; ++i) {
            // Names repeat, so later files take numbered names.
            originals << write(home.path(QStringLiteral("data/d%1/f%2.log").arg(i % 500).arg(i / 500)));
        }
        args += originals;
        QProcess process;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.home());
        process.setProcessEnvironment(env);
        process.start(program, args);
        ASSERT_TRUE(process.waitForStarted());
        ::usleep(useconds_t(QRandomGenerator::global()->bounded(20000, 400000)));
        process.kill();
        process.waitForFinished();

        const QString files = Trash::userTrashFolder(home.home());
        const auto recorded = records(Trash::userTrashInfoFolder(home.home()));
        QSet<QString> inTrash;
        for (const QString& name : entries(files)) {
            EXPECT_TRUE(recorded.contains(name)) << "no record for " << name.toStdString();
            inTrash.insert(recorded.value(name));
        }
        for (const QString& original : originals)
            EXPECT_TRUE(exists(original) != inTrash.contains(original)) << original.toStdString();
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

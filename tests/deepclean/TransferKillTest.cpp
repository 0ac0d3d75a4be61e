#include "QtPrinters.h"
#include "core/CancellationFlag.h"
#include "deepclean/TransferService.h"
#include "platform/fs/Recycler.h"
#include "platform/fs/TrashPlacement.h"
#include "support/LoopDisk.h"
#include "support/TempHome.h"
#include "support/TestChild.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::TransferService;
using Item = LargeFileScanner::Item;
using Clock = std::chrono::steady_clock;

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

Options optionsWith(Recycler& recycler)
{
    Options options;
    options.recycler = &recycler;
    options.clock = [] { return QDateTime(QDate(2024, 5, 1), QTime(9, 0)); };
    return options;
}

// The transfer of the files (after the step to stop before, 0 for none, below 0 the Trash record after which
// to stop; the home and the destination) in a process of its own.
TEST_CHILD(transferVictim)
{
    const int killAt = args.at(0).toInt();
    const QString home = args.at(1), destination = args.at(2);
    QList<Item> files;
    for (const QString& path : args.mid(3)) {
        const qint64 size = QFileInfo(path).size();
        files.push_back(Item{path, size, size, {}});
    }
    TrashRecycler recycler(home);
    Options options = optionsWith(recycler);
    int steps = 0;
    options.beforeStep = [&](const char*) {
        if (++steps == killAt)
            ::raise(SIGKILL);
    };
    // Below 0: stopped between the Trash record of the (-killAt)-th file to go and its move.
    static int recordsLeft = 0;
    recordsLeft = -killAt;
    if (killAt < 0)
        Trash::setAfterRecordHook([] {
            if (--recordsLeft == 0)
                ::raise(SIGKILL);
        });
    CancellationFlag flag;
    transfer(
        files, destination, home, flag, [](const QString&, double) {}, options);
    return {};
}

// A transfer killed at every step it takes and at random moments, on a loop-mounted ext4 image: no file
// under a final name ever differs from its source, a source goes to the Trash only once its copy is whole
// under its final name, and a run afterwards moves the rest without leaving anything of the killed one.
class TransferKillTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString whyNot;
        test::LoopDisk::Options diskOptions;
        diskOptions.sizeBytes = 160LL * 1024 * 1024;
        disk = test::LoopDisk::create(diskOptions, &whyNot);
        if (!disk)
            GTEST_SKIP() << whyNot.toStdString();
    }

    struct Case {
        std::unique_ptr<test::TempHome> home;
        QString destination;
        QList<Item> files;
        std::map<QString, QByteArray> contents;  // by path relative to the home
    };

    Case arrange()
    {
        Case c;
        c.home = std::make_unique<test::TempHome>();
        c.destination = disk->mountPoint() + QStringLiteral("/dest-%1").arg(++cases);
        QDir().mkpath(c.destination);
        for (const auto& [relative, content] : contents()) {
            const QString path = c.home->writeFile(relative, content);
            c.files.push_back(Item{path, content.size(), content.size(), {}});
            c.contents[relative] = content;
        }
        return c;
    }

    // A large file (its copy takes several writes), smaller ones, two of the same name in two folders; the
    // same content for every case.
    static const std::vector<std::pair<QString, QByteArray>>& contents()
    {
        static const auto made = [] {
            std::vector<std::pair<QString, QByteArray>> files;
            std::mt19937 words(7);
            const std::pair<const char*, qsizetype> shapes[] = {{"Movies/Trip/a.mov", 5 << 20},
                                                                {"Movies/b.mov", 1 << 20},
                                                                {"Documents/notes", 70000},
                                                                {"Documents/Trip/a.mov", 4000}};
            for (const auto& [relative, size] : shapes) {
                QByteArray content(size, '\0');
                for (qsizetype i = 0; i + 4 <= size; i += 4) {
                    const std::uint32_t w = words();
                    std::memcpy(content.data() + i, &w, 4);
                }
                files.emplace_back(QString::fromLatin1(relative), content);
            }
            return files;
        }();
        return made;
    }

    Options optionsFor(Recycler& recycler) const { return optionsWith(recycler); }

    QString backupFolder(const Case& c) const { return c.destination + u'/' + backupFolderName; }

    // The transfer in a child process: stopped before its n-th step (0: never), or after `delay` from when it
    // starts.
    void runKilled(const Case& c, int killAt, std::optional<std::chrono::microseconds> delay = {})
    {
        QStringList args{QString::number(killAt), c.home->home(), c.destination};
        for (const Item& file : c.files)
            args << file.path;
        const auto child = test::TestChild::start("transferVictim", args);
        ASSERT_TRUE(child);
        EXPECT_TRUE(child->waitUntilRunning());
        if (delay) {
            std::this_thread::sleep_for(*delay);
            child->kill();
        }
        const auto ended = child->finish();
        EXPECT_TRUE(ended.exitStatus == 0 || ended.signal == SIGKILL)
            << "status " << ended.exitStatus << ", signal " << ended.signal;
    }

    // Every file under a final name, in the folder of any day, is the whole content of the source it was copied
    // from ("a 2.mov" of "a.mov"); hidden partial copies are counted.
    int expectFinalNamesWhole(const Case& c, std::map<QString, int>* copiesOf = nullptr)
    {
        static const QRegularExpression numbered(QStringLiteral("^(.*) [0-9]+(\\.[^./]*)?$"));
        int parts = 0;
        QDirIterator it(backupFolder(c), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (it.fileName().startsWith(QStringLiteral(".tarnwick-part-"))) {
                ++parts;
                continue;
            }
            // The record of what runs placed, beside the day folders: a kill never leaves it torn.
            if (QFileInfo(path).dir() == QDir(backupFolder(c))) {
                EXPECT_FALSE(it.fileName().contains(QStringLiteral(".corrupt-"))) << "a record set aside";
                continue;
            }
            QString relative = QDir(backupFolder(c)).relativeFilePath(path).section(u'/', 1);
            if (!c.contents.count(relative)) {
                const auto match = numbered.match(relative);
                if (match.hasMatch())
                    relative = match.captured(1) + match.captured(2);
            }
            EXPECT_TRUE(c.contents.count(relative)) << "a final name of no source: " << relative.toStdString();
            if (!c.contents.count(relative))
                continue;
            EXPECT_TRUE(readAll(path) == c.contents.at(relative)) << "differs from its source: " << path.toStdString();
            if (copiesOf)
                ++(*copiesOf)[relative];
        }
        return parts;
    }

    // A source is in place and whole, or it went to the Trash after its copy was whole.
    QList<Item> expectSourcesSafe(const Case& c, const std::map<QString, int>& copiesOf)
    {
        QList<Item> left;
        for (const Item& file : c.files) {
            const QString relative = QDir(c.home->home()).relativeFilePath(file.path);
            if (QFile::exists(file.path)) {
                EXPECT_TRUE(readAll(file.path) == c.contents.at(relative)) << relative.toStdString();
                left.push_back(file);
                continue;
            }
            EXPECT_GE(copiesOf.count(relative) ? copiesOf.at(relative) : 0, 1)
                << "gone without a whole copy: " << relative.toStdString();
            EXPECT_TRUE(inTrash(c, c.contents.at(relative))) << relative.toStdString();
        }
        return left;
    }

    bool inTrash(const Case& c, const QByteArray& content) const
    {
        const QDir trash(c.home->home() + QStringLiteral("/.local/share/Trash/files"));
        for (const QString& name : trash.entryList(QDir::Files | QDir::Hidden))
            if (readAll(trash.filePath(name)) == content)
                return true;
        return false;
    }

    // What a killed run leaves, then a run of what is left: it moves everything, and nothing of the killed
    // run stays behind.
    void settleAndRerun(const Case& c, const QDate& day = QDate(2024, 5, 1))
    {
        std::map<QString, int> copies;
        expectFinalNamesWhole(c, &copies);
        const QList<Item> left = expectSourcesSafe(c, copies);

        TrashRecycler recycler(c.home->home());
        CancellationFlag flag;
        Options options = optionsFor(recycler);
        options.clock = [day] { return QDateTime(day, QTime(0, 0, 5)); };
        const Outcome outcome = transfer(
            left, c.destination, c.home->home(), flag, [](const QString&, double) {}, options);
        EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.begin()->second.toStdString();
        EXPECT_EQ(int(outcome.moved.size()), left.size());
        std::map<QString, int> after;
        EXPECT_EQ(expectFinalNamesWhole(c, &after), 0) << "a partial copy of the killed run is left";
        // One copy of each, the killed run's finished ones taken as they are; the Trash holds no record
        // without its file and no file without its record.
        for (const auto& [relative, content] : c.contents) {
            EXPECT_EQ(after[relative], 1) << relative.toStdString();
            EXPECT_FALSE(QFile::exists(c.home->path(relative)));
        }
        const QString trash = c.home->home() + QStringLiteral("/.local/share/Trash");
        QStringList recorded = QDir(trash + QStringLiteral("/info")).entryList(QDir::Files | QDir::Hidden);
        for (QString& name : recorded)
            name.chop(int(qstrlen(".trashinfo")));
        recorded.sort();
        EXPECT_EQ(recorded, QDir(trash + QStringLiteral("/files")).entryList(QDir::Files | QDir::Hidden, QDir::Name));
        // Room for the next case on the image.
        QDir(c.destination).removeRecursively();
    }

    std::unique_ptr<test::LoopDisk> disk;
    int cases = 0;
};

TEST_F(TransferKillTest, KilledAtEveryStepAndAtRandomMoments)
{
    // How many steps one whole run takes, and how long.
    int steps = 0;
    std::chrono::microseconds whole{};
    {
        Case c = arrange();
        TrashRecycler recycler(c.home->home());
        Options options = optionsFor(recycler);
        options.beforeStep = [&](const char*) { ++steps; };
        CancellationFlag flag;
        const auto start = Clock::now();
        const Outcome outcome = transfer(
            c.files, c.destination, c.home->home(), flag, [](const QString&, double) {}, options);
        whole = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        ASSERT_EQ(outcome.moved.size(), size_t(c.files.size()));
    }
    ASSERT_GT(steps, 20);
    for (int n = 1; n <= steps; ++n) {
        SCOPED_TRACE("killed before step " + std::to_string(n) + " of " + std::to_string(steps));
        const Case c = arrange();
        runKilled(c, n);
        settleAndRerun(c);
    }
    // Between the Trash record a run wrote for a source and the source's move: the retry leaves no record
    // without its file (trash-list would show what cannot be restored).
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE("killed after Trash record " + std::to_string(n));
        const Case c = arrange();
        runKilled(c, -n);
        const QString info = c.home->home() + QStringLiteral("/.local/share/Trash/info");
        EXPECT_EQ(QDir(info).entryList(QDir::Files).size(), n) << "the run did not stop after its record";
        settleAndRerun(c);
    }
    std::mt19937 random(38);
    std::uniform_int_distribution<long> moment(0, long(whole.count()));
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("killed at a random moment, round " + std::to_string(round));
        const Case c = arrange();
        runKilled(c, 0, std::chrono::microseconds(moment(random)));
        settleAndRerun(c);
    }
}

// Retried after midnight, a run killed once copies had their final names finds them in the day folder of the
// run that made them: each file has one copy, and its source goes to the Trash once.
TEST_F(TransferKillTest, RetriedTheNextDayAfterAKillBehindTheFinalName)
{
    std::vector<std::string> steps;
    {
        Case c = arrange();
        TrashRecycler recycler(c.home->home());
        Options options = optionsFor(recycler);
        options.beforeStep = [&](const char* call) { steps.emplace_back(call); };
        CancellationFlag flag;
        transfer(
            c.files, c.destination, c.home->home(), flag, [](const QString&, double) {}, options);
    }
    int rounds = 0;
    for (size_t n = 1; n < steps.size(); ++n) {
        // Once a copy has its final name: the sync of its folder, its note in the destination's record and the
        // move of its source.
        if (steps[n - 1] != "rename" && steps[n - 1] != "sync" && steps[n - 1] != "record")
            continue;
        if (steps[n] != "sync" && steps[n] != "record" && steps[n] != "trash")
            continue;
        SCOPED_TRACE("killed before step " + std::to_string(n + 1) + " (" + steps[n] + ")");
        const Case c = arrange();
        runKilled(c, int(n + 1));
        settleAndRerun(c, QDate(2024, 5, 2));
        ++rounds;
    }
    EXPECT_GE(rounds, 4);
}

// A source written to while it is copied keeps its place, and its copy never takes a final name.
TEST_F(TransferKillTest, ASourceChangedDuringItsTransferIsNotTrashed)
{
    Case c = arrange();
    TrashRecycler recycler(c.home->home());
    Options options = optionsFor(recycler);
    const QString changed = c.files[0].path;
    options.afterCopy = [&](const QString& source, int) {
        if (source != changed)
            return;
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.seek(100);
        file.write("changed while copied");
    };
    // Replaced by a new file of the same name and size: another file, though its name and size agree.
    const QString replaced = c.files[1].path;
    options.afterVerify = [&](const QString& source) {
        if (source != replaced)
            return;
        const QByteArray same = readAll(source);
        ASSERT_TRUE(QFile::remove(source));
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(same);
    };
    CancellationFlag flag;
    const Outcome outcome = transfer(
        c.files, c.destination, c.home->home(), flag, [](const QString&, double) {}, options);
    EXPECT_EQ(outcome.failures.size(), 2u);
    EXPECT_TRUE(outcome.failures.count(changed));
    EXPECT_TRUE(outcome.failures.count(replaced));
    EXPECT_TRUE(QFile::exists(changed));
    EXPECT_TRUE(QFile::exists(replaced));
    EXPECT_FALSE(QFile::exists(backupFolder(c) + QStringLiteral("/2024-05-01/Movies/Trip/a.mov")));
    EXPECT_FALSE(QFile::exists(backupFolder(c) + QStringLiteral("/2024-05-01/Movies/b.mov")));
    EXPECT_EQ(outcome.moved.size(), 2u);
}

}  // namespace

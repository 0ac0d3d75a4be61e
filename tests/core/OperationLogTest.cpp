#include "core/OperationLog.h"
#include "support/PeakMemory.h"
#include "support/RunAsUnprivileged.h"

#include <QCoreApplication>
#include <QDir>
#include <QHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnwick;

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QList<QByteArray> lines(const QString& path)
{
    QByteArray content = readAll(path);
    if (content.endsWith('\n'))
        content.chop(1);
    return content.isEmpty() ? QList<QByteArray>() : content.split('\n');
}

unsigned modeOf(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

QString messageOf(const QByteArray& line)
{
    return QJsonDocument::fromJson(line).object().value(QStringLiteral("message")).toString();
}

// `count` encoded lines, oldest first, stamped by `stamp`.
QByteArray encodedLines(int count, const OperationLog::Clock& stamp, const std::function<QString(int)>& message)
{
    QByteArray content;
    for (int i = 1; i <= count; ++i)
        content += OperationLogEntry{QUuid::createUuid(), stamp(), "scan", message(i)}.encoded() + '\n';
    return content;
}

// A clock that advances 1.25 s per entry from a fixed start.
struct SteppingClock {
    std::shared_ptr<QDateTime> next = std::make_shared<QDateTime>(QDate(2024, 3, 5), QTime(7, 8, 9), Qt::UTC);
    OperationLog::Clock clock() const
    {
        return [next = next] {
            const QDateTime now = *next;
            *next = next->addMSecs(1250);
            return now;
        };
    }
};

class OperationLogTest : public ::testing::Test {
protected:
    QTemporaryDir temp;
    QString folder = temp.path() + QStringLiteral("/Tarnwick");
    QString file = folder + QStringLiteral("/operation-log.jsonl");
    SteppingClock clock;
};

}  // namespace

TEST_F(OperationLogTest, FirstAppendCreatesPrivateFileWithOneEncodedLine)
{
    OperationLog log(folder, clock.clock());
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(log.fileURL(), file);
    EXPECT_FALSE(QFile::exists(file));

    log.append(QStringLiteral("scan"), QStringLiteral("scan.completed items=3"));

    const QByteArray content = readAll(file);
    EXPECT_TRUE(content.endsWith('\n'));
    EXPECT_EQ(content.count('\n'), 1);
    EXPECT_EQ(modeOf(file), 0600u);

    const QJsonObject object = QJsonDocument::fromJson(content).object();
    EXPECT_EQ(object.keys(), (QStringList{"category", "id", "message", "time"}));
    const QString id = object.value(QStringLiteral("id")).toString();
    EXPECT_EQ(id.size(), 36);
    EXPECT_EQ(id, id.toUpper());
    EXPECT_EQ(QUuid::fromString(id), log.entries().front().id);
    // 2024-03-05T07:08:09Z in seconds since 2001-01-01T00:00:00Z.
    EXPECT_DOUBLE_EQ(object.value(QStringLiteral("time")).toDouble(), 731315289.0);
    EXPECT_EQ(object.value(QStringLiteral("category")).toString(), QStringLiteral("scan"));

    ASSERT_EQ(log.entries().size(), 1);
    OperationLog reloaded(folder, clock.clock());
    EXPECT_EQ(reloaded.entries(), log.entries());
}

TEST_F(OperationLogTest, ExistingFileAndFolderGetPrivateModes)
{
    ASSERT_TRUE(QDir().mkpath(folder));
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    ::chmod(QFile::encodeName(file).constData(), 0644);

    OperationLog log(folder, clock.clock());
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
}

TEST_F(OperationLogTest, TrimsMemoryAndFileToTheNewest2000)
{
    OperationLog log(folder, clock.clock());
    for (int i = 1; i <= 2001; ++i)
        log.append(QStringLiteral("clean"), QStringLiteral("m%1").arg(i));

    ASSERT_EQ(log.entries().size(), 2000);
    EXPECT_EQ(log.entries().front().message, QStringLiteral("m2001"));
    EXPECT_EQ(log.entries().back().message, QStringLiteral("m2"));
    EXPECT_TRUE(readAll(file).endsWith('\n'));
    auto fileLines = lines(file);
    ASSERT_EQ(fileLines.size(), 2000);
    EXPECT_EQ(messageOf(fileLines.front()), QStringLiteral("m2"));
    EXPECT_EQ(messageOf(fileLines.back()), QStringLiteral("m2001"));
    EXPECT_EQ(modeOf(file), 0600u);

    log.append(QStringLiteral("clean"), QStringLiteral("m2002"));
    fileLines = lines(file);
    ASSERT_EQ(fileLines.size(), 2000);
    EXPECT_EQ(messageOf(fileLines.front()), QStringLiteral("m3"));
    EXPECT_EQ(messageOf(fileLines.back()), QStringLiteral("m2002"));

    OperationLog reloaded(folder, clock.clock());
    EXPECT_EQ(reloaded.entries(), log.entries());
}

TEST_F(OperationLogTest, LogWithoutAFileAlsoKeepsTheNewest2000)
{
    OperationLog log(QString(), clock.clock());
    EXPECT_TRUE(log.fileURL().isEmpty());
    for (int i = 1; i <= 2002; ++i)
        log.append(QStringLiteral("scan"), QStringLiteral("m%1").arg(i));
    ASSERT_EQ(log.entries().size(), 2000);
    EXPECT_EQ(log.entries().front().message, QStringLiteral("m2002"));
    EXPECT_EQ(log.entries().back().message, QStringLiteral("m3"));
}

TEST_F(OperationLogTest, LoadSkipsBadLinesButKeepsTheRest)
{
    ASSERT_TRUE(QDir().mkpath(folder));
    {
        OperationLog writer(folder, clock.clock());
        writer.append(QStringLiteral("update"), QStringLiteral("first"));
        writer.append(QStringLiteral("update"), QStringLiteral("second"));
    }
    const QList<QByteArray> good = lines(file);
    ASSERT_EQ(good.size(), 2);
    QByteArray badUtf8 = good[0];
    badUtf8.replace("first", "fi\xff\xfest");
    QByteArray noId = good[0];
    noId.replace("\"id\"", "\"identifier\"");
    QByteArray timeAsText = good[0];
    timeAsText.replace("\"time\":", "\"time\":\"1\",\"x\":");
    const QByteArray content =
        good[0] + "\n\n{\"broken\": \n" + badUtf8 + "\n" + noId + "\n" + timeAsText + "\n" + good[1] + "\n";
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
    f.close();

    OperationLog log(folder, clock.clock());
    ASSERT_EQ(log.entries().size(), 2);
    EXPECT_EQ(log.entries()[0].message, QStringLiteral("second"));
    EXPECT_EQ(log.entries()[1].message, QStringLiteral("first"));
}

TEST_F(OperationLogTest, AppendAfterALineCutShortKeepsTheNewLine)
{
    ASSERT_TRUE(QDir().mkpath(folder));
    {
        OperationLog writer(folder, clock.clock());
        writer.append(QStringLiteral("scan"), QStringLiteral("kept"));
    }
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("{\"category\":\"scan\",\"id\":");  // an append interrupted part-way
    f.close();
    {
        OperationLog writer(folder, clock.clock());
        writer.append(QStringLiteral("scan"), QStringLiteral("after"));
    }
    OperationLog reader(folder, clock.clock());
    ASSERT_EQ(reader.entries().size(), 2);
    EXPECT_EQ(reader.entries()[0].message, QStringLiteral("after"));
    EXPECT_EQ(reader.entries()[1].message, QStringLiteral("kept"));
}

TEST_F(OperationLogTest, LoadKeepsMoreThan2000UntilTheNextAppend)
{
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(encodedLines(2003, clock.clock(), [](int i) { return QStringLiteral("old%1").arg(i); }));
    f.close();

    OperationLog log(folder, clock.clock());
    EXPECT_EQ(log.entries().size(), 2003);
    log.append(QStringLiteral("scan"), QStringLiteral("new"));
    ASSERT_EQ(log.entries().size(), 2000);
    const auto fileLines = lines(file);
    ASSERT_EQ(fileLines.size(), 2000);
    EXPECT_EQ(messageOf(fileLines.front()), QStringLiteral("old5"));
    EXPECT_EQ(messageOf(fileLines.back()), QStringLiteral("new"));
}

TEST_F(OperationLogTest, ExportTextNewestFirstWithoutFinalNewline)
{
    const QByteArray savedTz = qgetenv("TZ");
    const bool hadTz = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", "UTC");
    ::tzset();

    OperationLog log(folder, clock.clock());
    EXPECT_EQ(log.exportText(), QString());
    log.append(QStringLiteral("scan"), QStringLiteral("first\nsecond line"));
    EXPECT_EQ(log.exportText(), QStringLiteral("2024-03-05 07:08:09  [scan] first\nsecond line"));
    log.append(QStringLiteral("clean"), QStringLiteral("clean.completed bytes=10"));
    EXPECT_EQ(log.exportText(), QStringLiteral("2024-03-05 07:08:10  [clean] clean.completed bytes=10\n"
                                               "2024-03-05 07:08:09  [scan] first\nsecond line"));
    // The newline is escaped in the file, so each entry stays one line there.
    EXPECT_EQ(lines(file).size(), 2);
    OperationLog reloaded(folder, clock.clock());
    EXPECT_EQ(reloaded.entries().back().message, QStringLiteral("first\nsecond line"));

    if (hadTz)
        qputenv("TZ", savedTz);
    else
        qunsetenv("TZ");
    ::tzset();
}

TEST_F(OperationLogTest, PostedLinesArriveOnTheLogsThreadInTheOrderEachThreadSentThem)
{
    OperationLog log(folder, clock.clock());
    std::vector<std::thread> senders;
    for (const char* who : {"a", "b"})
        senders.emplace_back([&log, who] {
            for (int i = 0; i < 50; ++i)
                log.post(QString::fromLatin1(who), QString::number(i));
        });
    for (std::thread& sender : senders)
        sender.join();
    log.post(QStringLiteral("main"), QStringLiteral("last"));
    EXPECT_TRUE(log.entries().isEmpty()) << "nothing is appended on the sending thread";

    QCoreApplication::processEvents();
    ASSERT_EQ(log.entries().size(), 101);
    EXPECT_EQ(log.entries().front().message, QStringLiteral("last"));
    QHash<QString, int> next;
    for (auto entry = log.entries().crbegin(); entry != log.entries().crend(); ++entry) {
        if (entry->category == u"main")
            continue;
        EXPECT_EQ(entry->message, QString::number(next[entry->category]++)) << qPrintable(entry->category);
    }
    EXPECT_EQ(lines(file).size(), 101);
}

TEST_F(OperationLogTest, ClearRemovesFileAndNextAppendStartsAgain)
{
    OperationLog log(folder, clock.clock());
    log.append(QStringLiteral("system"), QStringLiteral("a"));
    log.append(QStringLiteral("system"), QStringLiteral("b"));
    EXPECT_TRUE(log.clear());
    EXPECT_TRUE(log.entries().isEmpty());
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_TRUE(log.clear());

    log.append(QStringLiteral("system"), QStringLiteral("c"));
    const auto fileLines = lines(file);
    ASSERT_EQ(fileLines.size(), 1);
    EXPECT_EQ(messageOf(fileLines.front()), QStringLiteral("c"));
}

TEST_CHILD(clearLog)
{
    OperationLog log(args.at(0), {});
    const bool cleared = log.clear();
    return "cleared=" + std::to_string(cleared) + " entries=" + std::to_string(log.entries().size());
}

TEST_F(OperationLogTest, ClearEmptiesAFileItCannotRemoveAndReportsWhenItCannotEither)
{
    if (!test::isRoot())
        GTEST_SKIP() << "needs root to hand the fixture to another user";
    // A folder the unprivileged user may not change, holding one log file it owns and one it does not.
    struct Case {
        const char* what;
        uid_t fileOwner;
        const char* expected;
    };
    const Case cases[] = {
        {"own file", test::kNobodyId, "cleared=1 entries=0 size=0"},
        {"someone else's file", 0, "cleared=0 entries=0 size=5"},
    };
    for (const Case& c : cases) {
        QTemporaryDir root;
        const QString logFolder = root.path() + QStringLiteral("/Tarnwick");
        const QString logFile = logFolder + QStringLiteral("/operation-log.jsonl");
        ASSERT_TRUE(QDir().mkpath(logFolder));
        ::chmod(QFile::encodeName(root.path()).constData(), 0755);
        ::chmod(QFile::encodeName(logFolder).constData(), 0755);
        QFile f(logFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("\n\n\n\n\n");
        f.close();
        ASSERT_EQ(::chown(QFile::encodeName(logFile).constData(), c.fileOwner, c.fileOwner), 0);
        ::chmod(QFile::encodeName(logFile).constData(), 0600);

        const auto result = test::runAsUnprivileged("clearLog", {logFolder});
        ASSERT_TRUE(result.ran) << c.what;
        EXPECT_EQ(result.output + " size=" + std::to_string(QFileInfo(logFile).size()), c.expected) << c.what;
    }
}

namespace {

// The entries beside the log file that a bad file was set aside as.
QStringList setAsideBeside(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral("operation-log.corrupt-*.jsonl")}, QDir::AllEntries | QDir::System);
}

}  // namespace

// Whatever stands in the log file's place is answered at once with bounded memory: a FIFO, a device or
// a link is moved aside unopened (a link's target keeps its content and mode), and a huge log is read
// only from its end. The log then goes on in a file of its own.
TEST_F(OperationLogTest, HostileFilesInTheLogsPlace)
{
    struct Case {
        const char* name;
        std::function<void(const QString& file, const QString& outside)> make;
        bool setAside;
        qsizetype loaded;  // entries read from what was there
    };
    const QByteArray someoneElses = "someone else's text\n";
    constexpr qint64 hugeBytes = 200 << 20;
    // The newest 8 MB or so of a 200 MB log hold real lines; the rest is a hole.
    const auto writeHuge = [&](const QString& file, const QString&) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        const QByteArray lines =
            encodedLines(100000, clock.clock(), [](int i) { return QStringLiteral("line%1").arg(i); });
        ASSERT_GT(lines.size(), 8 << 20);
        ASSERT_TRUE(f.seek(hugeBytes - lines.size()));
        ASSERT_EQ(f.write(lines), lines.size());
    };
    const std::vector<Case> cases = {
        {"a FIFO",
         [](const QString& file, const QString&) { ASSERT_EQ(::mkfifo(QFile::encodeName(file).constData(), 0600), 0); },
         true, 0},
        {"a link to /dev/zero",
         [](const QString& file, const QString&) { ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), file)); }, true,
         0},
        {"a link to another file",
         [&](const QString& file, const QString& outside) {
             QFile f(outside);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             f.write(someoneElses);
             f.close();
             ASSERT_EQ(::chmod(QFile::encodeName(outside).constData(), 0644), 0);
             ASSERT_TRUE(QFile::link(outside, file));
         },
         true, 0},
        {"a 200 MB log", writeHuge, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        const QString logFolder = root.path() + QStringLiteral("/Tarnwick");
        const QString logFile = logFolder + QStringLiteral("/operation-log.jsonl");
        const QString outside = root.path() + QStringLiteral("/other.txt");
        ASSERT_TRUE(QDir().mkpath(logFolder));
        c.make(logFile, outside);

        const test::PeakMemory memory;
        QElapsedTimer timer;
        timer.start();
        OperationLog log(logFolder, clock.clock());
        log.append(QStringLiteral("scan"), QStringLiteral("after"));
        EXPECT_LT(timer.elapsed(), 5000);
        if (memory.available()) {
            EXPECT_LT(memory.growth(), 100 << 20);
        }

        EXPECT_EQ(setAsideBeside(logFolder).size(), c.setAside ? 1 : 0);
        if (c.loaded >= 0) {
            EXPECT_EQ(log.entries().size(), c.loaded + 1);
        }
        EXPECT_EQ(log.entries().front().message, QStringLiteral("after"));
        // The log is a file of its own again, private, ending in the new line, and within its cap.
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(logFile).constData(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_LE(st.st_size, OperationLog::maxFileBytes + 4096);
        const auto fileLines = lines(logFile);
        ASSERT_FALSE(fileLines.isEmpty());
        EXPECT_EQ(messageOf(fileLines.back()), QStringLiteral("after"));
        if (QFileInfo::exists(outside)) {
            EXPECT_EQ(readAll(outside), someoneElses);
            EXPECT_EQ(modeOf(outside), 0644u);
        }
    }
}

TEST_F(OperationLogTest, AHugeLogKeepsItsNewestLines)
{
    ASSERT_TRUE(QDir().mkpath(folder));
    // Lines of about 800 bytes: the read window holds some 2,500 of them, the whole file 20,000.
    const QString padding(700, u'x');
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(encodedLines(20000, clock.clock(), [&](int i) { return QStringLiteral("%1 %2").arg(i).arg(padding); }));
    f.close();

    OperationLog log(folder, clock.clock());
    ASSERT_GT(log.entries().size(), 2000);
    EXPECT_LT(log.entries().size(), 20000);
    EXPECT_TRUE(log.entries().front().message.startsWith(QStringLiteral("20000 ")));
    // Whole lines only: the last entry in memory is one the file held in full.
    const int oldest = log.entries().back().message.section(u' ', 0, 0).toInt();
    EXPECT_EQ(log.entries().size(), 20000 - oldest + 1);

    log.append(QStringLiteral("scan"), QStringLiteral("new"));
    EXPECT_EQ(log.entries().size(), 2000);
    const auto fileLines = lines(file);
    ASSERT_EQ(fileLines.size(), 2000);
    EXPECT_TRUE(messageOf(fileLines.front()).startsWith(QStringLiteral("18002 ")));
    EXPECT_EQ(messageOf(fileLines.back()), QStringLiteral("new"));
}

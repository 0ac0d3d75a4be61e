#include "HelperFixture.h"

#include "helper/SnapshotDeletion.h"
#include "helper/ToolRunner.h"
#include "helper/allowlist/HelperProtocol.h"

#include <QElapsedTimer>

using namespace tarnwick;
using namespace tarnwick::helper;
using namespace tarnwick::helper::test;
using namespace std::chrono_literals;

namespace {

const QString kListed = QStringLiteral("com.apple.TimeMachine.2025-03-14-093000.local");
const QString kListedToo = QStringLiteral("com.apple.TimeMachine.2025-03-15-101500.local");
const QString kUnlisted = QStringLiteral("com.apple.TimeMachine.2024-01-01-000000.local");

// A stand-in for the snapshot tool: a shell script that records each call in calls.log.
class FakeTool {
public:
    // `listing` and `deletion` are shell snippets run for the two commands.
    FakeTool(const QByteArray& listing, const QByteArray& deletion)
    {
        path_ = dir_.path() + "/tmutil";
        const QByteArray script = "#!/bin/sh\necho \"$@\" >> '" + QFile::encodeName(calls()) +
                                  "'\ncase \"$1\" in\nlistlocalsnapshots) " + listing +
                                  " ;;\ndeletelocalsnapshots) " + deletion + " ;;\nesac\n";
        writeFile(path_, script);
        QFile::setPermissions(path_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup |
                                         QFile::ReadGroup | QFile::ExeOther | QFile::ReadOther);
    }
    QString path() const { return path_; }
    QString calls() const { return dir_.path() + "/calls.log"; }
    QStringList callLines() const
    {
        QFile file(calls());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

private:
    QTemporaryDir dir_;
    QString path_;
};

const QByteArray kGoodListing = "printf 'Snapshots for disk /:\\ncom.apple.TimeMachine.2025-03-14-093000.local\\n"
                                "  com.apple.TimeMachine.2025-03-15-101500.local\\t\\n\\nnot a snapshot\\n'";

HelperContext contextFor(const FakeTool& tool, const HelperFixture& f)
{
    HelperContext context = f.context();
    context.tmutilPath = tool.path();
    context.snapshotListTimeout = 10000ms;
    context.snapshotDeleteTimeout = 10000ms;
    return context;
}

TEST(SnapshotNames, acceptOnlyTheLocalSnapshotShape)
{
    const struct {
        QString name;
        bool valid;
    } cases[] = {
        {kListed, true},
        {"com.apple.TimeMachine.0000-00-00-000000.local", true},
        {"com.apple.TimeMachine.2025-3-14-093000.local", false},
        {"com.apple.TimeMachine.2025-03-14-093000.local.bak", false},
        {"com.apple.TimeMachine.2025-03-14-09300.local", false},
        {"com.apple.TimeMachine.2025-03-14-093000-1.local", false},
        {"com.apple.TimeMachine.2025-03-14.093000.local", false},
        {"com.apple.TimeMachine.2025/03-14-093000.local", false},
        {"com.apple.TimeMachine..2025-03-14-093000.local", false},
        {"com.apple.TimeMachine.2025-03-14-0930a0.local", false},
        {"com.apple.TimeMachine.2025-03-14-09300\u0661.local", false},
        {"com.apple.TimeMachine.2025-03-14-093000.Local", false},
        {"com.apple.timemachine.2025-03-14-093000.local", false},
        {"com.apple.TimeMachine.2025-03-14-093000.local" + QString(QChar(u'\0')), false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isValidSnapshotName(c.name), c.valid) << c.name.toStdString();
}

TEST(SnapshotDeletion, deletesListedNamesAndRefusesTheRest)
{
    HelperFixture f;
    FakeTool tool(kGoodListing, "exit 0");
    const QString malformed = "com.apple.TimeMachine.2025-3-14-093000.local";

    const BatchResult result = deleteLocalSnapshots({kListedToo, malformed, kUnlisted, kListed}, contextFor(tool, f));

    EXPECT_EQ(result.deleted, QStringList({kListedToo, kListed}));
    EXPECT_EQ(result.failures.size(), 2);
    EXPECT_EQ(result.failures.value(malformed), QLatin1String(HelperProtocol::kInvalidSnapshotName));
    EXPECT_EQ(result.failures.value(kUnlisted), QLatin1String(HelperProtocol::kSnapshotNotFound));
    // One listing, then one deletion per listed name with the name passed whole; none for the others.
    EXPECT_EQ(tool.callLines(), QStringList({"listlocalsnapshots /", "deletelocalsnapshots " + kListedToo,
                                             "deletelocalsnapshots " + kListed}));
    EXPECT_TRUE(f.sink()->contains(LogLevel::Error, "拒绝非法快照名: " + malformed));
    EXPECT_TRUE(f.sink()->contains(LogLevel::Default, "已删除快照: " + kListed));
}

TEST(SnapshotDeletion, anEmptyRequestStillListsOnce)
{
    HelperFixture f;
    FakeTool tool(kGoodListing, "exit 0");
    const BatchResult result = deleteLocalSnapshots({}, contextFor(tool, f));
    EXPECT_TRUE(result.deleted.isEmpty());
    EXPECT_TRUE(result.failures.isEmpty());
    EXPECT_EQ(tool.callLines(), QStringList({"listlocalsnapshots /"}));
}

TEST(SnapshotDeletion, aListingThatFailsMakesEveryNameNotFound)
{
    const QByteArray listings[] = {
        "exit 1",
        "printf 'com.apple.TimeMachine.2025-03-14-093000.local\\n'; exit 2",
        "printf 'com.apple.TimeMachine.2025-03-14-093000.local\\n\\377\\n'",
        "sleep 30",
    };
    for (const QByteArray& listing : listings) {
        HelperFixture f;
        FakeTool tool(listing, "exit 0");
        HelperContext context = contextFor(tool, f);
        context.snapshotListTimeout = 300ms;
        QElapsedTimer timer;
        timer.start();

        const BatchResult result = deleteLocalSnapshots({kListed}, context);

        EXPECT_LT(timer.elapsed(), 10000) << listing.constData();
        EXPECT_TRUE(result.deleted.isEmpty()) << listing.constData();
        EXPECT_EQ(result.failures.value(kListed), QLatin1String(HelperProtocol::kSnapshotNotFound)) << listing.constData();
    }
}

TEST(SnapshotDeletion, aMissingToolIsQuiet)
{
    // As on this platform, where no such tool exists at its fixed path.
    HelperFixture f;
    HelperContext context = f.context();
    context.tmutilPath = f.root() + "/usr/bin/tmutil";
    const BatchResult result = deleteLocalSnapshots({kListed, "bad"}, context);
    EXPECT_EQ(result.failures.value(kListed), QLatin1String(HelperProtocol::kSnapshotNotFound));
    EXPECT_EQ(result.failures.value("bad"), QLatin1String(HelperProtocol::kInvalidSnapshotName));
    EXPECT_TRUE(result.deleted.isEmpty());
}

TEST(SnapshotDeletion, deletionFailuresCarryTheToolsWords)
{
    const struct {
        QByteArray deletion;
        QString expected;
    } cases[] = {
        {"printf '  \\n\\tFailed to delete: busy \\r\\n'; exit 1", "Failed to delete: busy"},
        {"echo 'on stderr' >&2; exit 4", "on stderr"},
        {"exit 3", "tmutil exited with status 3"},
        {"printf '\\377\\376'; exit 5", "tmutil exited with status 5"},
        // Stopped by the watchdog: the status is the signal that ended it.
        {"exec sleep 30", "tmutil exited with status 15"},
    };
    for (const auto& c : cases) {
        HelperFixture f;
        FakeTool tool(kGoodListing, c.deletion);
        HelperContext context = contextFor(tool, f);
        // Only the hanging tool should meet the watchdog.
        context.snapshotDeleteTimeout = c.deletion.contains("sleep") ? 300ms : 10000ms;
        QElapsedTimer timer;
        timer.start();

        const BatchResult result = deleteLocalSnapshots({kListed}, context);

        EXPECT_LT(timer.elapsed(), 20000);
        EXPECT_TRUE(result.deleted.isEmpty());
        EXPECT_EQ(result.failures.value(kListed), c.expected) << c.deletion.constData();
        EXPECT_TRUE(f.sink()->contains(LogLevel::Error, "删除快照失败: " + kListed + "（" + c.expected + "）"));
    }
}

TEST(SnapshotDeletion, theToolGetsAFixedEnvironmentAndNoInput)
{
    HelperFixture f;
    qputenv("TARNWICK_LEAK_CHECK", "visible");
    FakeTool tool("printf '%s|%s|' \"$TARNWICK_LEAK_CHECK\" \"$PATH\"; cat; printf '\\n'", "exit 0");
    const auto output = runTmutil(tool.path(), {"listlocalsnapshots", "/"}, 2000ms);
    qunsetenv("TARNWICK_LEAK_CHECK");
    ASSERT_TRUE(output);
    EXPECT_EQ(*output, "|/usr/bin:/bin:/usr/sbin:/sbin|\n");
}

TEST(SnapshotDeletion, aFloodingToolKeepsOnlyTheStartOfItsOutput)
{
    FakeTool tool("head -c 67108864 /dev/zero", "exit 0");
    const auto run = runTool(tool.path(), {"listlocalsnapshots", "/"}, ToolStderr::Discard, 20000ms);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 0) << "the tool was read to its end, not cut off";
    EXPECT_EQ(run->output.size(), kMaxToolOutputBytes);
}

}  // namespace

namespace {

TEST(SnapshotDeletion, aToolThatExitsWellSucceedsWhileItsChildStillHoldsTheOutput)
{
    // Something the tool started keeps the pipe open long after the tool itself ended with status 0.
    HelperFixture f;
    FakeTool tool("printf 'com.apple.TimeMachine.2025-03-14-093000.local\\n'; (sleep 0.3; "
                  "printf 'com.apple.TimeMachine.2025-03-15-101500.local\\n'; sleep 3; "
                  "printf 'com.apple.TimeMachine.2024-01-01-000000.local\\n'; sleep 30) & exit 0",
                  "(sleep 30) & exit 0");
    QElapsedTimer timer;
    timer.start();

    const BatchResult result = deleteLocalSnapshots({kListed, kListedToo, kUnlisted}, contextFor(tool, f));

    // What the child wrote within a second of the exit was read; what came later was not.
    EXPECT_EQ(result.deleted, QStringList({kListed, kListedToo}));
    EXPECT_EQ(result.failures.value(kUnlisted), QLatin1String(HelperProtocol::kSnapshotNotFound));
    // One listing and two deletions, each held for its grace second at most, far below the 10 s watchdogs.
    EXPECT_LT(timer.elapsed(), 7000);
}

}  // namespace

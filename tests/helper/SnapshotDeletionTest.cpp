/*
 * Exercises the listing and batch deletion of snapshots with shell scripts in place of tmutil and
 * snapper. The scripts log their arguments and branch on them, so a test can compare the result as
 * well as the exact commands run. The context helpers point a HelperContext at such a script with
 * generous time-outs, which tests of hanging scripts shorten. In a batch, malformed names are
 * refused, the others are looked up in a listing, and a deletion runs for each one found; whatever
 * fails is reported under its own name. Further tests call the name checks, the tool runner and
 * the JSON reader directly.
 */
#include "HelperFixture.h"

#include "helper/SnapshotDeletion.h"
#include "helper/ToolRunner.h"
#include "helper/allowlist/HelperProtocol.h"

#include <QElapsedTimer>

#include <map>

using namespace tarnwick;
using namespace tarnwick::helper;
using namespace tarnwick::helper::test;
using namespace std::chrono_literals;

namespace {

// kListed and kListedToo appear in kGoodListing. kUnlisted is just as well formed but absent from
// it, which separates "not found" from "invalid name".
const QString kListed = QStringLiteral("com.apple.TimeMachine.2025-03-14-093000.local");
const QString kListedToo = QStringLiteral("com.apple.TimeMachine.2025-03-15-101500.local");
const QString kUnlisted = QStringLiteral("com.apple.TimeMachine.2024-01-01-000000.local");

// A shell script that records each call's arguments in calls.log before it runs `body`.
class RecordingScript {
public:
    // echo joins the arguments with spaces, so a call becomes one log line such as
    // "listlocalsnapshots /". The log line comes before the body, so a call is recorded even if
    // the body fails or hangs.
    RecordingScript(const QString& name, const QByteArray& body)
    {
        path_ = dir_.path() + u'/' + name;
        writeFile(path_, "#!/bin/sh\necho \"$@\" >> '" + QFile::encodeName(calls()) + "'\n" + body);
        // The script is started directly by its path, so it needs the execute bits, and they can
        // only be set once the file exists.
        QFile::setPermissions(path_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup |
                                         QFile::ReadGroup | QFile::ExeOther | QFile::ReadOther);
    }
    QString path() const { return path_; }
    QString calls() const { return dir_.path() + "/calls.log"; }
    // The log exists only after a first call, so a missing file reads as an empty list.
    QStringList callLines() const
    {
        QFile file(calls());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

private:
    // Holds both script and log and is deleted with this object, so the object must outlive every
    // run of the tool and every look at the log.
    QTemporaryDir dir_;
    QString path_;
};

// A stand-in for the snapshot tool; `listing` and `deletion` are shell snippets run for the two commands.
class FakeTool : public RecordingScript {
public:
    // The first argument picks the snippet. Any other command matches no branch, so the script
    // prints nothing and exits with 0.
    FakeTool(const QByteArray& listing, const QByteArray& deletion)
        : RecordingScript(QStringLiteral("tmutil"), "case \"$1\" in\nlistlocalsnapshots) " + listing +
                                                        " ;;\ndeletelocalsnapshots) " + deletion + " ;;\nesac\n")
    {
    }
};

// Mixes what a parser must cope with: a heading, a plain name, a name with spaces before and a tab
// after it, an empty line and a line that is no snapshot. Only the two names may come out,
// trimmed.
const QByteArray kGoodListing = "printf 'Snapshots for disk /:\\ncom.apple.TimeMachine.2025-03-14-093000.local\\n"
                                "  com.apple.TimeMachine.2025-03-15-101500.local\\t\\n\\nnot a snapshot\\n'";

// The fixture's context with time-outs no healthy script meets.
HelperContext patientContext(const HelperFixture& f)
{
    HelperContext context = f.context();
    context.snapshotListTimeout = 10000ms;
    context.snapshotDeleteTimeout = 10000ms;
    return context;
}

HelperContext contextFor(const FakeTool& tool, const HelperFixture& f)
{
    HelperContext context = patientContext(f);
    context.tmutilPath = tool.path();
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

    // Deleted names keep the order of the request: kListedToo comes first here although the
    // listing prints it second.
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
    // The log shows that the tool was started once for the listing and not at all for a deletion.
    EXPECT_EQ(tool.callLines(), QStringList({"listlocalsnapshots /"}));
}

TEST(SnapshotDeletion, aListingThatFailsMakesEveryNameNotFound)
{
    // The second and third listings do print the wanted name, yet it must not count: one ends with
    // status 2, and the other holds the byte 0xFF (octal 377), which no valid UTF-8 contains. The
    // last one hangs until the time-out.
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

        // The limit lies well below the script's 30 s sleep, so passing it proves that the
        // time-out ended the run.
        EXPECT_LT(timer.elapsed(), 10000) << listing.constData();
        EXPECT_TRUE(result.deleted.isEmpty()) << listing.constData();
        EXPECT_EQ(result.failures.value(kListed), QLatin1String(HelperProtocol::kSnapshotNotFound))
            << listing.constData();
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
    // A malformed name keeps its own reason even when there is no listing to compare with.
    EXPECT_EQ(result.failures.value("bad"), QLatin1String(HelperProtocol::kInvalidSnapshotName));
    EXPECT_TRUE(result.deleted.isEmpty());
}

TEST(SnapshotDeletion, deletionFailuresCarryTheToolsWords)
{
    // The tool's text is trimmed at both ends, so the first case loses its spaces, tab and line
    // ends. Text on stderr counts too. With no text, or with bytes that are not UTF-8, the message
    // falls back to the exit status. exec makes sleep replace the shell, so the signal ends the
    // sleeper itself and no child stays behind holding the output open.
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
        // The log entry wraps the same reason in full-width parentheses, so a change of its
        // wording has to be made in both places.
        EXPECT_TRUE(f.sink()->contains(LogLevel::Error, "删除快照失败: " + kListed + "（" + c.expected + "）"));
    }
}

TEST(SnapshotDeletion, theToolGetsAFixedEnvironmentAndNoInput)
{
    HelperFixture f;
    // Set in the test's own process, which a tool would normally inherit from. It is unset before
    // the first assertion, so a failure cannot leave it behind for later tests.
    qputenv("TARNWICK_LEAK_CHECK", "visible");
    // Prints the variable, then PATH, then whatever cat reads from standard input. The expected
    // text has nothing before the first bar and nothing after the last, so the variable did not
    // arrive and the input was at its end. With an open input, cat would wait until the 2 s
    // time-out.
    FakeTool tool("printf '%s|%s|' \"$TARNWICK_LEAK_CHECK\" \"$PATH\"; cat; printf '\\n'", "exit 0");
    const auto output = runTmutil(tool.path(), {"listlocalsnapshots", "/"}, 2000ms);
    qunsetenv("TARNWICK_LEAK_CHECK");
    ASSERT_TRUE(output);
    EXPECT_EQ(*output, "|/usr/bin:/bin:/usr/sbin:/sbin|\n");
}

TEST(SnapshotDeletion, aFloodingToolKeepsOnlyTheStartOfItsOutput)
{
    // 67108864 bytes are 64 MiB. head is the script's last command, so its status becomes the
    // script's: had the reader closed the pipe early, head would have failed on writing and the
    // status would not be 0.
    FakeTool tool("head -c 67108864 /dev/zero", "exit 0");
    const auto run = runTool(tool.path(), {"listlocalsnapshots", "/"}, ToolStderr::Discard, 20000ms);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 0) << "the tool was read to its end, not cut off";
    // The surplus is read and dropped, so the size is exactly the cap; the flood has to stay
    // larger than the cap for this to hold.
    EXPECT_EQ(run->output.size(), kMaxToolOutputBytes);
}

}  // namespace

namespace {

TEST(SnapshotDeletion, aToolThatExitsWellSucceedsWhileItsChildStillHoldsTheOutput)
{
    // Something the tool started keeps the pipe open long after the tool itself ended with status 0.
    HelperFixture f;
    // The background subshell inherits the output pipe. It writes the second name about 0.3 s
    // after the tool's exit and the third after about 3.3 s, then keeps the pipe open for 30 s
    // more. The deletion leaves such a child behind as well.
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

namespace {

// A stand-in for snapper. `configs` prints the configurations; `lists` holds, per configuration, the snippet for its
// listing; `deletion` runs for every deletion with the configuration in $3 and the number in $5.
class FakeSnapper : public RecordingScript {
public:
    FakeSnapper(const QByteArray& configs, const std::map<QByteArray, QByteArray>& lists, const QByteArray& deletion)
        : RecordingScript(QStringLiteral("snapper"), script(configs, lists, deletion))
    {
    }

private:
    // Static because it runs while the base class is still being constructed, before this object's
    // own part exists.
    static QByteArray script(const QByteArray& configs, const std::map<QByteArray, QByteArray>& lists,
                             const QByteArray& deletion)
    {
        // Branches on all arguments joined into one string, so a listing command must match word
        // for word. Anything unforeseen prints "unexpected" and exits with 99, which surfaces as a
        // failure in the result.
        QByteArray body = "case \"$*\" in\n'--no-dbus --utc --jsonout list-configs') " + configs + " ;;\n";
        for (const auto& [config, list] : lists)
            body += "'--no-dbus --utc --jsonout -c " + config + " list --disable-used-space') " + list + " ;;\n";
        // The quotes cover the fixed words and leave both stars as wildcards. In "--no-dbus -c
        // root delete 3", $3 is root and $5 is 3.
        return body + "'--no-dbus -c '*' delete '*) " + deletion + " ;;\n*) echo unexpected >&2; exit 99 ;;\nesac\n";
    }
};

// The JSON serves as printf's format string, here and in the listings below, so a percent sign or
// backslash added to it would be interpreted by the shell's printf.
const QByteArray kTwoConfigs =
    R"(printf '{"configs": [{"config": "root", "subvolume": "/"}, {"config": "home", "subvolume": "/home"},)"
    R"( {"config": "../etc", "subvolume": "/x"}]}')";
// Only 3 and 7 are usable: 0 is the live system with an empty date, and the date of 9 cannot be
// read.
const QByteArray kRootList = R"(printf '{"root": [{"number": 0, "date": "", "description": "current"},)"
                             R"( {"number": 3, "date": "2026-03-01 08:00:00", "description": "before upgrade"},)"
                             R"( {"number": 7, "date": "2026-03-02 09:30:00", "description": "timeline"},)"
                             R"( {"number": 9, "date": "not a date", "description": "odd"}]}')";

HelperContext snapperContext(const FakeSnapper& snapper, const HelperFixture& f)
{
    HelperContext context = patientContext(f);
    context.snapperPath = snapper.path();
    return context;
}

TEST(SnapperNames, acceptOnlyTheirOwnStrictShape)
{
    // The cases mark the limits from both sides: a configuration of 64 characters passes and one
    // of 65 fails; numbers run from 1 to 4294967295, the largest 32-bit value, without sign, space
    // or leading zero. Dots and hyphens are accepted inside a configuration name but not as its
    // first character.
    const struct {
        QString name;
        bool valid;
    } cases[] = {
        {"snapper:root:12", true},
        {"snapper:home-data_1.x:4294967295", true},
        {"snapper:" + QString(64, u'a') + ":1", true},
        {"snapper:" + QString(65, u'a') + ":1", false},
        {"snapper:root:0", false},  // the live file system
        {"snapper:root:012", false},
        {"snapper:root:4294967296", false},
        {"snapper:root:+1", false},
        {"snapper:root:1 ", false},
        {"snapper:root:\uff11", false},  // a digit of another script
        {"snapper:root:", false},
        {"snapper::1", false},
        {"snapper:.hidden:1", false},
        {"snapper:-c:1", false},  // would read as an option
        {"snapper:a/b:1", false},
        {"snapper:root:1:2", false},
        {"snapper:ro ot:1", false},
        {"Snapper:root:1", false},
        {"snapper:root:1" + QString(QChar(u'\0')), false},
        {"com.apple.TimeMachine.2025-03-14-093000.local", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isValidSnapperSnapshotName(c.name), c.valid) << c.name.toStdString();
}

TEST(SnapperListing, everyConfigurationWithItsFailures)
{
    FakeSnapper snapper(
        kTwoConfigs, {{"root", kRootList}, {"home", "echo 'IO error (open failed path:/home errno:13)' >&2; exit 1"}},
        "exit 0");
    const SnapperListing listing = listSnapperSnapshots(snapper.path(), 10000ms);
    EXPECT_EQ(listing.configs, QStringList({"root", "home"}));
    // The tool is asked for UTC, so "2026-03-01 08:00:00" becomes "2026-03-01T08:00:00Z". Entries
    // 0 and 9 are dropped without being reported as failures.
    EXPECT_EQ(listing.snapshots, (QList<SnapperSnapshot>{{"snapper:root:3", "2026-03-01T08:00:00Z", "before upgrade"},
                                                         {"snapper:root:7", "2026-03-02T09:30:00Z", "timeline"}}));
    // A failing configuration is reported under its name and does not cost the other one its
    // snapshots.
    EXPECT_EQ(listing.failures, (QMap<QString, QString>{{"home", "IO error (open failed path:/home errno:13)"}}));
    // The configuration that is no name is never passed to the tool.
    EXPECT_EQ(snapper.callLines(), QStringList({"--no-dbus --utc --jsonout list-configs",
                                                "--no-dbus --utc --jsonout -c root list --disable-used-space",
                                                "--no-dbus --utc --jsonout -c home list --disable-used-space"}));

    // A listing that carries a failure must still fit the shape its IPC type prescribes. The
    // counter is passed by the caller and starts at zero.
    qint64 items = 0;
    EXPECT_TRUE(ipcValueMatches(snapperListingReplyJson(listing), IpcType::SnapshotListing, items));

    // When the configurations themselves cannot be read there is no name to blame, so the failure
    // is stored under an empty key. The tool's own words win over its exit status, and output that
    // is not JSON gets a message of its own.
    const struct {
        QByteArray configs;
        QString failure;
    } broken[] = {
        {"exit 3", "snapper exited with status 3"},
        {"echo 'Unknown option' >&2; exit 1", "Unknown option"},
        {"printf 'not json'", "snapper printed no listing"},
    };
    for (const auto& c : broken) {
        FakeSnapper tool(c.configs, {}, "exit 0");
        const SnapperListing none = listSnapperSnapshots(tool.path(), 10000ms);
        EXPECT_TRUE(none.snapshots.isEmpty()) << c.configs.constData();
        EXPECT_EQ(none.failures, (QMap<QString, QString>{{QString(), c.failure}})) << c.configs.constData();
    }
}

// A snapshot number is what snapper writes, plain digits: the JSON reader would take 1e3 or 1000.0 for 1000, so
// a listing holding such a number is refused as a whole rather than read as another snapshot.
TEST(SnapperListing, snapshotNumbersAreDigitsAsSnapperWritesThem)
{
    // Puts the entry under test behind the live system's entry 0. The text goes straight to the
    // reader, not through printf, so backslashes in a case reach it as written.
    const auto list = [](const QByteArray& snapshot) {
        return R"({"root": [{"number": 0, "date": "", "description": "current"}, )" + snapshot + "]}";
    };
    const struct {
        const char* name;
        QByteArray output;
        QStringList names;  // empty with `refused`
        bool refused;
    } cases[] = {
        {"digits",
         list(R"({"number": 1000, "date": "2026-03-01 08:00:00", "pre-number": 999, "description": ""})"),
         {"snapper:root:1000"},
         false},
        {"exponent", list(R"({"number": 1e3, "date": "2026-03-01 08:00:00"})"), {}, true},
        {"fraction", list(R"({"number": 1000.0, "date": "2026-03-01 08:00:00"})"), {}, true},
        {"negative", list(R"({"number": -1, "date": "2026-03-01 08:00:00"})"), {}, true},
        {"exponent in the pre-number",
         list(R"({"number": 5, "pre-number": 4E0, "date": "2026-03-01 08:00:00"})"),
         {},
         true},
        {"escaped key", list(R"({"numb\u0065r": 1e3, "date": "2026-03-01 08:00:00"})"), {}, true},
        {"text that looks like a number member",
         list(R"({"number": 12, "date": "2026-03-01 08:00:00", "description": "\"number\": 1e3, x\\"})"),
         {"snapper:root:12"},
         false},
        {"other numbers are not snapshot numbers",
         list(R"({"number": 12, "used-space": 1.5e3, "date": "2026-03-01 08:00:00", "userdata": {"number": "1e3"}})"),
         {"snapper:root:12"},
         false},
        {"number as text", list(R"({"number": "12", "date": "2026-03-01 08:00:00"})"), {}, false},
        {"beyond 32 bits", list(R"({"number": 4294967296, "date": "2026-03-01 08:00:00"})"), {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto json = readSnapperJson(c.output);
        ASSERT_EQ(!json, c.refused);
        // A refused output has no value to look into, so the case ends after its message is
        // compared.
        if (!json) {
            EXPECT_EQ(json.error(), "snapper printed a snapshot number that is not in digits");
            continue;
        }
        QStringList names;
        // Entry 0 is in every case's input and in none of the expected names, so this loop also
        // proves that the live system is left out.
        for (const SnapperSnapshot& snapshot : snapperSnapshots("root", *json, kMaxSnapperSnapshots))
            names << snapshot.name;
        EXPECT_EQ(names, c.names);
    }

    // Through the tool: the configuration that printed one fails with that text, the other is listed.
    FakeSnapper snapper(
        kTwoConfigs,
        {{"root", kRootList}, {"home", R"(printf '{"home": [{"number": 1e3, "date": "2026-03-03 10:00:00"}]}')"}},
        "exit 0");
    const SnapperListing listing = listSnapperSnapshots(snapper.path(), 10000ms);
    // Both come from root, numbers 3 and 7.
    EXPECT_EQ(listing.snapshots.size(), 2);
    EXPECT_EQ(listing.failures,
              (QMap<QString, QString>{{"home", "snapper printed a snapshot number that is not in digits"}}));
}

TEST(SnapshotDeletion, snapperSnapshotsAreDeletedByNumberWithTheirFailuresPerSnapshot)
{
    HelperFixture f;
    // The snippet fails for number 7 alone, so one refusal sits between two deletions that work.
    FakeSnapper snapper(
        kTwoConfigs,
        {{"root", kRootList},
         {"home", R"(printf '{"home": [{"number": 4, "date": "2026-03-03 10:00:00", "description": ""}]}')"}},
        R"(if [ "$5" = 7 ]; then echo "Cannot delete snapshot 7 since it is the current system." >&2; exit 1; fi; exit 0)");
    // Root's listing does contain number 0, yet the name check turns it away first, so the reason
    // is "invalid name" and not "not found".
    const QString zero = "snapper:root:0";
    const BatchResult result = deleteLocalSnapshots(
        {"snapper:root:3", "snapper:root:7", "snapper:home:4", "snapper:home:5", zero, "snapper:root:3;rm"},
        snapperContext(snapper, f));

    // Snapshot 7 fails before home's 4 has its turn, which shows that one failure does not stop
    // the batch.
    EXPECT_EQ(result.deleted, QStringList({"snapper:root:3", "snapper:home:4"}));
    EXPECT_EQ(result.failures, (QMap<QString, QString>{
                                   {"snapper:root:7", "Cannot delete snapshot 7 since it is the current system."},
                                   {"snapper:home:5", QLatin1String(HelperProtocol::kSnapshotNotFound)},
                                   {zero, QLatin1String(HelperProtocol::kInvalidSnapshotName)},
                                   {"snapper:root:3;rm", QLatin1String(HelperProtocol::kInvalidSnapshotName)},
                               }));
    // One listing of each configuration, then each listed snapshot by its configuration and number alone.
    EXPECT_EQ(snapper.callLines().mid(3),
              QStringList({"--no-dbus -c root delete 3", "--no-dbus -c root delete 7", "--no-dbus -c home delete 4"}));
    EXPECT_TRUE(f.sink()->contains(LogLevel::Error, "拒绝非法快照名: " + zero));
    EXPECT_TRUE(f.sink()->contains(LogLevel::Default, "已删除快照: snapper:home:4"));
}

}  // namespace

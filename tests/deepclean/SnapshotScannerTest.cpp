#include "QtPrinters.h"
#include "deepclean/SnapshotScanner.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::SnapshotScanner;
using namespace std::chrono_literals;

namespace {

const QString older = QStringLiteral("com.apple.TimeMachine.2024-01-02-030405.local");
const QString newer = QStringLiteral("com.apple.TimeMachine.2024-05-01-235959.local");

QDateTime at(int y, int mo, int d, int h, int mi, int s) { return QDateTime(QDate(y, mo, d), QTime(h, mi, s)); }

TEST(SnapshotScannerParse, KeepsWholeValidNamesOldestFirst)
{
    struct Case {
        const char* name;
        QString text;
        QStringList expected;
    };
    const std::vector<Case> cases{
        {"header and two names", QStringLiteral("Snapshots for disk /:\n%1\n%2\n").arg(newer, older), {older, newer}},
        {"padded names", QStringLiteral("  \t%1 \t\n\n").arg(older), {older}},
        {"month 13", QStringLiteral("com.apple.TimeMachine.2024-13-01-000000.local\n%1").arg(older), {older}},
        {"hour 25", QStringLiteral("com.apple.TimeMachine.2024-01-01-250000.local"), {}},
        {"non-ASCII digits", QStringLiteral("com.apple.TimeMachine.\u0662\u0660\u0662\u0664-01-02-030405.local"), {}},
        {"text around a name", QStringLiteral("x %1\n%1 y").arg(older), {}},
        {"carriage return is not a blank", older + QStringLiteral("\r\n"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList names;
        for (const LocalSnapshot& snapshot : parse(c.text))
            names << snapshot.name;
        EXPECT_EQ(names, c.expected);
    }
    const auto two = parse(older + u'\n' + newer);
    ASSERT_EQ(two.size(), 2);
    EXPECT_EQ(two[0].date, at(2024, 1, 2, 3, 4, 5));
    EXPECT_EQ(two[1].date, at(2024, 5, 1, 23, 59, 59));
}

class SnapshotScannerRun : public ::testing::Test {
protected:
    QString tool(const QByteArray& body)
    {
        const QString path = dir.path() + QStringLiteral("/tmutil%1").arg(++count);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n[ \"$1 $2\" = \"listlocalsnapshots /\" ] || exit 3\n" + body + "\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    QStringList names(const Listing& listing)
    {
        QStringList result;
        for (const auto& s : listing.snapshots)
            result << s.name;
        return result;
    }
    QTemporaryDir dir;
    int count = 0;
};

TEST_F(SnapshotScannerRun, ExitStatusAndOutputTable)
{
    const QByteArray o = older.toLatin1();
    const QByteArray n = newer.toLatin1();
    struct Case {
        const char* name;
        QByteArray script;
        QStringList expected;
        std::optional<QString> error;
    };
    const std::vector<Case> cases{
        {"header and two names", "echo 'Snapshots for disk /:'; echo " + n + "; echo " + o, {older, newer}, std::nullopt},
        {"empty, status 0", "exit 0", {}, std::nullopt},
        {"empty, status 1", "exit 1", {}, QStringLiteral("tmutil exited with status 1")},
        {"names, status 1", "echo " + o + "; exit 1", {older}, std::nullopt},
        {"invalid UTF-8 counts as no text", "printf '" + o + "\\n\\377\\n'", {}, std::nullopt},
        {"invalid UTF-8, status 2", "printf '" + o + "\\n\\377\\n'; exit 2", {}, QStringLiteral("tmutil exited with status 2")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Listing listing = listLocalSnapshots(5s, tool(c.script));
        EXPECT_EQ(names(listing), c.expected);
        EXPECT_EQ(listing.error, c.error);
    }
}

TEST_F(SnapshotScannerRun, ATimedOutToolIsKilledAndWhatItPrintedCounts)
{
    const auto started = std::chrono::steady_clock::now();
    Listing listing = listLocalSnapshots(300ms, tool("echo " + older.toLatin1() + "; exec sleep 30"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(names(listing), QStringList{older});
    EXPECT_EQ(listing.error, std::nullopt);

    listing = listLocalSnapshots(300ms, tool("exec sleep 30"));
    EXPECT_TRUE(listing.snapshots.isEmpty());
    EXPECT_EQ(listing.error, QStringLiteral("tmutil exited with status 9"));
}

TEST_F(SnapshotScannerRun, AFloodIsCutAtALineAndAMissingToolIsNamed)
{
    // About 4 MiB of names, four times the cap.
    const Listing flood = listLocalSnapshots(
        20s, tool("i=0; while [ $i -lt 90000 ]; do echo " + older.toLatin1() + "; i=$((i+1)); done"));
    EXPECT_GT(flood.snapshots.size(), 1000);
    EXPECT_LE(flood.snapshots.size() * (older.size() + 1), maxOutputBytes);
    for (const auto& s : flood.snapshots)
        ASSERT_EQ(s.name, older);

    const QString missing = dir.path() + QStringLiteral("/no-tmutil");
    const Listing absent = listLocalSnapshots(5s, missing);
    EXPECT_TRUE(absent.snapshots.isEmpty());
    EXPECT_EQ(absent.error, missing + QStringLiteral(": No such file or directory"));
}

}  // namespace

/*
 * Runs transfer() from a temporary home to a folder playing the disk, and compares the outcome
 * with what is left on both sides. A file's way is copy, verification, then handing the source to
 * the recycler; the outcome maps its source path to the copy's path or to a failure text. The
 * fixture supplies the clock, the free space and the recycler through the options, and tests hook
 * in before a file, after its copy or after its verification to cause faults at that point.
 * Options must be set before run(), which passes them on. The content hash is tested by itself.
 */
#include "QtPrinters.h"
#include "core/CancellationFlag.h"
#include "core/LanguageStore.h"
#include "deepclean/TransferService.h"
#include "platform/fs/Recycler.h"
#include "support/FileFixtures.h"
#include "support/RunAsUnprivileged.h"
#include "support/TempHome.h"
#include "support/TestMounts.h"

#include <QDir>
#include <QFile>
#include <QCryptographicHash>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::TransferService;
using Item = LargeFileScanner::Item;
using Kind = TransferError::Kind;

namespace {

// Stands in for the Trash by deleting the file, so a source that was handed over is gone
// afterwards.
class FakeRecycler final : public Recycler {
public:
    std::expected<void, RecycleError> trashOne(const QString& path) override
    {
        // Noted before the refusal, so the list holds refused paths too; an empty list means the
        // run never got as far as the Trash.
        asked << path;
        if (refuse)
            return std::unexpected(QStringLiteral("refused"));
        QFile::remove(path);
        return {};
    }
    QStringList asked;
    bool refuse = false;
};

// A file that cannot be opened gives a marker text, so it is not mistaken for an empty one.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Expected texts come from the same description() the run uses, so the tests do not depend on
// wording. The two zeros are the byte counts needed and available, which matter for
// insufficientSpace.
QString describe(Kind kind, const QString& detail = {})
{
    return TransferError{kind, detail, 0, 0, false}.description();
}

QString hashMismatch()
{
    return LanguageStore::shared().bundle().text(QStringLiteral("error.transfer.hashMismatch"));
}

// Lists everything below root as sorted relative paths, folders included. A link to a folder is
// listed but not entered, so files behind a planted link are not counted as ours and a loop cannot
// trap the recursion. A missing root gives an empty list.
QStringList tree(const QString& root)
{
    QStringList found;
    QDir dir(root);
    for (const QFileInfo& info :
         dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        // One level is listed at a time, so this is the bare name; the call below returns paths
        // relative to that folder, and "Docs" with "New/b" becomes "Docs/New/b".
        const QString rel = QDir(root).relativeFilePath(info.filePath());
        found << rel;
        if (info.isDir() && !info.isSymLink())
            for (const QString& below : tree(info.filePath()))
                found << rel + u'/' + below;
    }
    found.sort();
    return found;
}

// The disk folder lies beside the home, not in it, so that copies do not land among the sources.
// The recycler, flag and options are shared by all runs of one test.
class TransferServiceTest : public ::testing::Test {
protected:
    // Also called in the middle of a test to restore the options after they were cleared, so it
    // has to work when the folder already exists.
    void SetUp() override
    {
        destination = home.root() + QStringLiteral("/disk");
        ASSERT_TRUE(QDir().mkpath(destination));
        options.recycler = &recycler;
        // Reads clockValue at each call, so a changed value counts without setting the clock
        // again.
        options.clock = [this] { return clockValue; };
        // 1 TiB, so that space is no concern unless a test replaces this.
        options.availableBytes = [](const QString&) { return std::optional<qint64>(1LL << 40); };
    }

    // Writes the file below the home and gives both sizes as the content's length. Using the same
    // relative path again replaces the content, or recreates a source that was moved away.
    Item item(const QString& relative, const QByteArray& content)
    {
        const QString path = home.writeFile(relative, content);
        return Item{path, qint64(content.size()), qint64(content.size()), {}};
    }

    // The reports are those of the latest run only. The flag is not reset, so a cancelled test
    // cannot simply run again.
    Outcome run(const QList<Item>& files)
    {
        reports.clear();
        return transfer(
            files, destination, home.home(), flag,
            [this](const QString& label, double fraction) {
                reports.push_back({label, fraction});
            },
            options);
    }

    QString day(const QString& date) const { return destination + u'/' + backupFolderName + u'/' + date; }

    test::TempHome home;
    QString destination;
    FakeRecycler recycler;
    Options options;
    CancellationFlag flag;
    // Fixed, so that the name of the date folder is known to the tests.
    QDateTime clockValue = QDateTime(QDate(2024, 5, 1), QTime(10, 0));
    std::vector<std::pair<QString, double>> reports;
};

TEST_F(TransferServiceTest, LaysOutCopiesBelowTheDateFolderAndNumbersTakenNames)
{
    const Item first = item(QStringLiteral("Movies/Trip/a.mov"), "first movie");
    ::chmod(QFile::encodeName(first.path).constData(), 04750);
    // Each run here uses the same relative path, and the earlier copies stay, so the next one must
    // find another name.
    Outcome outcome = run({first});
    const QString copy = day(QStringLiteral("2024-05-01")) + QStringLiteral("/Movies/Trip/a.mov");
    ASSERT_EQ(outcome.failures.size(), 0u) << outcome.failures.begin()->second.toStdString();
    EXPECT_EQ(outcome.moved.at(first.path), copy);
    EXPECT_EQ(outcome.movedBytes, 11);
    EXPECT_EQ(readAll(copy), "first movie");
    EXPECT_FALSE(QFile::exists(first.path));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(copy).constData(), &st), 0);
    // The mask includes the set-id and sticky bits; with 0777 a kept 04000 would go unnoticed.
    EXPECT_EQ(st.st_mode & 07777, 0750u) << "mode kept without the set-id bit";

    // The same relative path again that day: a 2.mov; a failing one leaves the first copy as it was.
    const Item second = item(QStringLiteral("Movies/Trip/a.mov"), "second movie");
    outcome = run({second});
    EXPECT_EQ(outcome.moved.at(second.path),
              day(QStringLiteral("2024-05-01")) + QStringLiteral("/Movies/Trip/a 2.mov"));
    const Item third = item(QStringLiteral("Movies/Trip/a.mov"), "third movie");
    // The refusal comes after a.mov and a 2.mov are taken, so the copy of this run would be a
    // 3.mov. It must not remain, as the source stays.
    recycler.refuse = true;
    outcome = run({third});
    EXPECT_EQ(outcome.failures.at(third.path), describe(Kind::trashFailed, QStringLiteral("refused")));
    EXPECT_EQ(readAll(third.path), "third movie");
    // A space sorts before a dot, which puts "a 2.mov" ahead of "a.mov".
    EXPECT_EQ(tree(day(QStringLiteral("2024-05-01")) + QStringLiteral("/Movies/Trip")),
              (QStringList{QStringLiteral("a 2.mov"), QStringLiteral("a.mov")}));
    EXPECT_EQ(readAll(copy), "first movie");

    // Outside the home only the name is kept; a name without extension is numbered at its end.
    recycler.refuse = false;
    // The root is the parent of the home, so this path has no part relative to the home to keep.
    const QString outside = home.root() + QStringLiteral("/notes");
    // The first round takes "notes" and the second must go to "notes 2"; outcome holds the second
    // round when it is checked.
    for (int i = 0; i < 2; ++i) {
        QFile f(outside);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(i == 0 ? "n" : "m");  // the same content again would be taken for the finished copy
        f.close();
        outcome = run({Item{outside, 1, 1, {}}});
    }
    EXPECT_EQ(outcome.moved.at(outside), day(QStringLiteral("2024-05-01")) + QStringLiteral("/notes 2"));
}

// Files of one run are copied while those before them are still checked: names they may both take go as
// they would one file after the other, and a failed file's folder goes only once no later copy is in it.
TEST_F(TransferServiceTest, FilesUnderWayTogetherTakeNamesAndFoldersInOrder)
{
    // Outside the home only the name counts: all of these aim at the same folder. The large one is checked
    // while the ones after it are copied.
    const auto outside = [&](const QString& folder, const QString& name, const QByteArray& content) {
        const QString path = home.root() + u'/' + folder + u'/' + name;
        test::writeFileAt(path, content);
        return Item{path, content.size(), content.size(), {}};
    };
    const Item first = outside(QStringLiteral("x"), QStringLiteral("a.mov"), "first");
    // 16 MiB takes long enough to hash that the small files after it can be copied meanwhile. Its
    // name is already promised to the first file, so it becomes a 2.mov.
    const Item large = outside(QStringLiteral("y"), QStringLiteral("a.mov"), QByteArray(16 << 20, 'L'));
    // Its own name is the one the large file was numbered to, so the number is added to the whole
    // stem: "a 2" becomes "a 2 2".
    const Item numbered = outside(QStringLiteral("z"), QStringLiteral("a 2.mov"), "numbered");
    // Finds a.mov and a 2.mov taken and gets 3; the "a 2 2.mov" between does not count.
    const Item last = outside(QStringLiteral("w"), QStringLiteral("a.mov"), "last");
    // In folders this run makes: one whose first file fails and whose second does not, one whose files all fail.
    const Item kept = item(QStringLiteral("Docs/New/b"), "kept");
    // Fails its check while b is copied into the same folder, so removing the folder at once would
    // take b's place away.
    const Item failedBeside = item(QStringLiteral("Docs/New/a"), QByteArray(8 << 20, 'a'));
    const Item failedAlone = item(QStringLiteral("Docs/Gone/a"), QByteArray(8 << 20, 'g'));
    const Item failedToo = item(QStringLiteral("Docs/Gone/b"), "gone too");
    const QStringList failing{failedBeside.path, failedAlone.path, failedToo.path};
    // Overwrites the copy's first byte through its descriptor. The length stays the same, so only
    // comparing contents can find it.
    options.afterCopy = [&](const QString& source, int fd) {
        if (failing.contains(source)) {
            ASSERT_EQ(::pwrite(fd, "X", 1, 0), 1);
        }
    };
    // failedBeside comes before kept on purpose: the failure is then known while a later file
    // still needs the folder.
    const Outcome outcome = run({first, large, numbered, last, failedBeside, kept, failedAlone, failedToo});

    const QString date = day(QStringLiteral("2024-05-01"));
    EXPECT_EQ(outcome.moved.at(first.path), date + QStringLiteral("/a.mov"));
    EXPECT_EQ(outcome.moved.at(large.path), date + QStringLiteral("/a 2.mov"));
    EXPECT_EQ(outcome.moved.at(numbered.path), date + QStringLiteral("/a 2 2.mov"));
    EXPECT_EQ(outcome.moved.at(last.path), date + QStringLiteral("/a 3.mov"));
    EXPECT_EQ(outcome.moved.at(kept.path), date + QStringLiteral("/Docs/New/b"));
    // Five moved and three failed make up the eight files given.
    EXPECT_EQ(outcome.moved.size(), 5u);
    for (const QString& path : failing)
        EXPECT_EQ(outcome.failures.at(path), describe(Kind::verificationFailed, hashMismatch())) << path.toStdString();
    EXPECT_EQ(readAll(date + QStringLiteral("/a 2 2.mov")), "numbered");
    // Docs/Gone is missing since both its files failed, while Docs/New stays for b.
    EXPECT_EQ(tree(date), (QStringList{QStringLiteral("Docs"), QStringLiteral("Docs/New"), QStringLiteral("Docs/New/b"),
                                       QStringLiteral("a 2 2.mov"), QStringLiteral("a 2.mov"), QStringLiteral("a 3.mov"),
                                       QStringLiteral("a.mov")}));
    // The failed sources are absent: a file that did not pass its check is not offered to the
    // Trash.
    EXPECT_EQ(recycler.asked, (QStringList{first.path, large.path, numbered.path, last.path, kept.path}))
        << "sources go to the Trash in the order given";
}

TEST_F(TransferServiceTest, KeepsModificationTimeAndReportsProgressPerFile)
{
    const Item a = item(QStringLiteral("Documents/a.bin"), "aaa");
    const Item b = item(QStringLiteral("Documents/b.bin"), "bbb");
    // utimensat takes the access time first and the modification time second. The 123 nanoseconds
    // show that the copy's time is not cut to whole seconds.
    const struct timespec times[2] = {{1'600'000'000, 0}, {1'500'000'000, 123}};
    ::utimensat(AT_FDCWD, QFile::encodeName(a.path).constData(), times, 0);
    const Outcome outcome = run({a, b});
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(outcome.moved.at(a.path)).constData(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123);
    // A file is reported by name when it starts, with its index over the count: 0/2, then 1/2. The
    // empty label with 1.0 ends the run. These fractions are exact in a double, so comparing with
    // == works.
    const std::vector<std::pair<QString, double>> expected{
        {QStringLiteral("a.bin"), 0.0}, {QStringLiteral("b.bin"), 0.5}, {QString(), 1.0}};
    EXPECT_EQ(reports, expected);
}

TEST_F(TransferServiceTest, FilesAfterMidnightGoToTheNextDaysFolder)
{
    const Item a = item(QStringLiteral("a"), "1");
    const Item b = item(QStringLiteral("b"), "2");
    int calls = 0;
    // The first call is one second before midnight and later ones are after it. Reading the clock
    // once per run would put b into the first day's folder, and reading it again before a is
    // placed could put a into the second.
    options.clock = [&] {
        return ++calls == 1 ? QDateTime(QDate(2024, 5, 1), QTime(23, 59, 59))
                            : QDateTime(QDate(2024, 5, 2), QTime(0, 0, 1));
    };
    const Outcome outcome = run({a, b});
    EXPECT_EQ(outcome.moved.at(a.path), day(QStringLiteral("2024-05-01")) + QStringLiteral("/a"));
    EXPECT_EQ(outcome.moved.at(b.path), day(QStringLiteral("2024-05-02")) + QStringLiteral("/b"));
}

// Every fault ends with the source in place and no copy left behind.
TEST_F(TransferServiceTest, AFaultyCopyOrAChangedSourceLeavesTheSourceAndRemovesTheCopy)
{
    // arrange sets the hooks on the fixture's options, and expected gives the failure text that
    // must result.
    struct Case {
        const char* name;
        std::function<void(Options&, const QString& source)> arrange;
        std::function<QString()> expected;
    };
    const std::vector<Case> cases{
        {"corrupting copier",
         [](Options& o, const QString&) {
             o.afterCopy = [](const QString&, int fd) { ASSERT_EQ(::pwrite(fd, "X", 1, 0), 1); };
         },
         [] { return describe(Kind::verificationFailed, hashMismatch()); }},
        {"source appended to during its copy",
         [](Options& o, const QString&) {
             // The source grows by 4 bytes after it was copied, from 12 to 16, and the failure
             // names both lengths instead of a hash mismatch.
             o.afterCopy = [](const QString& source, int) {
                 QFile f(source);
                 ASSERT_TRUE(f.open(QIODevice::Append));
                 f.write("more");
             };
         },
         [] { return describe(Kind::verificationFailed, QStringLiteral("16 != 12")); }},
        {"source rewritten in place after its verification",
         [](Options& o, const QString&) {
             // Opened without truncating, so the length stays at 12 and the size check cannot
             // tell. The copy has already passed at this point, so the source has to be looked at
             // once more before it goes to the Trash.
             o.afterVerify = [](const QString& source) {
                 const int fd = ::open(QFile::encodeName(source).constData(), O_WRONLY);
                 ASSERT_GE(fd, 0);
                 ASSERT_EQ(::pwrite(fd, "Z", 1, 0), 1);
                 ::close(fd);
             };
         },
         [] { return describe(Kind::verificationFailed, hashMismatch()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(destination).removeRecursively();
        QDir().mkpath(destination);
        // Drops the hooks of the case before; SetUp() then puts back the recycler, clock and free
        // space. arrange has to come after both, or its hooks would be lost.
        options = {};
        SetUp();
        const Item source = item(QStringLiteral("Movies/m.mov"), "twelve bytes");
        c.arrange(options, source.path);
        const Outcome outcome = run({source});
        EXPECT_TRUE(outcome.moved.empty());
        EXPECT_EQ(outcome.failures.at(source.path), c.expected());
        EXPECT_TRUE(QFile::exists(source.path));
        EXPECT_TRUE(recycler.asked.isEmpty());
        // The backup and date folders must be gone as well, since the run made them.
        EXPECT_EQ(tree(destination), QStringList{}) << "only what this run made is removed";
        recycler.asked.clear();
    }
}

TEST_F(TransferServiceTest, CancelDuringTheThirdOfFiveLetsItFinish)
{
    QList<Item> files;
    for (int i = 0; i < 5; ++i)
        files << item(QStringLiteral("f%1").arg(i), "x");
    // The index counts from 0, so 2 is the third file. It has already begun when the flag is set,
    // and the flag is looked at again only before the fourth.
    options.beforeFile = [this](int index) {
        if (index == 2)
            flag.cancel();
    };
    const Outcome outcome = run(files);
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_EQ(outcome.moved.size(), 3u);
    // Files not reached after a cancel are neither moved nor failed; their sources simply stay.
    EXPECT_TRUE(outcome.failures.empty());
    EXPECT_TRUE(QFile::exists(files[3].path));
    EXPECT_EQ(reports.back(), (std::pair<QString, double>{QString(), 1.0}));
}

TEST_F(TransferServiceTest, WholeRunRefusals)
{
    const Item a = item(QStringLiteral("a"), QByteArray(1000, 'a'));
    const Item b = item(QStringLiteral("b"), QByteArray(1000, 'b'));

    // 2,000 bytes need 2,040 free.
    options.availableBytes = [](const QString&) { return std::optional<qint64>(2039); };
    Outcome outcome = run({a, b});
    // The margin here is 40 bytes, 2 percent of the 2,000. One byte short refuses the whole run,
    // even though either file alone would fit.
    TransferError space{Kind::insufficientSpace, {}, 2040, 2039, false};
    EXPECT_EQ(outcome.failures.at(a.path), space.description());
    EXPECT_EQ(outcome.failures.size(), 2u);
    // The refusal comes before the first progress report and before any folder is made.
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(tree(destination), QStringList{});
    // Exactly the needed amount is enough.
    options.availableBytes = [](const QString&) { return std::optional<qint64>(2040); };
    EXPECT_EQ(run({a, b}).moved.size(), 2u);

    const Item c = item(QStringLiteral("c"), "c");
    // A missing destination fails the file instead of being created: the path of a disk that is
    // not there must not be filled.
    QDir(destination).removeRecursively();
    outcome = run({c});
    EXPECT_EQ(outcome.failures.at(c.path), describe(Kind::destinationUnavailable));
    EXPECT_TRUE(QFile::exists(c.path));
}

TEST_F(TransferServiceTest, ADestinationSwappedDuringTheRunFailsTheRest)
{
    const Item a = item(QStringLiteral("a"), "a");
    const Item b = item(QStringLiteral("b"), "b");
    const Item c = item(QStringLiteral("c"), "c");
    const QString moved = home.root() + QStringLiteral("/unplugged");
    // The path exists again after the swap, so checking for existence is not enough; the run must
    // notice that it is a different folder.
    options.beforeFile = [&](int index) {
        if (index == 1) {
            // The first file is still being checked while the second starts: it goes first.
            ASSERT_TRUE(test::waitUntilGone(a.path));
            // What an unplugged disk leaves: an empty folder of the same name.
            ASSERT_TRUE(QDir().rename(destination, moved));
            ASSERT_TRUE(QDir().mkpath(destination));
        }
    };
    const Outcome outcome = run({a, b, c});
    EXPECT_EQ(outcome.moved.size(), 1u);
    EXPECT_EQ(outcome.failures.at(b.path), describe(Kind::destinationUnavailable));
    EXPECT_EQ(outcome.failures.at(c.path), describe(Kind::destinationUnavailable));
    EXPECT_TRUE(QFile::exists(b.path) && QFile::exists(c.path));
    // Nothing of b or c may land in the new folder, not even an empty date folder.
    EXPECT_EQ(tree(destination), QStringList{});
}

TEST_F(TransferServiceTest, TakenNamesAndPlantedLinksAreLeftAlone)
{
    const QString date = day(QStringLiteral("2024-05-01"));
    ASSERT_TRUE(QDir().mkpath(date));
    // The link's target does not exist, so a check that follows links would call the name free.
    // The name is taken all the same.
    ASSERT_EQ(::symlink("/nonexistent-target", QFile::encodeName(date + QStringLiteral("/a.mov")).constData()), 0);
    {
        QFile foreign(date + QStringLiteral("/a 2.mov"));
        ASSERT_TRUE(foreign.open(QIODevice::WriteOnly));
        foreign.write("foreign");
    }
    const Item a = item(QStringLiteral("a.mov"), "mine");
    Outcome outcome = run({a});
    EXPECT_EQ(outcome.moved.at(a.path), date + QStringLiteral("/a 3.mov"));
    EXPECT_EQ(QFileInfo(date + QStringLiteral("/a.mov")).symLinkTarget(), QStringLiteral("/nonexistent-target"));
    EXPECT_EQ(readAll(date + QStringLiteral("/a 2.mov")), "foreign");

    // A link planted as the backup folder or the date folder is never written through.
    const QString elsewhere = home.root() + QStringLiteral("/elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    // The link is planted at one level per round, first in place of the backup folder, then of the
    // date folder inside a real backup folder.
    for (const QString& planted : {destination + u'/' + backupFolderName, date}) {
        SCOPED_TRACE(planted.toStdString());
        QDir(destination).removeRecursively();
        // Makes only the parent, so that the name itself is free for the link.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(planted).path()));
        ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(planted).constData()), 0);
        const Item b = item(QStringLiteral("b.mov"), "b");
        outcome = run({b});
        EXPECT_TRUE(outcome.moved.empty());
        // Only the first five characters are compared, enough to tell the kind of failure without
        // fixing the detail that follows.
        EXPECT_TRUE(outcome.failures.at(b.path).startsWith(describe(Kind::copyFailed, QString()).left(5)));
        EXPECT_TRUE(QFile::exists(b.path));
        EXPECT_EQ(tree(elsewhere), QStringList{});
        // Cleaning up after the failure must not remove the link, which the run did not make.
        EXPECT_TRUE(QFileInfo(planted).isSymLink());
    }
}

TEST_F(TransferServiceTest, OnlyRegularFilesAreCopied)
{
    // Nobody writes to this pipe, so opening it for reading in the ordinary way would hang the
    // run.
    const QString fifo = home.path(QStringLiteral("pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString link = home.path(QStringLiteral("link"));
    const Item target = item(QStringLiteral("target"), "t");
    // The target is a regular file, so this fails only if the link itself is judged and not what
    // it points to.
    ASSERT_EQ(::symlink(QFile::encodeName(target.path).constData(), QFile::encodeName(link).constData()), 0);
    const Outcome outcome = run({Item{fifo, 1, 1, {}}, Item{link, 1, 1, {}}});
    EXPECT_TRUE(outcome.moved.empty());
    EXPECT_EQ(outcome.failures.size(), 2u);
    EXPECT_TRUE(recycler.asked.isEmpty());
    EXPECT_TRUE(QFileInfo(link).isSymLink());
}

TEST(TransferFileHash, IsTheContentsSha256OrTheReadError)
{
    test::TempHome home;
    EXPECT_EQ(fileHash(home.writeFile(QStringLiteral("abc"), "abc")).value(),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // More than one read's worth.
    const QByteArray big(3 * 1'048'576 + 7, 'q');
    EXPECT_EQ(fileHash(home.writeFile(QStringLiteral("big"), big)).value(),
              QString::fromLatin1(QCryptographicHash::hash(big, QCryptographicHash::Sha256).toHex()));
    EXPECT_FALSE(fileHash(home.path(QStringLiteral("missing"))).has_value());
}

}  // namespace

// A file something is mounted over (a bind mount of another file) is left where it is with the Trash's
// reason, before anything is copied; the other files go on.
TEST_F(TransferServiceTest, AFileWithAMountOverItIsNeitherCopiedNorMoved)
{
    if (!test::isRoot())
        GTEST_SKIP() << "bind mounts need root";
    const Item covered = item(QStringLiteral("Movies/covered.mov"), "under");
    const QString over = home.writeFile(QStringLiteral("elsewhere/over.mov"), "over");
    const Item plain = item(QStringLiteral("Movies/plain.mov"), "plain");
    test::TestMounts mounts;
    // Even root may be denied mounts, as in many containers, so a failed bind skips the test.
    // errno is read at once, before another call can change it.
    if (!mounts.bind(over, covered.path))
        GTEST_SKIP() << "bind mount: " << std::strerror(errno);

    // A mount point cannot be renamed or unlinked, so a copy of the covered file would be wasted
    // work: its source could not go to the Trash.
    const Outcome outcome = run({covered, plain});
    ASSERT_EQ(outcome.failures.size(), 1u);
    EXPECT_EQ(outcome.failures.at(covered.path),
              describe(Kind::trashFailed, LanguageStore::shared().bundle().text(QStringLiteral("clean.error.mountPoint"))));
    EXPECT_EQ(recycler.asked, QStringList{plain.path});
    // No covered.mov here, so the file was refused without leaving a copy.
    EXPECT_EQ(tree(day(QStringLiteral("2024-05-01")) + QStringLiteral("/Movies")), QStringList{"plain.mov"});
}

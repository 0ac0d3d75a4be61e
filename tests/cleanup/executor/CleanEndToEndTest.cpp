#include "cleanup/executor/HelperClient.h"
#include "support/HelperHarness.h"
#include "support/LoopDisk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

const QString kAction = QStringLiteral("com.hollisk.quorvane.authhelper.manage");

bool exists(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// A file owned by the account.
QString userFile(const HelperHarness& h, const QString& path, const QByteArray& content = "data")
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
    file.close();
    EXPECT_EQ(::chown(QFile::encodeName(path).constData(), h.uid(), h.gid()), 0);
    return path;
}

void ownTree(const HelperHarness& h, const QString& top, const QString& below)
{
    QString path = top;
    for (const QString& piece : below.split(u'/', Qt::SkipEmptyParts)) {
        path += u'/' + piece;
        QDir().mkpath(path);
        ::chown(QFile::encodeName(path).constData(), h.uid(), h.gid());
        ::chmod(QFile::encodeName(path).constData(), 0700);
    }
}

// The helper test build under socket activation with the account granted; with a disk, a loop mount the
// account can reach.
class CleanEndToEnd : public ::testing::Test {
protected:
    std::unique_ptr<LoopDisk> disk;
    std::unique_ptr<HelperHarness> harness;

    void startHelper(bool withDisk, bool activator)
    {
        if (const auto missing = HelperHarness::missingPrerequisite())
            GTEST_SKIP() << missing->toStdString();
        QString why;
        if (withDisk) {
            disk = LoopDisk::create(&why);
            if (!disk)
                GTEST_SKIP() << why.toStdString();
            ::chmod(QFile::encodeName(QFileInfo(disk->mountPoint()).path()).constData(), 0711);
            ::chmod(QFile::encodeName(disk->mountPoint()).constData(), 0755);
        }
        auto started =
            HelperHarness::start(QStringLiteral(TARNWICK_CLEAN_ITEST_HELPER), QStringLiteral(TARNWICK_POLKIT_POLICY));
        ASSERT_TRUE(started) << started.error().toStdString();
        harness = std::move(*started);
        ASSERT_TRUE(harness->listen());
        if (activator) {
            ASSERT_TRUE(harness->startActivator());
        }
        ASSERT_TRUE(harness->grantUser(kAction));
    }
    bool stopped() const { return IsSkipped() || HasFatalFailure(); }
};

}  // namespace

// The test user cleans its own files, a root-owned log through the helper and the entries of its Trash on
// another mounted file system; what trash-cli shows afterwards is what was recycled.
TEST_F(CleanEndToEnd, userFilesSystemLogAndAVolumeTrash)
{
    startHelper(true, true);
    if (stopped())
        return;
    HelperHarness& h = *harness;

    const QString home = h.home();
    const QString a = userFile(h, home + "/cache/a.bin");
    const QString b = userFile(h, home + "/cache/b.bin");
    const QString gone = userFile(h, home + "/cache/gone.bin");
    ownTree(h, home, "cache");
    const QString log = h.makeRootLog("");

    // The account's Trash on the loop mount, reachable by it.
    const QString top = disk->mountPoint();
    const QString volumeTrash = top + "/.Trash-" + QString::number(h.uid()) + "/files";
    ownTree(h, top, ".Trash-" + QString::number(h.uid()) + "/files");
    ownTree(h, top, ".Trash-" + QString::number(h.uid()) + "/info");
    const QString v1 = userFile(h, volumeTrash + "/old1");
    const QString v2 = userFile(h, volumeTrash + "/old2");

    // A file gone by the time it is cleaned has no identity to match: a failure, nothing else touched.
    ::unlink(QFile::encodeName(gone).constData());
    const auto run =
        h.runAsUser(QByteArray(TARNWICK_CLEAN_ITEST_PROGRAM),
                    {QFile::encodeName(h.socketPath()), "--user", QFile::encodeName(a), QFile::encodeName(b),
                     QFile::encodeName(gone), "--system", QFile::encodeName(log), "--volume",
                     QFile::encodeName(volumeTrash), QFile::encodeName(v1), QFile::encodeName(v2)});
    const QString trashFiles = home + "/.local/share/Trash/files";
    h.removeLater(trashFiles + "/" + QFileInfo(log).fileName());
    const QStringList lines = run.output.split(u'\n', Qt::SkipEmptyParts);
    EXPECT_EQ(lines, QStringList({"failure " + gone + "\tclean.error.fileChanged", "cleaned 5 outright 2"}))
        << run.output.toStdString();
    for (const QString& path : {a, b, log, v1, v2})
        EXPECT_FALSE(exists(path)) << path.toStdString();
    EXPECT_TRUE(exists(trashFiles + "/a.bin"));
    EXPECT_TRUE(exists(trashFiles + "/" + QFileInfo(log).fileName()));
    EXPECT_TRUE(exists(volumeTrash));

    const auto listed = h.runAsUser(QFile::encodeName(QStandardPaths::findExecutable("trash-list")), {});
    QStringList originals;
    for (const QString& line : listed.output.split(u'\n', Qt::SkipEmptyParts))
        originals << line.section(u' ', 2);
    originals.sort();
    QStringList expected{a, b, log};
    expected.sort();  // where the temporary folder is decides the order
    EXPECT_EQ(originals, expected);
}

// A helper that never answers (its socket accepts, nobody serves it): after the time-out each system file
// and each volume-Trash file fails with the time-out text and stays where it is; the user's own files are
// cleaned all the same.
TEST_F(CleanEndToEnd, helperThatTimesOut)
{
    startHelper(false, false);  // no activator: connections wait in the backlog
    if (stopped())
        return;
    HelperHarness& h = *harness;

    const QString own = userFile(h, h.home() + "/cache/own.bin");
    ownTree(h, h.home(), "cache");
    const QString log = h.makeRootLog("");
    const QString volumeTrash = h.base() + "/mnt/.Trash-" + QString::number(h.uid()) + "/files";
    ownTree(h, h.base(), "mnt/.Trash-" + QString::number(h.uid()) + "/files");
    const QString entry = userFile(h, volumeTrash + "/old");
    const auto run = h.runAsUser(QByteArray(TARNWICK_CLEAN_ITEST_PROGRAM),
                                 {QFile::encodeName(h.socketPath()), "--timeout-ms", "400", "--user",
                                  QFile::encodeName(own), "--system", QFile::encodeName(log), "--volume",
                                  QFile::encodeName(volumeTrash), QFile::encodeName(entry)});
    const QString timedOut = HelperClient::HelperError::timedOut().errorDescription();
    QStringList lines = run.output.split(u'\n', Qt::SkipEmptyParts);
    lines.removeIf([](const QString& line) { return line.startsWith("log "); });
    // The failures come by path, and where the temporary folder is decides their order.
    QStringList failures{"failure " + entry + "\t" + timedOut, "failure " + log + "\t" + timedOut};
    failures.sort();
    EXPECT_EQ(lines, failures + QStringList{"cleaned 1 outright 0"}) << run.output.toStdString();
    EXPECT_TRUE(exists(log));
    EXPECT_TRUE(exists(entry));
    EXPECT_FALSE(exists(own));
}

// The volume is unplugged (lazily unmounted) once the helper has begun emptying its Trash: the run ends, the
// figures are what happened on the disk (seen after mounting it again), and nothing outside that Trash's
// files/ is touched.
TEST_F(CleanEndToEnd, volumeUnpluggedWhileItsTrashIsEmptied)
{
    startHelper(true, true);
    if (stopped())
        return;
    HelperHarness& h = *harness;

    const QString top = disk->mountPoint();
    const QString trash = ".Trash-" + QString::number(h.uid());
    ownTree(h, top, trash + "/files");
    ownTree(h, top, trash + "/info");
    const QString volumeTrash = top + u'/' + trash + "/files";
    QList<QByteArray> args = {QFile::encodeName(h.socketPath()), "--volume", QFile::encodeName(volumeTrash)};
    const int count = 6000;
    for (int i = 0; i < count; ++i) {
        userFile(h, volumeTrash + QStringLiteral("/d%1/e%2").arg(i % 30).arg(i));
        if (i < 30)
            ::chown(QFile::encodeName(volumeTrash + QStringLiteral("/d%1").arg(i)).constData(), h.uid(), h.gid());
    }
    for (int i = 0; i < 30; ++i)
        args << QFile::encodeName(volumeTrash + QStringLiteral("/d%1").arg(i));
    const QString beside = userFile(h, top + "/beside/keep");
    const QString record = userFile(h, top + u'/' + trash + "/info/other.trashinfo");

    auto process = h.startAsUser(QByteArray(TARNWICK_CLEAN_ITEST_PROGRAM), args);
    // Unplugged as soon as the first entry has gone.
    const auto begun = [&] {
        for (int i = 0; i < 30; ++i)
            if (!exists(volumeTrash + QStringLiteral("/d%1/e%1").arg(i)))
                return true;
        return false;
    };
    for (int waited = 0; !begun() && waited < 60000; ++waited)
        ::usleep(1000);
    ASSERT_TRUE(disk->unmount(true));
    const auto run = process->finish(std::chrono::seconds(120));
    EXPECT_EQ(run.status, 0) << run.output.toStdString();
    h.waitForActivator(std::chrono::seconds(20));  // the helper lets go of the detached file system
    ASSERT_TRUE(disk->mountAgain());

    int left = 0;
    for (int i = 0; i < 30; ++i)
        left += exists(volumeTrash + QStringLiteral("/d%1").arg(i)) ? 1 : 0;
    int failures = 0;
    QString figures;
    for (const QString& line : run.output.split(u'\n', Qt::SkipEmptyParts)) {
        failures += line.startsWith("failure ") ? 1 : 0;
        if (line.startsWith("cleaned "))
            figures = line;
    }
    EXPECT_EQ(figures, QStringLiteral("cleaned %1 outright %1").arg(30 - left)) << run.output.toStdString();
    EXPECT_GE(failures, left);
    EXPECT_TRUE(exists(volumeTrash));
    EXPECT_TRUE(exists(beside));
    EXPECT_TRUE(exists(record));
}

/*
 * Runs a separate clean program as the harness's account, with a started helper and a loop-mounted
 * second file system, and judges it by its printed lines, the files left on disk and what
 * trash-list reports. The helper must be started, listening and granted the action before the
 * program runs. The test process creates the fixtures and then hands them to the account.
 */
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

// Looks at the entry itself, so a dangling link counts as there; an lstat that fails for any
// reason reads as absent.
bool exists(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// A file owned by the account.
QString userFile(const HelperHarness& h, const QString& path, const QByteArray& content = "data")
{
    // Folders made here belong to the test process and only the file changes owner, which is why
    // the test also needs ownTree.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
    file.close();
    EXPECT_EQ(::chown(QFile::encodeName(path).constData(), h.uid(), h.gid()), 0);
    return path;
}

// Hands over each folder on the way from `top` down, but neither `top` itself nor files inside:
// for "a/b" that is top/a, then top/a/b. Folders that already exist are kept and just get their
// owner and mode set.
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

}  // namespace

// The test user cleans its own files, a root-owned log through the helper and the entries of its Trash on
// another mounted file system; what trash-cli shows afterwards is what was recycled.
TEST(CleanEndToEnd, userFilesSystemLogAndAVolumeTrash)
{
    if (const auto missing = HelperHarness::missingPrerequisite())
        GTEST_SKIP() << missing->toStdString();
    QString why;
    auto disk = LoopDisk::create(&why);
    if (!disk)
        GTEST_SKIP() << why.toStdString();
    auto started = HelperHarness::start(QStringLiteral(TARNWICK_CLEAN_ITEST_HELPER),
                                        QStringLiteral(TARNWICK_POLKIT_POLICY));
    ASSERT_TRUE(started) << started.error().toStdString();
    HelperHarness& h = **started;
    ASSERT_TRUE(h.listen());
    ASSERT_TRUE(h.startActivator());
    ASSERT_TRUE(h.grantUser(kAction));

    const QString home = h.home();
    const QString a = userFile(h, home + "/cache/a.bin");
    const QString b = userFile(h, home + "/cache/b.bin");
    const QString gone = userFile(h, home + "/cache/gone.bin");
    // Moving a file away needs write permission on its folder, and userFile left this one to the
    // test process.
    ownTree(h, home, "cache");
    const QString log = h.makeRootLog("");

    // The account's Trash on the loop mount, reachable by it.
    const QString top = disk->mountPoint();
    ::chmod(QFile::encodeName(QFileInfo(top).path()).constData(), 0711);
    ::chmod(QFile::encodeName(top).constData(), 0755);
    const QString volumeTrash = top + "/.Trash-" + QString::number(h.uid()) + "/files";
    ownTree(h, top, ".Trash-" + QString::number(h.uid()) + "/files");
    ownTree(h, top, ".Trash-" + QString::number(h.uid()) + "/info");
    const QString v1 = userFile(h, volumeTrash + "/old1");
    const QString v2 = userFile(h, volumeTrash + "/old2");

    // A file gone by the time it is cleaned has no identity to match: a failure, nothing else touched.
    ::unlink(QFile::encodeName(gone).constData());
    const auto run = h.runAsUser(QByteArray(TARNWICK_CLEAN_ITEST_PROGRAM),
                                 {QFile::encodeName(h.socketPath()), "--user", QFile::encodeName(a),
                                  QFile::encodeName(b), QFile::encodeName(gone), "--system", QFile::encodeName(log),
                                  "--volume", QFile::encodeName(volumeTrash), QFile::encodeName(v1),
                                  QFile::encodeName(v2)});
    const QString trashFiles = home + "/.local/share/Trash/files";
    h.removeLater(trashFiles + "/" + QFileInfo(log).fileName());
    const QStringList lines = run.output.split(u'\n', Qt::SkipEmptyParts);
    // The five cleaned are a, b, the log, v1 and v2; the two outright are v1 and v2, which already
    // lay in a Trash.
    EXPECT_EQ(lines, QStringList({"failure " + gone + "\tclean.error.fileChanged", "cleaned 5 outright 2"}))
        << run.output.toStdString();
    for (const QString& path : {a, b, log, v1, v2})
        EXPECT_FALSE(exists(path)) << path.toStdString();
    EXPECT_TRUE(exists(trashFiles + "/a.bin"));
    EXPECT_TRUE(exists(trashFiles + "/" + QFileInfo(log).fileName()));
    EXPECT_TRUE(exists(volumeTrash));

    const auto listed = h.runAsUser(QFile::encodeName(QStandardPaths::findExecutable("trash-list")), {});
    QStringList originals;
    // A line reads date, time, path, so everything from the third field on is the path, spaces
    // included.
    for (const QString& line : listed.output.split(u'\n', Qt::SkipEmptyParts))
        originals << line.section(u' ', 2);
    originals.sort();
    // v1 and v2 are absent because they were deleted, not moved. The list is compared sorted, so
    // the log's path has to sort after those in the home.
    EXPECT_EQ(originals, QStringList({a, b, log}));
}

#include "HelperFixture.h"

#include "support/HelperHarness.h"
#include "support/SystemFolders.h"

#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <vector>

using namespace tarnwick;
using namespace tarnwick::helper::test;

namespace {

QString tool(const char* name)
{
    return QStandardPaths::findExecutable(QString::fromLatin1(name), {"/usr/sbin", "/sbin", "/usr/bin"});
}

bool accountExists(const QString& name)
{
    return ::getpwnam(name.toLocal8Bit().constData()) != nullptr;
}

// Runs killed mid-test leave their accounts, folders and items behind; the next harness's sweep takes
// exactly those, and nothing a live harness or test still holds.
TEST(HarnessSweep, removesWhatKilledRunsLeftAndNothingThatLives)
{
    if (const auto missing = test::HelperHarness::missingPrerequisite())
        GTEST_SKIP() << missing->toStdString();
    const QString tag = QString::number(QRandomGenerator::global()->generate64() & 0xffffffffffULL, 16);
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString root = scratch.path();
    QStringList made;
    const auto cleanUp = qScopeGuard([&] {
        for (const QString& account : made)
            test::HelperHarness::removeAccount(account);
    });
    const auto addAccount = [&](const QString& name, const QString& home) {
        made << name;
        return QProcess::execute(tool("useradd"), {"-M", "-U", "-d", home, "-s", "/usr/sbin/nologin", name}) == 0;
    };
    // Each folder is held as a live harness's while its accounts are made: sweeps of tests running beside
    // this one must not take them before they are whole.
    const auto hold = [&](const QString& folder) {
        return QDir().mkpath(folder + "/home") ? test::HelperHarness::holdLiveFolder(folder) : -1;
    };
    std::vector<int> holds;
    const auto release = qScopeGuard([&] {
        for (int fd : holds)
            ::close(fd);
    });

    // Killed after its folder went: nothing is left but the account.
    const QString gone = "twk-sw-" + tag + "-g";
    const int goneHold = hold(root + "/gone");
    ASSERT_GE(goneHold, 0);
    ASSERT_TRUE(addAccount(gone, root + "/gone/home"));
    // Killed with its folder in place: the lock file is there and nobody holds it.
    const QString dead = "twk-sw-" + tag + "-d", deadOther = "twk-sw-" + tag + "-v";
    const int deadHold = hold(root + "/dead");
    ASSERT_GE(deadHold, 0);
    ASSERT_TRUE(addAccount(dead, root + "/dead/home"));
    ASSERT_TRUE(addAccount(deadOther, root + "/dead/victim"));
    const passwd* pw = ::getpwnam(dead.toLocal8Bit().constData());
    ASSERT_TRUE(pw);
    const uid_t deadUid = pw->pw_uid;
    // A live harness holds its lock; a folder with no lock file is not a harness's to judge.
    const QString live = "twk-sw-" + tag + "-l", plain = "twk-sw-" + tag + "-p";
    holds.push_back(hold(root + "/live"));
    ASSERT_GE(holds.back(), 0);
    ASSERT_TRUE(addAccount(live, root + "/live/home"));
    ASSERT_TRUE(QDir().mkpath(root + "/plain/home"));
    ASSERT_TRUE(addAccount(plain, root + "/plain/home"));

    // A killed run's items in a shared folder, beside something that is no test's item.
    test::SystemFolders system;
    ASSERT_TRUE(system.make("/Library/Caches"));
    const QString item = "/Library/Caches/tarnwick-race-" + tag + "-across-0";
    const QString other = "/Library/Caches/kept-" + tag;
    ASSERT_TRUE(QDir().mkpath(item + "/d/d"));
    ASSERT_TRUE(writeFile(item + "/d/d/f"));
    for (const QString& p : {item, item + "/d", item + "/d/d", item + "/d/d/f"})
        ::chown(QFile::encodeName(p).constData(), deadUid, deadUid);
    ASSERT_TRUE(QDir().mkpath(other));
    const auto removeOther = qScopeGuard([&] { QDir().rmdir(other); });

    // The two runs are killed: their locks go with their processes, and one's folder goes too.
    ::close(goneHold);
    QDir(root + "/gone").removeRecursively();
    ::close(deadHold);

    // While a test holds the shared folders, their items stay. (A sweep beside this one may be the one
    // that takes the dead runs' leftovers.)
    test::HelperHarness::sweepLeftovers();
    EXPECT_FALSE(accountExists(gone));
    EXPECT_FALSE(accountExists(dead));
    EXPECT_FALSE(accountExists(deadOther));
    EXPECT_FALSE(QFileInfo::exists(root + "/dead"));
    EXPECT_TRUE(accountExists(live));
    EXPECT_TRUE(QFileInfo::exists(root + "/live/home"));
    EXPECT_TRUE(accountExists(plain));
    EXPECT_TRUE(QFileInfo::exists(root + "/plain/home"));
    EXPECT_TRUE(QFileInfo::exists(item + "/d/d/f"));

    // With them held, the items go and what is not a test's item stays, and with it the folder.
    EXPECT_TRUE(test::HelperHarness::sweepSystemFolders(system).contains(item));
    EXPECT_FALSE(QFileInfo::exists(item));
    EXPECT_TRUE(QFileInfo::exists(other));
    ASSERT_TRUE(QDir().rmdir(other));
    // A shared folder the sweep finds empty goes too.
    test::HelperHarness::sweepSystemFolders(system);
    EXPECT_FALSE(QFileInfo::exists("/Library/Caches") && QDir("/Library/Caches").isEmpty());
}

}  // namespace

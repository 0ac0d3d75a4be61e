/*
 * Checks PolkitAuthority's verdicts and the policy's defaults against a running polkitd rather
 * than a mock. The fixture creates a throwaway account and starts the daemon before a test, then
 * drops the daemon and removes the account; without root or the needed programs it skips. Two
 * tests describe an idle process under that account by pid, start time and uid, and pass a
 * callback that says whether the client still waits. A grant lasts until the object returned by
 * grant() is reset.
 */
#include "HelperFixture.h"

#include "helper/PolkitAuthority.h"
#include "support/HelperHarness.h"
#include "support/PolkitFixture.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <pwd.h>

using namespace tarnwick;
using namespace tarnwick::helper;
using namespace std::chrono_literals;

namespace {

const char* const kPolicy = TARNWICK_POLKIT_POLICY;

// The helper's polkit client and its action against a real polkitd, for a user of the test's own.
class PolkitAgainstDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "polkitd and its rules need root";
        if (!QFileInfo(QStringLiteral("/usr/lib/polkit-1/polkitd")).isExecutable() ||
            QStandardPaths::findExecutable("dbus-daemon").isEmpty())
            GTEST_SKIP() << "polkitd or dbus-daemon is not installed";
        // The mask keeps 40 random bits, at most ten hex digits, so the name has at most 17
        // characters and stays below the 32 that Linux allows for a user name.
        userName_ = "twk-pk-" + QString::number(QRandomGenerator::global()->generate64() & 0xffffffffffULL, 16);
        // Its home lies in a folder held as a harness's, so a run killed here is swept as theirs are.
        live_ = tarnwick::test::HelperHarness::holdLiveFolder(dir_.path());
        ASSERT_GE(live_, 0);
        // -M creates no home folder and -U gives the account a group of its own. The sbin folders
        // are named because they may not be on PATH.
        ASSERT_EQ(QProcess::execute(QStandardPaths::findExecutable("useradd", {"/usr/sbin", "/sbin"}),
                                    {"-M", "-U", "-d", dir_.path() + "/home", "-s", "/usr/sbin/nologin", userName_}),
                  0);
        // getpwnam returns static storage that a later lookup may overwrite, so the ids are copied
        // out at once.
        const passwd* pw = ::getpwnam(userName_.toLocal8Bit().constData());
        ASSERT_NE(pw, nullptr);
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        auto polkit = tarnwick::test::PolkitFixture::start(kPolicy);
        ASSERT_TRUE(polkit) << polkit.error().toStdString();
        polkit_ = std::move(*polkit);
    }

    // Runs even when SetUp skipped or failed halfway, so each step must cope with a member still
    // at its initial value. The daemon goes before the account its rules may name.
    void TearDown() override
    {
        polkit_.reset();
        if (!userName_.isEmpty())
            tarnwick::test::HelperHarness::removeAccount(userName_);
        if (live_ >= 0)
            ::close(live_);
    }

    // Valid only after SetUp has succeeded, because it dereferences polkit_.
    PolkitAuthority::Options options() const
    {
        PolkitAuthority::Options o;
        o.busAddress = polkit_->busAddress();
        return o;
    }

    QTemporaryDir dir_;
    int live_ = -1;
    QString userName_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::unique_ptr<tarnwick::test::PolkitFixture> polkit_;
};

TEST_F(PolkitAgainstDaemon, pkactionAcceptsTheInstalledAction)
{
    QProcess pkaction;
    pkaction.setProcessEnvironment(polkit_->environment());
    pkaction.start("pkaction", {"--verbose", "--action-id", kManageAction});
    ASSERT_TRUE(pkaction.waitForFinished(10000));
    const QString output = QString::fromUtf8(pkaction.readAllStandardOutput());
    EXPECT_EQ(pkaction.exitCode(), 0) << pkaction.readAllStandardError().toStdString();
    // The newline in each pattern pins the end of the value, while " +" absorbs the column
    // padding.
    EXPECT_TRUE(output.contains(QRegularExpression("implicit any: +no\n"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QRegularExpression("implicit inactive: +no\n"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QRegularExpression("implicit active: +auth_admin_keep\n"))) << output.toStdString();
}

TEST_F(PolkitAgainstDaemon, grantsOnlyWhatTheRulesGrant)
{
    PolkitAuthority authority(options());
    const tarnwick::test::IdleUserProcess subject(uid_, gid_);
    ASSERT_NE(subject.startTime(), 0u);
    const AuthorizationSubject process{subject.pid(), subject.startTime(), uid_};
    const auto always = [] { return true; };

    // Active sessions need an administrator, and this process has neither a session nor an agent.
    const AuthorizationResult defaults = authority.checkAuthorization(process, kManageAction, always);
    EXPECT_FALSE(defaults.authorized);
    EXPECT_FALSE(defaults.detail.isEmpty());

    auto grant = polkit_->grant(kManageAction, userName_, uid_, gid_);
    ASSERT_TRUE(grant) << grant.error().toStdString();
    EXPECT_TRUE(authority.checkAuthorization(process, kManageAction, always).authorized);
    // The rule names this action and this user only; and polkit knows a start time that is not the process's.
    EXPECT_FALSE(authority.checkAuthorization(process, "org.freedesktop.policykit.exec", always).authorized);
    const tarnwick::test::IdleUserProcess stranger(65534, 65534);
    EXPECT_FALSE(
        authority.checkAuthorization({stranger.pid(), stranger.startTime(), 65534}, kManageAction, always).authorized);
    // A pid alone can be reused, so the start time is part of the identity. One tick off describes
    // another process, and the verdict must be no although the grant still stands.
    const AuthorizationResult replaced =
        authority.checkAuthorization({subject.pid(), subject.startTime() + 1, uid_}, kManageAction, always);
    EXPECT_FALSE(replaced.authorized);
    EXPECT_TRUE(replaced.detail.startsWith("polkit: ")) << replaced.detail.toStdString();

    // Same subject and action as the granted check, so only the withdrawn rule can explain the
    // changed verdict.
    grant->reset();
    EXPECT_FALSE(authority.checkAuthorization(process, kManageAction, always).authorized);
}

TEST_F(PolkitAgainstDaemon, refusesWhenPolkitCannotBeReachedOrTheClientIsGone)
{
    // The grant is in place for both checks below, so neither refusal can come from the policy.
    auto grant = polkit_->grant(kManageAction, userName_, uid_, gid_);
    ASSERT_TRUE(grant) << grant.error().toStdString();
    const tarnwick::test::IdleUserProcess subject(uid_, gid_);
    const AuthorizationSubject process{subject.pid(), subject.startTime(), uid_};

    PolkitAuthority::Options nowhere = options();
    nowhere.busAddress = "unix:path=" + QDir::tempPath() + "/no-such-bus-" + userName_;
    const AuthorizationResult unreachable =
        PolkitAuthority(nowhere).checkAuthorization(process, kManageAction, [] { return true; });
    EXPECT_FALSE(unreachable.authorized);
    EXPECT_TRUE(unreachable.detail.startsWith("no system bus")) << unreachable.detail.toStdString();

    // Even a grant counts for nothing once the client no longer waits for it.
    const AuthorizationResult gone =
        PolkitAuthority(options()).checkAuthorization(process, kManageAction, [] { return false; });
    EXPECT_FALSE(gone.authorized);
}

}  // namespace

/*
 * Runs migrations and a restore against faults made for real: a full disk, a detached disk, a
 * running program and a folder that appears at the source path. A progress callback or a hook
 * before a file operation sets off the fault at a chosen step. A manifest taken beforehand is then
 * compared with what lies at the source, at the target or beside them, because a failed move must
 * leave the data whole somewhere and say where.
 */
#include "relocation/RelocationEngineFixtures.h"

#include "core/LanguageStore.h"
#include "relocation/VolumeInfo.h"

#include <QProcess>

#include <csignal>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

namespace tarnwick::test {
namespace {

using Kind = RelocationError::Kind;
using RelocationEngine::ItemKind;
using RelocationEngine::pathKind;

// Takes every block the image has left, root's reserve included.
void fillUp(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    off_t end = 0;
    // Tries 4 MiB pieces until one fails, then 1 MiB, 256 KiB and so on down to 4 KiB. The large
    // steps are quick and the small ones take the remainder. posix_fallocate returns its error
    // directly, so zero means the piece was reserved and the end moves on.
    for (off_t chunk = 4 << 20; chunk >= 4096; chunk /= 4)
        while (::posix_fallocate(fd, end, chunk) == 0)
            end += chunk;
    ::close(fd);
}

TEST_F(EngineScene, TheDiskFillingUpAfterTheSpaceCheck)
{
    const Case c = newCase();
    buildDataTree(c.data, 300);
    const Manifest before = manifest(c.data);
    bool filled = false;
    const auto result = migrate(c, [&](RelocationPhase phase, double) {
        // The callback may come many times in one phase, and the filler file is created with
        // O_EXCL, so the flag lets it happen once. Copying begins after the free space was
        // checked, so that check still passes.
        if (phase == RelocationPhase::copying && !filled) {
            filled = true;
            fillUp(disk_->mountPoint() + QStringLiteral("/filler"));
        }
    });
    ASSERT_TRUE(filled);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::copyFailed);
    EXPECT_EQ(result.error().text, fileErrorDescription(ENOSPC));
    EXPECT_EQ(manifest(c.data), before);
    expectNoLeftovers(c);
    // The folder made for this app on the disk must be gone too, not just the partial copy inside
    // it.
    EXPECT_EQ(pathKind(c.destination + QStringLiteral("/Hollisk 数据迁移/qq")), ItemKind::missing);
}

// The disk detached (umount -l) at three moments. The data stays whole at the source path, and nothing is
// written into the empty mount-point folder left behind.
TEST_F(EngineScene, TheDiskDetachedWhileCopyingVerifyingOrBeforeTheCleanUp)
{
    struct Row {
        RelocationPhase phase;
        double at;
        std::vector<Kind> expected;
    };
    const std::vector<Row> rows = {
        {RelocationPhase::copying, 0.0, {Kind::volumeDisconnected}},
        {RelocationPhase::verifying, 0.0, {Kind::volumeDisconnected}},
        {RelocationPhase::cleaningUp, 0.5, {Kind::linkFailed}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(relocationPhaseName(row.phase).toStdString());
        // The first two rows leave the disk detached, so the next row has to mount it before it
        // can build a case.
        if (!disk_->isMounted()) {
            ASSERT_TRUE(disk_->mountAgain());
        }
        const Case c = newCase();
        buildDataTree(c.data, 300);
        const Manifest before = manifest(c.data);
        bool detached = false;
        const auto result = migrate(c, [&](RelocationPhase phase, double fraction) {
            // Takes the result of the unmount, so a failed attempt is made again at the next
            // progress call. With 0.5 the last row waits until the clean-up has got half way.
            if (phase == row.phase && fraction >= row.at && !detached)
                detached = disk_->unmount(true);
        });
        ASSERT_TRUE(detached);
        ASSERT_FALSE(result);
        EXPECT_NE(std::find(row.expected.begin(), row.expected.end(), result.error().kind), row.expected.end())
            << result.error().errorDescription().toStdString();
        EXPECT_EQ(pathKind(c.data), ItemKind::directory) << "the original is back in place";
        EXPECT_EQ(manifest(c.data), before);
        EXPECT_TRUE(hiddenSiblings(c, ".hollisk-").isEmpty());
        // Checked while the disk is still away: the folder seen here is the bare mount point, and
        // once mounted again it would list the disk's contents.
        EXPECT_TRUE(QDir(disk_->mountPoint()).isEmpty()) << "something was written beside the detached disk";
        if (row.phase == RelocationPhase::cleaningUp) {
            EXPECT_EQ(result.error().text, fileErrorDescription(ENODEV));
            // The copy was complete; it is still on the disk when it comes back.
            ASSERT_TRUE(disk_->mountAgain());
            EXPECT_EQ(manifest(c.target()), before);
        }
    }
}

// A tiny program inside a fixture bundle that carries the app's identifier.
class FixtureApp {
public:
    // Lays out a bundle whose Info.plist carries the identifier and copies the sleep program into
    // it. The running process then has an executable path inside that bundle, by which it can be
    // matched to the app.
    FixtureApp(const QString& folder, const QString& bundleID)
    {
        const QString app = folder + QStringLiteral("/QQ.app/Contents");
        writeFile(app + QStringLiteral("/Info.plist"),
                  QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                 "<key>CFBundleIdentifier</key><string>%1</string></dict></plist>\n")
                      .arg(bundleID)
                      .toUtf8());
        QDir().mkpath(app + QStringLiteral("/MacOS"));
        executable_ = app + QStringLiteral("/MacOS/QQ");
        QFile::copy(QStringLiteral("/bin/sleep"), executable_);
        QFile::setPermissions(executable_, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOwner);
    }
    bool start()
    {
        // Sixty seconds outlast the copy, so the program is still running when the swap is about
        // to happen; the destructor ends it earlier.
        process_.start(executable_, {QStringLiteral("60")});
        return process_.waitForStarted(5000);
    }
    // Waits for the end after the kill. The test declares the temporary folder before this object,
    // so the process is gone when the folder with its executable is removed.
    ~FixtureApp()
    {
        process_.kill();
        process_.waitForFinished(5000);
    }

private:
    QString executable_;
    QProcess process_;
};

TEST_F(EngineScene, TheAppStartedDuringTheCopyStopsTheSwap)
{
    // Replaces the scene's source of running apps, so that the process started below is looked for
    // among real ones.
    env_.runningApps = std::make_shared<ProcRunningApps>();
    const Case c = newCase();
    buildDataTree(c.data, 100);
    const Manifest before = manifest(c.data);
    QTemporaryDir apps;
    FixtureApp app(apps.path(), QStringLiteral("com.tencent.qq"));
    bool started = false;
    const auto result = migrate(c, [&](RelocationPhase phase, double) {
        if (phase == RelocationPhase::copying && !started)
            started = app.start();
    });
    ASSERT_TRUE(started);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::appRunning);
    EXPECT_EQ(result.error().text, LanguageStore::shared().bundle().text(QStringLiteral("relocation.app.qq")));
    EXPECT_EQ(pathKind(c.data), ItemKind::directory);
    EXPECT_EQ(manifest(c.data), before);
    EXPECT_EQ(pathKind(c.target()), ItemKind::missing) << "the copy is removed";
    expectNoLeftovers(c);
}

TEST_F(EngineScene, AFolderAppearingAtTheSourcePathIsNeverReplaced)
{
    // While migrating: after the original was set aside and before the link moves in.
    {
        const Case c = newCase();
        buildDataTree(c.data);
        const Manifest before = manifest(c.data);
        // By the time the link is to be made, the original has been renamed away. Writing this
        // file therefore creates a new folder at the source path, as an app starting just then
        // would.
        ops_->before = [&](FaultyOps::Op op, int) {
            if (op == FaultyOps::MakeLink)
                writeFile(c.data + QStringLiteral("/new-profile.db"), "made by the app");
        };
        const auto result = migrate(c);
        // The hook refers to the case of this block, so it has to go before the block ends and the
        // next migration runs.
        ops_->reset();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, Kind::linkFailed);
        const QStringList aside = hiddenSiblings(c, ".hollisk-old-");
        ASSERT_EQ(aside.size(), 1);
        // Neither the target nor the set-aside original can take the occupied path, so both stay
        // complete and the error names them in this order.
        EXPECT_EQ(result.error().keptPaths, (QStringList{c.target(), aside.first()}));
        EXPECT_EQ(manifest(c.target()), before);
        EXPECT_EQ(manifest(aside.first()), before);
        // The new folder holds just the file the app made; "made by the app" has 15 characters,
        // which is the size in the entry.
        EXPECT_EQ(manifest(c.data),
                  (Manifest{{"new-profile.db", "file 15 " + sha256("made by the app").toHex().toStdString()}}));
        EXPECT_TRUE(hiddenSiblings(c, ".hollisk-link-").isEmpty());
    }
    // While rolling back: after the link was removed and before the copy moves back.
    {
        const Case c = newCase();
        buildDataTree(c.data);
        const Manifest before = manifest(c.data);
        const auto record = migrate(c);
        ASSERT_TRUE(record);
        // Set after the migration has finished, so that only renames of the restore meet it.
        ops_->before = [&](FaultyOps::Op op, int) {
            if (op == FaultyOps::Rename)
                writeFile(c.data + QStringLiteral("/new-profile.db"), "made by the app");
        };
        const auto result = RelocationEngine::restore(*record, c.home, flag_, {}, env_);
        ops_->reset();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, Kind::linkFailed);
        EXPECT_EQ(result.error().text, fileErrorDescription(EEXIST));
        // The copy on the disk stays complete, because the restore may not give it up before the
        // data is at home.
        EXPECT_EQ(manifest(c.target()), before);
        EXPECT_EQ(manifest(c.data).size(), 1u);
        EXPECT_TRUE(hiddenSiblings(c, ".hollisk-restore-").isEmpty());
    }
}

}  // namespace
}  // namespace tarnwick::test

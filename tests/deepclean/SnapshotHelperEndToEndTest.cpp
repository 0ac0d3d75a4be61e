#include "QtPrinters.h"
#include "core/LanguageStore.h"
#include "platform/Format.h"
#include "support/HelperHarness.h"
#include "support/LoopDisk.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Linux has no local snapshots: the real helper answers every name "snapshot not found", so the store
// reports one failure and keeps its list.
TEST(SnapshotHelperEndToEnd, EveryNameFailsAndTheListStays)
{
    if (const auto missing = HelperHarness::missingPrerequisite())
        GTEST_SKIP() << missing->toStdString();
    auto harness = HelperHarness::start(QStringLiteral(TARNWICK_ITEST_HELPER), QStringLiteral(TARNWICK_POLKIT_POLICY));
    ASSERT_TRUE(harness) << harness.error().toStdString();
    auto& h = *harness;
    ASSERT_TRUE(h->grantUser(QStringLiteral("com.hollisk.quorvane.authhelper.manage")));
    ASSERT_TRUE(h->listen());
    ASSERT_TRUE(h->startActivator());

    const QString tool = h->base() + QStringLiteral("/tmutil");
    {
        QFile script(tool);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\necho com.apple.TimeMachine.2024-01-01-120000.local\n");
    }
    ASSERT_TRUE(QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                                                QFile::ExeOther));
    const auto run = h->runAsUser(TARNWICK_ITEST_STORE, {QFile::encodeName(h->socketPath()), QFile::encodeName(tool)});
    const QString failed =
        formatLocalized(LanguageStore::shared().bundle().text(QStringLiteral("snapshot.failed")), {1});
    EXPECT_EQ(run.output, QStringLiteral("listed 1\nerror %1\nmessage none\nleft 1").arg(failed));
}

const QString kSnapper = QStringLiteral("/usr/bin/snapper");

// Runs snapper as root without its daemon; its standard output, or none when it failed.
std::optional<QByteArray> snapper(const QStringList& arguments)
{
    QProcess process;
    process.start(kSnapper, QStringList{QStringLiteral("--no-dbus")} + arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput();
}

// A snapper configuration of the test's own on a loop-mounted btrfs image. Snapper rewrites /etc/default/snapper
// whenever a configuration comes or goes, so that happens under a lock shared with other runs of this test.
class SnapperVolume {
public:
    static std::expected<std::unique_ptr<SnapperVolume>, QString> create(const QString& config)
    {
        if (!QFile::exists(kSnapper))
            return std::unexpected(QStringLiteral("snapper is not installed"));
        QString why;
        auto disk = LoopDisk::create({.sizeBytes = 128LL << 20,
                                      .uuid = {},
                                      .label = {},
                                      .mountOptions = {},
                                      .fileSystem = QStringLiteral("btrfs")},
                                     &why);
        if (!disk)
            return std::unexpected(why);
        std::unique_ptr<SnapperVolume> volume(new SnapperVolume);
        volume->disk_ = std::move(disk);
        volume->config_ = config;
        {
            const Lock lock;
            if (!snapper({QStringLiteral("-c"), config, QStringLiteral("create-config"), volume->disk_->mountPoint()}))
                return std::unexpected(QStringLiteral("snapper create-config failed"));
            volume->configured_ = true;
        }
        snapper({QStringLiteral("-c"), config, QStringLiteral("set-config"), QStringLiteral("TIMELINE_CREATE=no")});
        return volume;
    }
    ~SnapperVolume()
    {
        if (configured_) {
            const Lock lock;
            snapper({QStringLiteral("-c"), config_, QStringLiteral("delete-config")});
        }
    }
    QString config() const { return config_; }
    std::optional<int> createSnapshot(const QString& description) const
    {
        const auto out = snapper({QStringLiteral("-c"), config_, QStringLiteral("create"), QStringLiteral("-p"),
                                  QStringLiteral("-d"), description});
        bool ok = false;
        const int number = out ? out->trimmed().toInt(&ok) : 0;
        return ok ? std::optional(number) : std::nullopt;
    }
    // The numbers snapper lists for the configuration, the live file system (0) left out.
    QList<int> numbers() const
    {
        QList<int> found;
        const auto out = snapper({QStringLiteral("--jsonout"), QStringLiteral("-c"), config_, QStringLiteral("list"),
                                  QStringLiteral("--disable-used-space")});
        for (const QJsonValue& s :
             QJsonDocument::fromJson(out.value_or(QByteArray())).object().value(config_).toArray())
            if (const int n = s.toObject().value(QStringLiteral("number")).toInt(); n != 0)
                found << n;
        return found;
    }

private:
    struct Lock {
        Lock() : fd(::open("/run/tarnwick-test-snapper.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600))
        {
            if (fd >= 0)
                ::flock(fd, LOCK_EX);
        }
        ~Lock()
        {
            if (fd >= 0)
                ::close(fd);
        }
        int fd;
    };
    SnapperVolume() = default;
    std::unique_ptr<LoopDisk> disk_;
    QString config_;
    bool configured_ = false;
};

// On Linux the snapshots are snapper's: the helper lists them (only root may read them), the tab shows them, and
// the one ticked in the tab is deleted through the real helper while the others stay.
TEST(SnapshotHelperEndToEnd, SnapperSnapshotsAreListedInTheTabAndTheTickedOneIsDeleted)
{
    if (const auto missing = HelperHarness::missingPrerequisite())
        GTEST_SKIP() << missing->toStdString();
    auto harness = HelperHarness::start(QStringLiteral(TARNWICK_ITEST_HELPER), QStringLiteral(TARNWICK_POLKIT_POLICY));
    ASSERT_TRUE(harness) << harness.error().toStdString();
    auto& h = *harness;
    auto volume = SnapperVolume::create(QStringLiteral("twk") + h->tag());
    if (!volume)
        GTEST_SKIP() << volume.error().toStdString();
    const QString config = (*volume)->config();
    const auto first = (*volume)->createSnapshot(QStringLiteral("first"));
    const auto second = (*volume)->createSnapshot(QStringLiteral("before upgrade"));
    // A description is any text snapper was given: the tab shows a line break and a right-to-left override in it
    // as escapes.
    const auto third = (*volume)->createSnapshot(QStringLiteral("third\u202Etxt.exe\nsecond line"));
    ASSERT_TRUE(first && second && third);
    ASSERT_EQ((*volume)->numbers(), (QList<int>{*first, *second, *third}));

    ASSERT_TRUE(h->grantUser(QStringLiteral("com.hollisk.quorvane.authhelper.manage")));
    ASSERT_TRUE(h->listen());
    ASSERT_TRUE(h->startActivator());
    const auto run = h->runAsUser(TARNWICK_ITEST_STORE, {QFile::encodeName(h->socketPath()), "--snapper",
                                                         config.toUtf8(), QByteArray::number(*second)});
    const QStringList lines = run.output.split(u'\n');
    const auto row = [&](int number, const char* description) {
        return QStringLiteral("%1 #%2 · %3").arg(config).arg(number).arg(QLatin1String(description));
    };
    ASSERT_EQ(lines.size(), 6) << run.output.toStdString();
    const char* thirdShown = "third\\u202Etxt.exe\\nsecond line";
    const QStringList before{row(*first, "first"), row(*second, "before upgrade"), row(*third, thirdShown)};
    const QStringList after{row(*first, "first"), row(*third, thirdShown)};
    EXPECT_EQ(lines[0], QStringLiteral("rows ") + before.join(QStringLiteral(" | ")));
    EXPECT_EQ(lines[1], QStringLiteral("listing error none"));
    EXPECT_EQ(lines[2], QStringLiteral("selected snapper:%1:%2").arg(config).arg(*second));
    EXPECT_EQ(lines[3], QStringLiteral("error none"));
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral("message ")) && lines[4] != QStringLiteral("message none"))
        << lines[4].toStdString();
    EXPECT_EQ(lines[5], QStringLiteral("rows ") + after.join(QStringLiteral(" | ")));

    // Snapper itself agrees: the ticked snapshot is gone, the others stay.
    EXPECT_EQ((*volume)->numbers(), (QList<int>{*first, *third}));
}

}  // namespace

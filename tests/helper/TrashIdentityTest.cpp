#include "LoopFixtures.h"

#include "helper/TrashRequest.h"
#include "helper/allowlist/HelperProtocol.h"
#include "helper/allowlist/TrashPayload.h"
#include "platform/fs/FileIdentity.h"

#include <atomic>
#include <fcntl.h>
#include <thread>

using namespace tarnwick;
using namespace tarnwick::helper;
using namespace tarnwick::helper::test;

namespace {

// The payload the scan writes now: stamped with type and birth (or change) time.
QString stampedPayloadFor(const QString& path)
{
    const auto identity = fileIdentityOfPath(path);
    EXPECT_TRUE(identity) << path.toStdString();
    return identity ? formatTrashPayload(path, *identity) : QString();
}

TEST(TrashIdentity, aFileOrFolderMadeAnewUnderTheSameInodeNumberIsNotTheOneTheScanSaw)
{
    SKIP_UNLESS_ROOT();
    HelperFixture f;
    ItemsOnOtherDisk items(64LL * 1024 * 1024);  // ext4, which hands a freed inode number out again at once
    if (!items.ok())
        GTEST_SKIP() << items.whyNot().toStdString();
    const HelperContext context = items.context(f, f.user());
    const struct {
        const char* name;
        bool folder;
        bool stamped;  // else the plain payload of device and inode, checked as before
        bool remade;   // deleted and made anew after the scan
        bool moved;
    } cases[] = {
        {"rewritten.log", false, true, true, false},
        {"session-log", true, true, true, false},
        {"unchanged.log", false, true, false, true},
        {"plain.log", false, false, true, true},
    };
    for (const auto& c : cases) {
        const QString path = items.path("/var/log/") + c.name;
        const auto make = [&](const QByteArray& text) {
            ASSERT_TRUE(c.folder ? writeFile(path + "/inside", text) : writeFile(path, text)) << c.name;
        };
        make("seen by the scan");
        const auto scanned = lstatPath(path);
        const QString payload = c.stamped ? stampedPayloadFor(path) : payloadFor(path);
        if (c.remade) {
            c.folder ? QDir(path).removeRecursively() : QFile::remove(path);
            make("written after the scan");
            ASSERT_EQ(lstatPath(path)->st_ino, scanned->st_ino) << c.name << ": the inode number was not reused";
        }

        const auto failures = trashItems({payload}, f.trashFiles(), context);

        EXPECT_EQ(failures.value(path).toStdString(), c.moved ? "" : HelperProtocol::kFileChanged) << c.name;
        EXPECT_EQ(bool(lstatPath(path)), !c.moved) << c.name;
        if (!c.moved) {
            EXPECT_EQ(lstatPath(path)->st_uid, 0u) << c.name;
            EXPECT_FALSE(lstatPath(f.trashFiles() + "/" + c.name)) << c.name;
            EXPECT_TRUE(f.sink()->contains(LogLevel::Error, "拒绝身份已变化路径: " + path)) << c.name;
        }
    }
}

TEST(TrashIdentity, aPathTwiceInOneRequestIsMovedOnceAndNotReportedChanged)
{
    SKIP_UNLESS_ROOT();
    HelperFixture f;
    const QString item = f.path("/var/log/twice.log");
    ASSERT_TRUE(writeFile(item));
    const QString plain = payloadFor(item);
    const QString stamped = stampedPayloadFor(item);
    const QString other = f.path("/var/log/other.log");
    ASSERT_TRUE(writeFile(other));

    const auto failures = trashItems({plain, stamped, payloadFor(other), plain}, f.trashFiles(), f.context());

    EXPECT_TRUE(failures.isEmpty()) << failures.first().toStdString();
    EXPECT_FALSE(lstatPath(item));
    EXPECT_TRUE(lstatPath(f.trashFiles() + "/twice.log"));
    EXPECT_FALSE(lstatPath(f.trashFiles() + "/twice.log.2"));
    EXPECT_TRUE(lstatPath(f.trashFiles() + "/other.log"));
    EXPECT_TRUE(f.sink()->contains(LogLevel::Default, "重复条目，按首次处理: " + item));
}

TEST(TrashIdentity, aFolderChangingWhileCheckedSaysSo)
{
    SKIP_UNLESS_ROOT();
    HelperFixture f;
    f.makeUserTrash();
    const QString folder = f.path("/Library/Caches/busy");
    const QByteArray churnPath = native(folder + "/churn");
    // Files come and go below the folder while the helper looks at it, as an application's cache does.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (unsigned n = 0; !stop; ++n) {
            const QByteArray name = churnPath + "/f" + QByteArray::number(n % 64);
            ::unlink(name.constData());
            const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0)
                ::close(fd);
        }
    });
    QMap<QString, int> answers;
    for (int round = 0; round < 200 && answers.value(HelperProtocol::kFolderChangedWhileChecked) == 0; ++round) {
        QDir().mkpath(folder + "/churn");
        for (int i = 0; i < 64; ++i)
            writeFile(folder + QStringLiteral("/churn/f%1").arg(i));
        const auto failures = trashItems({payloadFor(folder)}, f.trashFiles(), f.context());
        ++answers[failures.value(folder, QStringLiteral("moved"))];
        if (!lstatPath(folder))
            QDir(f.trashFiles() + "/busy").removeRecursively(), QFile::remove(f.trashInfo() + "/busy.trashinfo");
    }
    stop = true;
    writer.join();
    QStringList seen;
    for (auto it = answers.begin(); it != answers.end(); ++it)
        seen << QStringLiteral("%1 × %2").arg(it.key()).arg(it.value());
    EXPECT_GT(answers.value(HelperProtocol::kFolderChangedWhileChecked), 0) << seen.join(", ").toStdString();
    EXPECT_EQ(answers.value(HelperProtocol::kPathNotAllowed), 0) << seen.join(", ").toStdString();
}

}  // namespace

// A second app process on a ledger another process may be using: loads a relocation store over it, as a
// window of another login session would, and prints what it saw.
//   tarnwick-relocation-itest-peer <ledger> <home> <mount point> <volume UUID> [nolocks]
// "nolocks": the ledger's file system answers every lock with ENOLCK, as one without locks does.
// Prints "busy 0|1", "records <n>", "journal <n>" and "error <text>" lines.
#include "apps/AppBundles.h"
#include "platform/home/Defaults.h"
#include "platform/system/FolderUsers.h"
#include "apps/RunningApps.h"
#include "relocation/LedgerLock.h"
#include "relocation/RelocationFixtures.h"
#include "relocation/RelocationStore.h"
#include "support/TestProcess.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstdio>
#include <cstring>

using namespace tarnwick;

int main(int argc, char** argv)
{
    if (argc != 5 && !(argc == 6 && std::strcmp(argv[5], "nolocks") == 0)) {
        std::fprintf(stderr, "usage: %s <ledger> <home> <mount point> <volume UUID> [nolocks]\n", argv[0]);
        return 2;
    }
    if (argc == 6)
        LedgerLock::setLockCall([](int, int) {
            errno = ENOLCK;
            return -1;
        });
    test::isolateTestProcess();
    QCoreApplication app(argc, argv);
    const QString ledger = QString::fromLocal8Bit(argv[1]);
    auto mounts = std::make_shared<test::DeclaredMountInfo>();
    mounts->mountPoint = QString::fromLocal8Bit(argv[3]);
    mounts->declaredUuid = QString::fromLocal8Bit(argv[4]);

    MemoryDefaults defaults;
    RelocationStore::Dependencies context;
    context.defaults = &defaults;
    context.ledgerPath = ledger;
    context.home = QString::fromLocal8Bit(argv[2]);
    context.installedApps = std::make_shared<FakeInstalledApps>();
    context.environment.mounts = mounts;
    context.environment.runningApps = std::make_shared<FakeRunningApps>();
    context.environment.folderUsers = std::make_shared<FakeFolderUsers>();
    context.ledgerWait = std::chrono::milliseconds(500);
    RelocationStore store(context);
    store.load(true);
    if (!test::settle([&] { return store.state().hasLoaded; }, 60000))
        return 3;
    const QString busy = RelocationStore::text(QStringLiteral("relocation.busyElsewhere"));
    const auto contents = RelocationLedger(ledger).read();
    std::printf("busy %d\nrecords %d\njournal %d\nerror %s\n",
                int(store.state().errorMessage.value_or(QString()).contains(busy)), int(contents.records.size()),
                int(contents.journal.size()), qPrintable(store.state().errorMessage.value_or(QString())));
    return test::finishTestProcess(0);
}

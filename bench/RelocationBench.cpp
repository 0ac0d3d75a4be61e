// Migrates one data folder onto a mounted disk with the real engine and prints the time of each phase.
//   bench_relocation <home> <data folder> <destination folder> <mount point of the destination>
// The mount is declared an external disk with a fixed UUID, since a loop device never reports itself so.
// The migration journals its steps into a ledger as the store's do, in a folder of its own inside the home it is
// given (so the caller's clean-up of that home removes it, also after a kill), removed when the run ends.
#include "relocation/RelocationEngine.h"
#include "relocation/RelocationRecordBook.h"

#include <QCoreApplication>
#include <QDir>

#include <chrono>
#include <cstdio>
#include <map>

using namespace tarnwick;

namespace {

class DeclaredExternal final : public MountInfo {
public:
    explicit DeclaredExternal(QString mountPoint) : mountPoint_(std::move(mountPoint)) {}
    std::vector<MountEntry> mounts() const override { return MountInfo::system()->mounts(); }
    std::optional<QString> label(const MountEntry& e) const override
    {
        return e.mountPoint == mountPoint_ ? std::optional<QString>(QStringLiteral("Bench"))
                                           : MountInfo::system()->label(e);
    }
    std::optional<QString> uuid(const MountEntry& e) const override
    {
        return e.mountPoint == mountPoint_
                   ? std::optional<QString>(QStringLiteral("0BE4C4B0-0000-4000-8000-000000000001"))
                   : MountInfo::system()->uuid(e);
    }
    bool isExternal(const MountEntry& e) const override
    {
        return e.mountPoint == mountPoint_ || MountInfo::system()->isExternal(e);
    }

private:
    QString mountPoint_;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <home> <data folder> <destination folder> <mount point>\n", argv[0]);
        return 2;
    }
    const QString home = QString::fromLocal8Bit(argv[1]), data = QString::fromLocal8Bit(argv[2]);
    const QString destination = QString::fromLocal8Bit(argv[3]), mount = QString::fromLocal8Bit(argv[4]);
    const RelocationRule* qq = nullptr;
    for (const RelocationRule& rule : RelocationCatalog::apps())
        if (rule.id == QLatin1String("qq"))
            qq = &rule;

    RelocationEnvironment env;
    env.mounts = std::make_shared<DeclaredExternal>(mount);
    env.runningApps = std::make_shared<FakeRunningApps>();
    // Journalled into a ledger of its own, as the store's migrations are.
    const QString ledgerFolder =
        home + QStringLiteral("/.bench-relocation-ledger-%1").arg(QCoreApplication::applicationPid());
    struct RemovedAtExit {
        QString path;
        ~RemovedAtExit() { QDir(path).removeRecursively(); }
    } removed{ledgerFolder};
    auto book = std::make_shared<RelocationRecordBook>(
        RelocationLedger(ledgerFolder + QStringLiteral("/relocation-ledger.json")));
    env.journal = book;
    CancellationFlag flag;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::map<int, double> phaseStart;
    double copied = 0;  // the last file copied; the sync of the copy follows
    const auto result = RelocationEngine::migrate(
        *qq, data, destination, home, flag,
        [&](RelocationPhase phase, double fraction) {
            const double now = std::chrono::duration<double>(Clock::now() - start).count();
            phaseStart.try_emplace(int(phase), now);
            if (phase == RelocationPhase::copying && fraction >= 1.0 && copied == 0)
                copied = now;
        },
        env);
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result) {
        std::fprintf(stderr, "migration failed: %s %s\n", qPrintable(result.error().descriptionKey()),
                     qPrintable(result.error().text));
        return 1;
    }
    for (const auto& [phase, at] : phaseStart) {
        std::printf("%s from %.2f s\n", qPrintable(relocationPhaseName(RelocationPhase(phase))), at);
        if (RelocationPhase(phase) == RelocationPhase::copying)
            std::printf("copied, syncing from %.2f s\n", copied);
    }
    std::printf("total %.3f\n", total);
    return 0;
}

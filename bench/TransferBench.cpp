// Transfers the given files to a destination folder with the real service and prints the elapsed time.
// The sources stay in place (the Trash step only records them), so the peer pipeline can copy them too.
//   bench_transfer <home> <destination folder> <file>...
#include "core/CancellationFlag.h"
#include "deepclean/TransferService.h"
#include "platform/fs/Recycler.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <chrono>
#include <cstdio>

using namespace tarnwick;

namespace {

class KeepingRecycler final : public Recycler {
public:
    std::expected<void, RecycleError> trashOne(const QString&) override { return {}; }
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <home> <destination folder> <file>...\n", argv[0]);
        return 2;
    }
    const QString home = QString::fromLocal8Bit(argv[1]);
    const QString destination = QString::fromLocal8Bit(argv[2]);
    QList<LargeFileScanner::Item> files;
    for (int i = 3; i < argc; ++i) {
        const QString path = QString::fromLocal8Bit(argv[i]);
        const qint64 size = QFileInfo(path).size();
        files.append({path, size, size, {}});
    }
    KeepingRecycler recycler;
    TransferService::Options options;
    options.recycler = &recycler;
    CancellationFlag flag;
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = TransferService::transfer(
        files, destination, home, flag, [](const QString&, double) {}, options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("moved %zu failed %zu in %.3f s\n", outcome.moved.size(), outcome.failures.size(), seconds);
    for (const auto& [path, failure] : outcome.failures)
        std::fprintf(stderr, "%s: %s\n", qPrintable(path), qPrintable(failure));
    return outcome.failures.empty() ? 0 : 1;
}

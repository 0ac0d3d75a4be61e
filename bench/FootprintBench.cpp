// Scans the footprint of every fixture application and prints the total allocated bytes; with
// --list it prints the claimed paths instead, NUL-separated, for a peer tool to measure.
//   bench_footprint <home> <system root> <count> [--list]
#include "platform/DirWalker.h"
#include "uninstaller/AppFootprint.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <memory>

using namespace tarnwick;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <home> <system root> <count> [--list]\n", argv[0]);
        return 2;
    }
    const QString home = QFile::decodeName(argv[1]);
    const QString system = QFile::decodeName(argv[2]);
    const int count = QByteArray(argv[3]).toInt();
    const bool list = argc > 4 && QByteArray(argv[4]) == "--list";
    qint64 total = 0;
    qsizetype entries = 0;
    // One pass over the apps, as the uninstaller measures them: the scans share their listings.
    AppFootprint::Roots roots;
    roots.home = home;
    roots.systemRoot = system;
    roots.listings = std::make_shared<DirWalker::ListingCache>();
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("App%1").arg(i, 2, 10, QLatin1Char('0'));
        AppInventory::AppRecord record;
        record.bundleID = QStringLiteral("com.bench.") + name.toLower();
        record.url = system + QStringLiteral("/Applications/") + name + QStringLiteral(".app");
        record.rawNames = {name};
        record.normalizedNames = {name.toLower()};
        const AppFootprint footprint = AppFootprint::scan(record, roots);
        for (const FootprintEntry& entry : footprint.entries) {
            total += entry.sizeBytes;
            ++entries;
            if (list) {
                const QByteArray path = QFile::encodeName(entry.path);
                std::fwrite(path.constData(), 1, std::size_t(path.size()) + 1, stdout);  // with its NUL
            }
        }
    }
    if (!list)
        std::printf("entries=%lld allocated=%lld\n", qlonglong(entries), qlonglong(total));
    return 0;
}

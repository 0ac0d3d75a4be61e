// Scans the footprint of every fixture application and prints the total allocated bytes; with
// --list it prints the claimed paths instead, NUL-separated, for a peer tool to measure.
//   bench_footprint <home> <system root> <count> [--list]
// With --among, the footprint of the in-home program "target" among every program the home's launcher
// entries name (all of them listed, as the uninstaller lists them): each scan is timed on its own, as
// opening one app does, and the median is printed; with --list the claimed paths instead.
//   bench_footprint --among <home> [--list]
#include "platform/fs/DirWalker.h"
#include "uninstaller/AppFootprint.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace tarnwick;

namespace {

void printPaths(const AppFootprint& footprint)
{
    for (const FootprintEntry& entry : footprint.entries) {
        const QByteArray path = QFile::encodeName(entry.path);
        std::fwrite(path.constData(), 1, std::size_t(path.size()) + 1, stdout);  // with its NUL
    }
}

int among(const QString& home, bool list)
{
    AppInventory::Options options;
    options.home = home;
    options.language = QStringLiteral("en");
    options.linuxSources.searchPath = {QStringLiteral("/usr/bin"), QStringLiteral("/bin")};
    const QList<AppInventory::AppRecord> apps = AppInventory::homePrograms(options);
    const auto target = std::find_if(apps.begin(), apps.end(), [](const auto& r) { return r.bundleID == "target"; });
    if (target == apps.end()) {
        std::fprintf(stderr, "no launcher entry target.desktop in %s\n", qPrintable(home));
        return 1;
    }
    AppFootprint::Roots roots;
    roots.home = home;
    roots.systemRoot = home + QStringLiteral("/no-system");
    roots.searchPath = options.linuxSources.searchPath;
    roots.listedApps = apps;
    if (list) {
        printPaths(AppFootprint::scan(*target, roots));
        return 0;
    }
    std::vector<qint64> times;
    qsizetype entries = 0;
    for (int round = 0; round < 7; ++round) {
        QElapsedTimer clock;
        clock.start();
        entries = AppFootprint::scan(*target, roots).entries.size();
        times.push_back(clock.nsecsElapsed());
    }
    std::sort(times.begin(), times.end());
    std::printf("listed=%lld entries=%lld footprint_ms=%.1f\n", qlonglong(apps.size()), qlonglong(entries),
                double(times[times.size() / 2]) / 1e6);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc >= 3 && QByteArray(argv[1]) == "--among")
        return among(QFile::decodeName(argv[2]), argc > 3 && QByteArray(argv[3]) == "--list");
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <home> <system root> <count> [--list]\n       %s --among <home> [--list]\n",
                     argv[0], argv[0]);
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
        }
        if (list)
            printPaths(footprint);
    }
    if (!list)
        std::printf("entries=%lld allocated=%lld\n", qlonglong(entries), qlonglong(total));
    return 0;
}

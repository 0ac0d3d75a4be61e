// Reads one Flatpak installation as the inventory does and prints what it found, so a script can time it
// against another reader of the same metainfo files.
#include "apps/FlatpakInstallations.h"

#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <installation> [repeat]\n", argv[0]);
        return 2;
    }
    const tarnwick::FileFlatpakInstallations installation({{QStringLiteral("user"), QString::fromLocal8Bit(argv[1])}});
    const int repeat = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    QList<tarnwick::FlatpakApp> apps;
    double best = 1e300;
    for (int i = 0; i < repeat; ++i) {
        const auto start = std::chrono::steady_clock::now();
        apps = installation.apps();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    const auto versioned =
        std::count_if(apps.begin(), apps.end(), [](const auto& app) { return !app.version.isEmpty(); });
    std::printf("apps=%lld versioned=%lld", static_cast<long long>(apps.size()), static_cast<long long>(versioned));
    if (repeat > 1)
        std::printf(" best=%.4fs", best);
    std::printf("\n");
    return 0;
}

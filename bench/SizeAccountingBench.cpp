// Measures one folder tree and prints its totals, so a script can time it against du.
#include "scan/SizeAccountant.h"

#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> [repeat]\n", argv[0]);
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    const int repeat = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;

    tarnwick::SizeAccountant::Usage usage;
    double best = 1e300;
    for (int i = 0; i < repeat; ++i) {
        const auto start = std::chrono::steady_clock::now();
        usage = tarnwick::SizeAccountant::measure(path);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    std::printf("allocated=%lld logical=%lld", static_cast<long long>(usage.allocatedBytes),
                static_cast<long long>(usage.logicalBytes));
    if (repeat > 1)
        std::printf(" best=%.4fs", best);
    std::printf("\n");
    return 0;
}

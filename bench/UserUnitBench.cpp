// Reads one user unit as the login-item scan does and prints its program and the best time of a few reads,
// so a script can time it against systemd's own reader of the same file.
#include "apps/LoginItems.h"

#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <unit file> [repeat]\n", argv[0]);
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const QByteArray text = file.readAll();
    const int repeat = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    std::optional<QString> program;
    double best = 1e300;
    for (int i = 0; i < repeat; ++i) {
        const auto start = std::chrono::steady_clock::now();
        program = tarnwick::LoginItems::unitProgram(text, QStringLiteral("/home/bench"));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    std::printf("bytes=%lld program=%s best=%.4fs\n", static_cast<long long>(text.size()),
                program ? qPrintable(*program) : "-", best);
    return 0;
}

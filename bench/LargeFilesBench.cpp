// Runs the large-file scan on the given folders and prints the paths found, one per line, sorted.
//   bench_large_files <min-size> <limit> <root>...
#include "core/CancellationFlag.h"
#include "deepclean/LargeFileScanner.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        std::fprintf(stderr, "usage: bench_large_files <min-size> <limit> <root>...\n");
        return 2;
    }
    tarnwick::CancellationFlag flag;
    const auto items =
        tarnwick::LargeFileScanner::scan(args[1].toLongLong(), std::nullopt, args[2].toInt(), args.mid(3), flag);
    QStringList paths;
    for (const auto& item : items)
        paths << item.path;
    paths.sort();
    for (const QString& path : paths)
        std::printf("%s\n", path.toLocal8Bit().constData());
    return 0;
}

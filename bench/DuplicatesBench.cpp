// Runs the duplicate scan on the given folders and prints each group as its paths joined by tabs,
// one group per line, lines sorted, so the output can be compared with other tools'. The store keeps
// the 200 groups that waste the most; --all-groups keeps every group, as the other tools report them.
//   bench_duplicates [--all-groups] <min-size> <root>...
#include "core/CancellationFlag.h"
#include "deepclean/DuplicateScanner.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <limits>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    const bool allGroups = args.size() > 1 && args[1] == QLatin1String("--all-groups");
    if (allGroups)
        args.removeAt(1);
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: bench_duplicates [--all-groups] <min-size> <root>...\n");
        return 2;
    }
    tarnwick::CancellationFlag flag;
    const auto groups = tarnwick::DuplicateScanner::scan(args[1].toLongLong(), args.mid(2), 200'000,
                                                         allGroups ? std::numeric_limits<int>::max() : 200, flag, {})
                            .groups;
    QStringList lines;
    for (const auto& group : groups) {
        QStringList paths;
        for (const auto& file : group.files)
            paths << file.path;
        paths.sort();
        lines << paths.join(u'\t');
    }
    lines.sort();
    for (const QString& line : lines)
        std::printf("%s\n", line.toLocal8Bit().constData());
    return 0;
}

// Cleans every file below the given folders as the clean's user stage does (listed with their identity,
// batches of 200, the freedesktop Trash of <home>) and prints the count cleaned and failed. With --items each
// root is one item instead, measured as the scan measures it, then cleaned whole (a folder's safety walk,
// its move).
//   bench_clean [--items] <home> <root>...
#include "cleanup/executor/CleanExecutor.h"
#include "platform/fs/Trash.h"
#include "scan/SizeAccountant.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <sys/stat.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    const bool items = args.size() > 1 && args[1] == QLatin1String("--items");
    if (items)
        args.removeAt(1);
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: bench_clean [--items] <home> <root>...\n");
        return 2;
    }
    using File = tarnwick::CleanExecutor::File;
    QList<File> files;
    for (const QString& given : args.mid(2)) {
        // The executor takes full paths only; a root given relative is taken from the current folder.
        const QString root = QFileInfo(given).absoluteFilePath();
        if (items) {
            File file;
            file.path = root;
            struct stat st {};
            if (::lstat(QFile::encodeName(root).constData(), &st) != 0)
                continue;
            file.fileIdentity = File::FileIdentity{qint64(st.st_dev), quint64(st.st_ino)};
            file.isDirectory = S_ISDIR(st.st_mode);
            file.reclaimableBytes = tarnwick::SizeAccountant::measure(root).allocatedBytes;
            files << file;
            continue;
        }
        QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            File file;
            file.path = it.next();
            struct stat st {};
            if (::lstat(QFile::encodeName(file.path).constData(), &st) != 0)
                continue;
            file.fileIdentity = File::FileIdentity{qint64(st.st_dev), quint64(st.st_ino)};
            file.reclaimableBytes = qint64(st.st_blocks) * 512;
            files << file;
        }
    }
    tarnwick::CleanExecutor::Dependencies deps;
    deps.home = args[1];
    deps.localize = [](const QString& key) { return key; };
    tarnwick::CleanExecutor executor(deps);
    const QString trash = tarnwick::Trash::userTrashFolder(args[1]);
    tarnwick::CleanResult total;
    for (qsizetype start = 0; start < files.size(); start += 200)
        total.merge(executor.clean(files.mid(start, 200), trash, &tarnwick::CleanExecutor::permanentlyRemoveItem));
    std::printf("cleaned %d failed %lld\n", total.cleanedCount, qint64(total.failures.size()));
    return total.failures.isEmpty() ? 0 : 1;
}

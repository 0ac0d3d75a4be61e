// Deletes every entry of the user's Trash of <home> for good as Empty Trash does after its rescan (each entry
// measured, checked against its identity, removed through descriptors with its record, records without items swept) and
// prints the counts.
//   bench_empty_trash <home>
#include "cleanup/executor/CleanExecutor.h"
#include "platform/fs/Trash.h"
#include "scan/SizeAccountant.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <sys/stat.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: bench_empty_trash <home>\n");
        return 2;
    }
    using File = tarnwick::CleanExecutor::File;
    const QString trash = tarnwick::Trash::userTrashFolder(args[1]);
    QList<File> files;
    for (const QString& name :
         QDir(trash).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        File file;
        file.path = trash + u'/' + name;
        struct stat st {};
        if (::lstat(QFile::encodeName(file.path).constData(), &st) != 0)
            continue;
        file.fileIdentity = File::FileIdentity{qint64(st.st_dev), quint64(st.st_ino)};
        // Measured as the rescan before emptying measures it.
        file.reclaimableBytes = tarnwick::SizeAccountant::measure(file.path).allocatedBytes;
        files << file;
    }
    tarnwick::CleanExecutor::Dependencies deps;
    deps.home = args[1];
    deps.localize = [](const QString& key) { return key; };
    tarnwick::CleanExecutor executor(deps);
    const tarnwick::CleanResult result = executor.clean(files, trash, &tarnwick::CleanExecutor::permanentlyRemoveItem);
    tarnwick::Trash::removeOrphanRecords(trash);
    std::printf("deleted %d failed %lld\n", result.cleanedCount, qint64(result.failures.size()));
    for (auto it = result.failures.begin(); it != result.failures.end(); ++it)
        std::printf("  %s: %s\n", qPrintable(it.key()), qPrintable(it.value()));
    return result.failures.isEmpty() ? 0 : 1;
}

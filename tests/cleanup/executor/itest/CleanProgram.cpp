// The clean executor as a program of its own, run as the test user by the end-to-end test: lists each named
// path now (as a scan would), then cleans them in one run and prints the figures and each failure.
//
//   <socket> [--timeout-ms <n>] [--user <path>...] [--system <path>...] [--volume <folder> <path>...]
#include "cleanup/executor/CleanExecutor.h"
#include "platform/home/Defaults.h"
#include "platform/fs/Trash.h"

#include <QDir>
#include <QFile>

#include <cstdio>
#include <sys/stat.h>

using namespace tarnwick;

namespace {

// Flushes after each line: stdout into a pipe is block-buffered, so without it a line could stay
// unseen until exit and be lost if the process were killed.
void print(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// Identity and sizes come from one lstat, so a symbolic link is listed as itself and not as its
// target. If lstat fails the entry is still returned, with its path and URL but with identity and
// sizes left at their defaults.
CleanExecutor::File listed(const QString& path)
{
    CleanExecutor::File file;
    file.path = path;
    file.url = QUrl::fromLocalFile(path);
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
        file.fileIdentity = CleanExecutor::File::FileIdentity{qint64(st.st_dev), quint64(st.st_ino)};
        // st_blocks counts units of 512 bytes, so this is the space allocated on disk and not the
        // file's length: 8 blocks give 4096.
        file.sizeBytes = file.reclaimableBytes = qint64(st.st_blocks) * 512;
    }
    return file;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    HelperClient::Configuration config;
    config.socketPath = QString::fromLocal8Bit(argv[1]);
    config.log = [](const QString& category, const QString& message) { print("log " + category + ' ' + message); };
    MemoryDefaults defaults;
    // The configuration keeps a pointer, so the defaults are declared before the client and
    // outlive it.
    config.defaults = &defaults;
    config.registrationRepair = []() -> std::expected<bool, HelperClient::Error> { return false; };
    CleanExecutor::Dependencies deps;
    int first = 2;
    // Every helper wait of this run, shortened.
    if (argc > 3 && QByteArray(argv[2]) == "--timeout-ms") {
        const std::chrono::milliseconds limit(QByteArray(argv[3]).toLongLong());
        config.timeout = config.versionTimeout = config.snapshotTimeout = limit;
        deps.volumeTimeout = limit;
        first = 4;
    }
    HelperClient client(config);

    QList<CleanExecutor::File> user, system;
    QMap<QString, QList<CleanExecutor::File>> volumes;
    QString mode, folder;
    // An option stays in force until the next one, so "--volume /a x y --user z" puts x and y
    // under /a and z in the user list. A path before the first option, or after an unknown one,
    // matches no branch and is dropped. Every path is listed here, before any cleaning starts.
    for (int i = first; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg.startsWith(QLatin1String("--"))) {
            mode = arg;
            if (mode == QLatin1String("--volume") && i + 1 < argc)
                folder = QString::fromLocal8Bit(argv[++i]);
            continue;
        }
        if (mode == QLatin1String("--user"))
            user << listed(arg);
        else if (mode == QLatin1String("--system"))
            system << listed(arg);
        else if (mode == QLatin1String("--volume"))
            volumes[folder] << listed(arg);
    }

    deps.home = QDir::homePath();
    deps.localize = [](const QString& key) { return key; };
    CleanExecutor executor(deps);
    // Runs even with no user paths, because its result is the one the helper's results are merged
    // into.
    CleanResult result = executor.clean(user, Trash::userTrashFolder(deps.home), &CleanExecutor::permanentlyRemoveItem);
    if (!system.isEmpty())
        result.merge(executor.trashViaHelper(system, client));
    if (!volumes.isEmpty())
        result.merge(executor.emptyVolumeTrashes(volumes, client));
    for (auto it = result.failures.begin(); it != result.failures.end(); ++it)
        print("failure " + it.key() + '\t' + it.value());
    print(QStringLiteral("cleaned %1 outright %2").arg(result.cleanedCount).arg(result.deletedOutrightCount));
    return 0;
}

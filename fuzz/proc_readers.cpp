// The process list as the running-app and folder-user readers read it, from a proc tree made of the input. Its
// parts (split at NUL) are one process's status file ("$UID" standing for the fuzzer's own user), the targets of
// its exe, cwd and first descriptor links, its cgroup file and its sandbox's /.flatpak-info; the cgroup and the
// key file are also read alone.
#include "FuzzSupport.h"
#include "apps/DesktopEntryIndex.h"
#include "apps/FlatpakInstallations.h"
#include "platform/system/FolderUsers.h"
#include "apps/RunningApps.h"

#include <QDir>

#include <cstdlib>
#include <unistd.h>

using namespace tarnwick;

namespace {

void link(const QByteArray& target, const QString& path)
{
    QFile::remove(path);
    if (!target.isEmpty())
        (void)::symlink(target.constData(), QFile::encodeName(path).constData());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> parts = fuzz::bytes(data, size).split('\0');
    static const QString root = fuzz::scratchFolder();
    static const QString proc = root + QStringLiteral("/proc");
    static const QString process = proc + QStringLiteral("/4242");
    static const QString inUse = root + QStringLiteral("/data");
    static const bool made = QDir().mkpath(process + QStringLiteral("/fd")) &&
                             QDir().mkpath(process + QStringLiteral("/root")) && QDir().mkpath(inUse) &&
                             QDir().mkpath(root + QStringLiteral("/applications"));
    if (!made)
        std::abort();
    fuzz::writeFile(process + QStringLiteral("/status"),
                    QByteArray(parts.value(0)).replace("$UID", QByteArray::number(::getuid())));
    link(parts.value(1), process + QStringLiteral("/exe"));
    link(parts.value(2), process + QStringLiteral("/cwd"));
    link(parts.value(3), process + QStringLiteral("/fd/3"));
    fuzz::writeFile(process + QStringLiteral("/cgroup"), parts.value(4));
    fuzz::writeFile(process + QStringLiteral("/root/.flatpak-info"), parts.value(5));

    static const XdgDesktopEntryIndex index({root + QStringLiteral("/applications")}, {root});
    const ProcRunningApps running(proc, ::getuid(), &index);
    for (const RunningApp& app : running.list()) {
        if (app.pid != 4242 || app.identifiers.contains(QString()))
            std::abort();
    }
    const ProcFolderUsers users(proc, ::getuid(), ::getpid());
    for (const FolderUser& user : users.processesUsing(inUse))
        if (user.pid != 4242)
            std::abort();

    const QString app = flatpakAppOfProcess(parts.value(5), parts.value(4));
    if (!app.isEmpty() && !Flatpak::isValidAppId(app))
        std::abort();
    return 0;
}

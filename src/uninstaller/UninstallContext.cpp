#include "uninstaller/UninstallContext.h"

#include "cleanup/executor/HelperClient.h"
#include "core/OperationLog.h"
#include "platform/fs/FullDiskAccess.h"
#include "platform/system/HelperServiceManager.h"
#include "uninstaller/UninstallState.h"
#include "uninstaller/UninstallStateHolder.h"

#include <QDir>

#include <algorithm>

namespace tarnwick {

UninstallContext::UninstallContext(UninstallStoreDependencies dependencies) : dependencies_(std::move(dependencies)) {}

void UninstallContext::setFootprintScanner(UninstallStoreDependencies::FootprintScanner scanner)
{
    dependencies_.footprintScanner = std::move(scanner);
}

QString UninstallContext::home() const
{
    return dependencies_.home.isEmpty() ? QDir::homePath() : dependencies_.home;
}

HelperClient& UninstallContext::helper() const
{
    return dependencies_.helper ? *dependencies_.helper : HelperClient::shared();
}

const AppRemover& UninstallContext::remover() const
{
    static const SystemAppRemover system;
    return dependencies_.remover ? *dependencies_.remover : system;
}

std::shared_ptr<const AppRemover> UninstallContext::sharedRemover() const
{
    // The system's lives as long as the program: held without owning it.
    return dependencies_.remover ? dependencies_.remover
                                 : std::shared_ptr<const AppRemover>(std::shared_ptr<void>(), &remover());
}

const RunningApps& UninstallContext::running() const
{
    return dependencies_.runningApps ? *dependencies_.runningApps : RunningApps::system();
}

void UninstallContext::log(const QString& category, const QString& message) const
{
    if (dependencies_.log)
        dependencies_.log(category, message);
    else
        OperationLog::shared().append(category, message);
}

void UninstallContext::readPermissions(UninstallState& state, std::optional<HelperServiceStatus> helperStatus) const
{
    state.fdaGranted =
        dependencies_.fullDiskAccess ? dependencies_.fullDiskAccess() : FullDiskAccess::isGranted({.home = home()});
    if (helperStatus)
        state.helperReady = *helperStatus == HelperServiceStatus::enabled;
}

void UninstallContext::refreshHelperStatus(UninstallStateHolder& state)
{
    beginWork();
    const quint64 read = ++helperReads_;
    // The state and this context go together on the GUI thread, where the answer is taken.
    readStatusInBackground(helper().sharedServices(), &state, [this, &state, read](HelperServiceStatus status) {
        endWork();
        if (read == helperReads_)
            state.update([&](UninstallState& s) { s.helperReady = status == HelperServiceStatus::enabled; });
    });
}

QList<RunningApp> UninstallContext::runningInstances(const Record& app) const
{
    QList<RunningApp> result;
    for (const RunningApp& instance : running().list())
        if (AppInstances::isInstance(app, instance))
            result.append(instance);
    return result;
}

bool AppInstances::isInstance(const AppInventory::AppRecord& app, const RunningApp& process)
{
    using AppInventory::AppKind;
    switch (app.source.kind) {
    case AppKind::bundle:
        return process.bundleIdentifier == app.bundleID && process.executablePath.startsWith(app.url + u'/');
    case AppKind::flatpak: return process.isKnownAs(app.bundleID);
    case AppKind::appImage:
    case AppKind::homeProgram:
        return !app.source.executable.isEmpty() &&
               (process.executablePath == app.source.executable || process.executablePath.startsWith(app.url + u'/'));
    case AppKind::package:
        return (!app.source.executable.isEmpty() && process.executablePath == app.source.executable) ||
               std::any_of(app.source.identifiers.begin(), app.source.identifiers.end(),
                           [&](const QString& id) { return process.isKnownAs(id); });
    }
    return false;
}

bool AppInstances::isListedAsRunning(const AppInventory::AppRecord& app, const QList<RunningApp>& processes)
{
    if (app.source.kind != AppInventory::AppKind::bundle)
        return std::any_of(processes.begin(), processes.end(), [&](const RunningApp& p) { return isInstance(app, p); });
    return std::any_of(processes.begin(), processes.end(),
                       [&](const RunningApp& instance) { return instance.bundleIdentifier == app.bundleID; });
}

}  // namespace tarnwick

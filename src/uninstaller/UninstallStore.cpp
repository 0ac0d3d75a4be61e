/*
 * Builds the store from its state holder, context and three flows, and does what concerns them
 * together: reading permissions, enabling the helper and going back to the app list. State changes
 * go through the holder, whose signal the store passes on as its own. create() hands the context
 * its owner first and reads the permissions after that.
 */
#include "uninstaller/UninstallStore.h"

#include "uninstaller/UninstallStoreSupport.h"

#include "cleanup/executor/HelperClient.h"
#include "platform/system/HelperServiceManager.h"
#include "apps/RunningApps.h"

#include <QThread>

namespace tarnwick {

using namespace uninstallsupport;

std::shared_ptr<UninstallStore> UninstallStore::create()
{
    return create(Dependencies{});
}

std::shared_ptr<UninstallStore> UninstallStore::create(Dependencies dependencies)
{
    // The last owner may be a continuation finishing on a worker thread; the object goes on its own thread.
    std::shared_ptr<UninstallStore> store(new UninstallStore(std::move(dependencies)), [](UninstallStore* s) {
        // A QObject must not be deleted from another thread while its own may be delivering events
        // to it, so deleteLater() leaves that to its own event loop.
        if (QThread::currentThread() == s->thread())
            delete s;
        else
            s->deleteLater();
    });
    // The constructor cannot do this, as no shared pointer to the store exists there yet.
    store->context_->setOwner(store);
    store->refreshPermissions();
    return store;
}

UninstallStore::UninstallStore(Dependencies dependencies)
    : state_(std::make_unique<UninstallStateHolder>()),
      context_(std::make_unique<UninstallContext>(std::move(dependencies))),
      inventory_(std::make_unique<UninstallInventoryFlow>(*context_, *state_)),
      footprint_(std::make_unique<UninstallFootprintFlow>(*context_, *state_)),
      run_(std::make_unique<UninstallRunFlow>(*context_, *state_))
{
    connect(state_.get(), &UninstallStateHolder::changed, this, &UninstallStore::changed);
    // The scanner is called on this thread and hands the scan a copy of the list.
    if (!context_->dependencies().footprintScanner)
        context_->setFootprintScanner(
            UninstallFootprintFlow::defaultScanner([this] { return inventory_->scanRoots(); }));
}

UninstallStore::~UninstallStore() = default;

void UninstallStore::setQuery(const QString& query)
{
    state_->update([&](UninstallState& s) { s.query = query; });
}

QList<RunningApp> UninstallStore::runningProcesses() const
{
    return context_->running().list();
}

// Permissions

void UninstallStore::refreshPermissions()
{
    state_->update([&](UninstallState& s) { context_->readPermissions(s); });
    context_->refreshHelperStatus(*state_);
}

void UninstallStore::refreshAfterActivation()
{
    // Read before the refresh, so only the step from not granted to granted starts a new pass.
    const bool before = state().fdaGranted;
    refreshPermissions();
    if (!before && state().fdaGranted)
        inventory_->remeasureApps();
}

void UninstallStore::enableHelper()
{
    if (enablingHelper_)
        return;
    enablingHelper_ = true;
    // The flag is a member of the store and not part of the state, so the holder does not announce
    // it.
    emit changed();
    context_->log(QStringLiteral("system"), QStringLiteral("helper.enable.requested"));
    context_->beginWork();
    context_->helper().enableInBackground(this, [this](const HelperClient::RegistrationOutcome& outcome) {
        context_->endWork();
        if (!outcome.result)
            context_->log(QStringLiteral("system"),
                          QStringLiteral("helper.enable.failed ") + HelperClient::description(outcome.result.error()));
        // Cleared before the update, because a view may read the flag as soon as that signals a
        // change.
        enablingHelper_ = false;
        state_->update([&](UninstallState& s) { context_->readPermissions(s, outcome.status); });
        emit changed();
    });
}

void UninstallStore::backToAppList()
{
    footprint_->close();
    // An app another tool removed while it was open is not offered again.
    inventory_->dropGoneApps();
}

}  // namespace tarnwick

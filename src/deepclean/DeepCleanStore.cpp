/*
 * Builds the one state holder and the one context, which the four flows share by reference, and
 * passes the holder's signals on as its own. It also turns tabs into fixed texts and back.
 */
#include "deepclean/DeepCleanStore.h"

namespace tarnwick {

QString DeepCleanStore::rawValue(Tab tab)
{
    switch (tab) {
    case Tab::largeFiles: return QStringLiteral("largeFiles");
    case Tab::duplicates: return QStringLiteral("duplicates");
    case Tab::appData: return QStringLiteral("appData");
    case Tab::snapshots: return QStringLiteral("snapshots");
    }
    return {};
}

std::optional<DeepCleanStore::Tab> DeepCleanStore::tabFromRawValue(const QString& raw)
{
    // The match is exact and case-sensitive: "largefiles" gives none.
    for (const Tab tab : allTabs()) {
        if (rawValue(tab) == raw)
            return tab;
    }
    return std::nullopt;
}

const QList<DeepCleanStore::Tab>& DeepCleanStore::allTabs()
{
    // tabFromRawValue() searches this list, so a new tab needs an entry here as well as a case in
    // rawValue().
    static const QList<Tab> tabs{Tab::largeFiles, Tab::duplicates, Tab::appData, Tab::snapshots};
    return tabs;
}

DeepCleanStore::DeepCleanStore(Dependencies deps, QObject* parent)
    : QObject(parent), state_(std::make_unique<DeepCleanStateHolder>()),
      context_(std::make_unique<DeepCleanContext>(deps))
{
    // Connected before the flows exist, because the large-files flow may start a scan in its
    // constructor, and that clears the banners. The context was built from deps even earlier,
    // before the lines below move members out of it.
    connect(state_.get(), &DeepCleanStateHolder::tabChanged, this, &DeepCleanStore::tabChanged);
    connect(state_.get(), &DeepCleanStateHolder::messagesChanged, this, &DeepCleanStore::messagesChanged);
    largeFiles_ = std::make_unique<DeepCleanLargeFilesFlow>(*context_, *state_, std::move(deps.largeFileScan));
    duplicates_ = std::make_unique<DeepCleanDuplicatesFlow>(*context_, *state_, std::move(deps.duplicateScan));
    snapshots_ =
        std::make_unique<DeepCleanSnapshotsFlow>(*context_, *state_, std::move(deps.snapshotBackend), deps.helper);
    // Built last, since it takes a reference to the large-files flow.
    transfer_ =
        std::make_unique<DeepCleanTransferFlow>(*context_, *state_, *largeFiles_, std::move(deps.transferOptions));
}

DeepCleanStore::~DeepCleanStore() = default;

// Stops the scans and the listing; a running snapshot deletion goes on, and the transfer flow is
// not told to stop.
void DeepCleanStore::cancelAll()
{
    largeFiles_->cancel();
    duplicates_->cancel();
    snapshots_->cancel();
}

}  // namespace tarnwick

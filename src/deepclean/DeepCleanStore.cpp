#include "deepclean/DeepCleanStore.h"

#include "core/CancellationFlag.h"
#include "core/LanguageStore.h"
#include "cleanup/executor/CleanExecutor.h"
#include "cleanup/executor/HelperClient.h"
#include "deepclean/TransferDestination.h"
#include "platform/HelperServiceManager.h"
#include "scan/DiskSpace.h"
#include "platform/AppPaths.h"
#include "platform/Bookmark.h"
#include "platform/MountInfo.h"
#include "platform/Defaults.h"
#include "platform/DirWalker.h"
#include "platform/FileIdentity.h"
#include "platform/Format.h"
#include "platform/Recycler.h"
#include "platform/UniqueFd.h"
#include "platform/Workers.h"
#include "scan/SizeAccountant.h"
#include "scan/SystemCategoriesLoader.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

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
    for (const Tab tab : allTabs()) {
        if (rawValue(tab) == raw)
            return tab;
    }
    return std::nullopt;
}

const QList<DeepCleanStore::Tab>& DeepCleanStore::allTabs()
{
    static const QList<Tab> tabs{Tab::largeFiles, Tab::duplicates, Tab::appData, Tab::snapshots};
    return tabs;
}

DeepCleanStore::DeepCleanStore(Dependencies dependencies, QObject* parent)
    : QObject(parent), deps_(std::move(dependencies)), holder_(std::make_unique<DeepCleanStateHolder>()),
      state_(holder_->edit()), transferCancellation_(std::make_shared<CancellationFlag>())
{
    connect(holder_.get(), &DeepCleanStateHolder::tabChanged, this, &DeepCleanStore::tabChanged);
    connect(holder_.get(), &DeepCleanStateHolder::messagesChanged, this, &DeepCleanStore::messagesChanged);
    if (deps_.home.isEmpty())
        deps_.home = AppPaths::homeFolder();
    if (!deps_.clock)
        deps_.clock = [] { return std::chrono::system_clock::now(); };
    if (!deps_.mounts)
        deps_.mounts = MountInfo::system();
    if (deps_.sysRoot.isEmpty())
        deps_.sysRoot = QStringLiteral("/sys");
    environment_ = std::make_unique<DeepCleanEnvironment>(deps_);
    largeFiles_ = std::make_unique<DeepCleanLargeFilesFlow>(*environment_, *holder_, std::move(deps_.largeFileScan));
    duplicates_ = std::make_unique<DeepCleanDuplicatesFlow>(*environment_, *holder_, std::move(deps_.duplicateScan));
    deps_.transferOptions.recycler = deps_.recycler;
    snapshots_ = std::make_unique<DeepCleanSnapshotsFlow>(*environment_, *holder_, std::move(deps_.snapshotBackend),
                                                          deps_.helper);
    loadSavedDestination();
}

DeepCleanStore::~DeepCleanStore() = default;

Defaults& DeepCleanStore::defaults() const
{
    return deps_.defaults ? *deps_.defaults : Defaults::standard();
}

QString DeepCleanStore::text(const QString& key, const QVariantList& args) const
{
    LanguageStore& language = LanguageStore::shared();
    (void)language.token();  // read first, as every look-up of these windows does
    return formatLocalized(language.bundle().textFor(key, args), args);
}

void DeepCleanStore::cancelAll()
{
    largeFiles_->cancel();
    duplicates_->cancel();
    snapshots_->cancel();
}

}  // namespace tarnwick

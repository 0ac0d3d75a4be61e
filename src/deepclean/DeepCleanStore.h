#pragma once
#include "deepclean/DeepCleanDuplicatesFlow.h"
#include "deepclean/DeepCleanContext.h"
#include "deepclean/DeepCleanLargeFilesFlow.h"
#include "deepclean/DeepCleanSnapshotsFlow.h"
#include "deepclean/DeepCleanState.h"
#include "deepclean/DeepCleanStateHolder.h"
#include "deepclean/DeepCleanStoreDependencies.h"
#include "deepclean/DeepCleanTransferFlow.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace tarnwick {

// The deep-clean window's state and the flows of its tabs: large files, duplicates, snapshots, and the
// transfer of large files to another disk. The views read the one state, call each tab's flow and listen to
// its signals; the store holds them together, with the tab and the banners they share. Lives on the GUI
// thread; the work runs on the shared pools, and a closed window drops its late results.
class DeepCleanStore final : public QObject {
    Q_OBJECT
public:
    using Tab = DeepCleanState::Tab;
    using Message = DeepCleanState::Message;
    using Dependencies = DeepCleanStoreDependencies;
    using SnapshotBackend = DeepCleanSnapshotBackend;

    // The tab's name where it is kept or passed on as text.
    static QString rawValue(Tab tab);
    static std::optional<Tab> tabFromRawValue(const QString& raw);
    // The tabs in the order the window shows them.
    static const QList<Tab>& allTabs();

    // Builds the flows over the dependencies: the kept minimum size may start a large-file scan, and the
    // kept destination is loaded.
    explicit DeepCleanStore(Dependencies dependencies, QObject* parent = nullptr);
    ~DeepCleanStore() override;

    const DeepCleanState& state() const { return state_->state(); }

    DeepCleanLargeFilesFlow& largeFilesFlow() const { return *largeFiles_; }
    DeepCleanDuplicatesFlow& duplicatesFlow() const { return *duplicates_; }
    DeepCleanSnapshotsFlow& snapshotsFlow() const { return *snapshots_; }
    DeepCleanTransferFlow& transferFlow() const { return *transfer_; }

    // Shows another tab; the banners go, all but the destination's.
    void setTab(Tab tab) { state_->setTab(tab); }
    // Clears one banner, as closing it does.
    void clearMessage(Message which) { state_->clearMessage(which); }
    // Stops the scans and the snapshot listing; a transfer or a deletion runs on.
    void cancelAll();

signals:
    void tabChanged();
    void messagesChanged();

private:
    std::unique_ptr<DeepCleanStateHolder> state_;
    std::unique_ptr<DeepCleanContext> context_;
    // The flows go before the context and the state they work on.
    std::unique_ptr<DeepCleanLargeFilesFlow> largeFiles_;
    std::unique_ptr<DeepCleanDuplicatesFlow> duplicates_;
    std::unique_ptr<DeepCleanSnapshotsFlow> snapshots_;
    std::unique_ptr<DeepCleanTransferFlow> transfer_;
};

}  // namespace tarnwick

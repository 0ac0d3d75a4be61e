#pragma once
#include "deepclean/DeepCleanDuplicatesFlow.h"
#include "deepclean/DeepCleanEnvironment.h"
#include "deepclean/DeepCleanLargeFilesFlow.h"
#include "deepclean/DeepCleanSnapshotsFlow.h"
#include "deepclean/DeepCleanState.h"
#include "deepclean/DeepCleanStateHolder.h"
#include "deepclean/DeepCleanStoreDependencies.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

namespace tarnwick {

class CancellationFlag;
class Defaults;
class MountInfo;

// State of the deep-clean window: the selected tab, the large-file, duplicates and snapshots tabs' flows,
// and the transfer. Lives on the GUI thread; work runs on a thread pool and reaches the store only through a
// guarded pointer, so a closed window drops its late results.
class DeepCleanStore : public QObject {
    Q_OBJECT
public:
    using Tab = DeepCleanState::Tab;
    static QString rawValue(Tab tab);
    static std::optional<Tab> tabFromRawValue(const QString& raw);
    static const QList<Tab>& allTabs();

    using Message = DeepCleanState::Message;
    using Dependencies = DeepCleanStoreDependencies;
    using SnapshotBackend = DeepCleanSnapshotBackend;

    inline static const QString bookmarkKey = QStringLiteral("deepClean.transferDestination");
    inline static const QString pathKey = bookmarkKey + QStringLiteral(".path");

    explicit DeepCleanStore(Dependencies dependencies, QObject* parent = nullptr);
    ~DeepCleanStore() override;

    // Published state; each part announces its changes with the signals below.
    const DeepCleanState& state() const { return holder_->state(); }
    void setTab(Tab tab) { holder_->setTab(tab); }

    DeepCleanLargeFilesFlow& largeFilesFlow() const { return *largeFiles_; }
    DeepCleanDuplicatesFlow& duplicatesFlow() const { return *duplicates_; }
    DeepCleanSnapshotsFlow& snapshotsFlow() const { return *snapshots_; }

    void cancelAll();
    void clearMessages() { holder_->clearMessages(); }
    // Closing one banner clears only its message.
    void clearMessage(Message which) { holder_->clearMessage(which); }

    void loadSavedDestination();
    std::optional<QString> validateDestination(const QString& folder) const;
    // Where a folder chooser for the destination opens: the destination, else the home.
    QString destinationStartFolder() const;
    // The folder the user chose: kept and remembered when it can receive the transfer, else refused with why.
    void useChosenDestination(const QString& folder);
    void startTransfer();
    void cancelTransfer();

signals:
    void tabChanged();
    void messagesChanged();  // transferMessage, errorMessage, destinationError, snapshotMessage, snapshotError
    void destinationRootChanged();
    void isTransferringChanged();
    void transferProgressChanged();  // transferProgress and transferLabel

private:
    Defaults& defaults() const;
    QString text(const QString& key, const QVariantList& args) const;
    const MountInfo& mounts() const;
    void completeTransfer(const TransferService::Outcome& outcome);

    Dependencies deps_;
    std::unique_ptr<DeepCleanStateHolder> holder_;
    DeepCleanState& state_;
    std::unique_ptr<DeepCleanEnvironment> environment_;
    std::unique_ptr<DeepCleanLargeFilesFlow> largeFiles_;
    std::unique_ptr<DeepCleanDuplicatesFlow> duplicates_;
    std::unique_ptr<DeepCleanSnapshotsFlow> snapshots_;
    std::shared_ptr<CancellationFlag> transferCancellation_;
};

}  // namespace tarnwick

#pragma once
#include "deepclean/TransferService.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace tarnwick {

class CancellationFlag;
class DeepCleanContext;
class DeepCleanLargeFilesFlow;
class DeepCleanStateHolder;

// Moving the selected large files to another disk: the destination folder (kept in the settings as a
// bookmark, else as a path), its checks, and the transfer with its progress and outcome. Files that moved
// leave the large-files list.
class DeepCleanTransferFlow final : public QObject {
    Q_OBJECT
public:
    inline static const QString bookmarkKey = QStringLiteral("deepClean.transferDestination");
    inline static const QString pathKey = bookmarkKey + QStringLiteral(".path");

    // Loads the kept destination. The options' recycler is the context's.
    DeepCleanTransferFlow(const DeepCleanContext& context, DeepCleanStateHolder& state,
                          DeepCleanLargeFilesFlow& largeFiles, TransferService::Options options);
    ~DeepCleanTransferFlow() override;

    // The kept destination, when it can still receive a transfer; else the destination banner says why not.
    void loadSavedDestination();
    // Why `folder` cannot receive a transfer (on the home's volume, or an internal one), in the interface
    // language; none when it can.
    std::optional<QString> validateDestination(const QString& folder) const;
    // Where a folder chooser for the destination opens: the destination, else the home.
    QString destinationStartFolder() const;
    // The folder the user chose: kept and remembered when it can receive the transfer, else refused with why.
    void useChosenDestination(const QString& folder);
    // Moves the selected large files to the destination, checked again first; one transfer at a time.
    void start();
    // Asks the running transfer to start no more files.
    void cancel();

signals:
    void destinationRootChanged();
    void isTransferringChanged();
    void progressChanged();  // progress and label

private:
    // Begins or ends a transfer; either way from no progress.
    void setTransferring(bool transferring);
    void complete(const TransferService::Outcome& outcome);

    const DeepCleanContext& context_;
    DeepCleanStateHolder& state_;
    DeepCleanLargeFilesFlow& largeFiles_;
    TransferService::Options options_;
    std::shared_ptr<CancellationFlag> cancellation_;
};

}  // namespace tarnwick

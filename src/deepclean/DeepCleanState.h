#pragma once
#include "deepclean/DuplicateScanner.h"
#include "deepclean/LargeFileScanner.h"
#include "deepclean/SnapshotScanner.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnwick {

// What the deep-clean window shows: one value per tab, the transfer and the banners, and the queries over
// them. The store publishes it; the flow of each tab announces its part with its own signals, the store the
// tab and the banners.
struct DeepCleanState {
    enum class Tab { largeFiles, duplicates, appData, snapshots };
    static constexpr qint64 defaultMinSize = 1'000'000'000;

    struct LargeFiles {
        QList<LargeFileScanner::Item> items;
        QStringList skippedRoots;  // document folders the last scan left out because of a link it would not follow
        bool isScanning = false;
        bool hasScanned = false;
        int progress = 0;
        QSet<QString> selectedPaths;
        qint64 minSizeBytes = defaultMinSize;
        int olderThanDays = 0;

        // The listed items that are selected, in the list's order.
        QList<LargeFileScanner::Item> selected() const;
        qint64 selectedBytes() const;
        bool allSelected() const;
    };

    struct Duplicates {
        QList<DuplicateScanner::Group> groups;
        bool cut = false;  // the last search stopped at a cap: more duplicates may remain than it listed
        QStringList skippedRoots;
        bool isScanning = false;
        bool hasScanned = false;
        int progress = 0;
        QSet<QString> selectedPaths;

        // Every file of a group but its first.
        QStringList extraCopyPaths() const;
        QList<DuplicateScanner::FileItem> selectedFiles() const;
        // What moving the selection would give back: a copy whose data another name keeps counts nothing.
        qint64 selectedBytes() const;
        qint64 totalWastedBytes() const;
    };

    struct Snapshots {
        QList<SnapshotScanner::LocalSnapshot> list;
        bool isScanning = false;
        bool hasScanned = false;
        // Why the last listing found nothing it could show, in the UI language; none when it listed.
        std::optional<QString> listingError;
        bool isDeleting = false;
        QSet<QString> selectedNames;

        bool allSelected() const;
    };

    struct Transfer {
        std::optional<QString> destinationRoot;
        bool isTransferring = false;
        double progress = 0;
        QString label;
    };

    // The banners; closing one clears only its message.
    enum class Message { transfer, error, destination, snapshot, snapshotError };
    struct Messages {
        std::optional<QString> transfer;
        std::optional<QString> error;
        std::optional<QString> destination;
        std::optional<QString> snapshot;
        std::optional<QString> snapshotError;
    };

    Tab tab = Tab::largeFiles;
    LargeFiles largeFiles;
    Duplicates duplicates;
    Snapshots snapshots;
    Transfer transfer;
    Messages messages;
};

}  // namespace tarnwick

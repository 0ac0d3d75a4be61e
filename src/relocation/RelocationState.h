#pragma once
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

#include "relocation/BrowserDownloadStatus.h"
#include "relocation/RelocationCatalog.h"
#include "relocation/RelocationEngine.h"
#include "relocation/RelocationRecord.h"
#include "relocation/VolumeInfo.h"

namespace tarnwick {

// What the relocation panel and its wizard show, as one value: the store changes it and announces every change.
struct RelocationState {
    // One app of the catalogue as the panel lists it: where its data is, how large, and its relocation.
    struct AppRow {
        enum class Status { migratable, nativeSetting, onExternal, pendingVerification, needsRepair, unsupported };
        RelocationRule rule;
        std::optional<QString> dataURL;
        bool installed = false;
        std::int64_t sizeBytes = 0;
        std::optional<RelocationRecord> record;
        std::optional<RelocationHealth> health;

        // Without a relocation: a native setting, unsupported, already on an external disk, or movable. With
        // one: on the external disk (pending verification while it settles) when healthy, else in need of repair.
        Status status(const MountInfo& mounts = *MountInfo::system()) const;
    };
    // An installed browser of the catalogue and where its downloads go.
    struct BrowserRow {
        BrowserRule rule;
        BrowserDownloadStatus status;
    };

    std::vector<AppRow> appRows;
    std::vector<BrowserRow> browserRows;
    bool isLoading = false;
    bool hasLoaded = false;
    // A migration or a rollback runs; its phase and the fraction done of it, as the work last reported.
    bool isWorking = false;
    std::optional<RelocationPhase> phase;
    double progress = 0;
    // The panel's notice of success and its error line.
    std::optional<QString> message;
    std::optional<QString> errorMessage;
    std::optional<QString> destinationRoot;
    std::optional<VolumeInfo> destinationVolume;
    // The wizard's app, the record of the migration it finished, its error, and the data folder it moves.
    std::optional<RelocationRule> wizardRule;
    std::optional<RelocationRecord> wizardRecord;
    std::optional<QString> wizardError;
    std::optional<QString> pendingDataURL;
};

}  // namespace tarnwick

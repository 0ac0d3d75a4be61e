/*
 * Derives a row's status on demand from its rule, data folder, record and last health, storing
 * nothing. Health decides first; the rule and the disk count only for a row without one.
 */
#include "relocation/RelocationState.h"

namespace tarnwick {

RelocationState::AppRow::Status RelocationState::AppRow::status(const MountInfo& mounts) const
{
    if (!health) {
        if (rule.strategy.hint())
            return Status::nativeSetting;
        if (!rule.strategy.isSymlink())
            return Status::unsupported;
        // Data that already sits on an external disk without a relocation is not offered for
        // migration.
        if (dataURL) {
            const auto volume = VolumeInfo::info(*dataURL, mounts);
            if (volume && volume->isExternal)
                return Status::onExternal;
        }
        return Status::migratable;
    }
    if (health->kind == RelocationHealth::Kind::ok)
        return record && record->state == RelocationRecord::State::pendingVerification ? Status::pendingVerification
                                                                                       : Status::onExternal;
    return Status::needsRepair;
}

}  // namespace tarnwick

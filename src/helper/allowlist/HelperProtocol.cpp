#include "helper/allowlist/HelperProtocol.h"

namespace tarnwick::HelperProtocol {

const IpcInterface& interface()
{
    static const IpcInterface methods({
        {QLatin1String(kProtocolVersionSelector), {}, IpcType::Integer},
        {QLatin1String(kTrashItemsSelector), {IpcType::StringArray, IpcType::String}, IpcType::StringMap},
        {QLatin1String(kDeleteLocalSnapshotsSelector), {IpcType::StringArray}, IpcType::BatchReply},
        {QLatin1String(kEmptyVolumeTrashSelector), {IpcType::String}, IpcType::BatchReply},
        {QLatin1String(kListLocalSnapshotsSelector), {}, IpcType::SnapshotListing},
    });
    return methods;
}

}  // namespace tarnwick::HelperProtocol

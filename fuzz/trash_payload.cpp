// The item texts a client sends the helper with a trash request.
#include "FuzzSupport.h"
#include "helper/allowlist/HelperPathAllowlist.h"
#include "helper/allowlist/TrashPayload.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString payload = QString::fromUtf8(tarnwick::fuzz::bytes(data, size));
    const auto fields = tarnwick::parseTrashPayload(payload);
    if (!fields)
        return 0;
    // What was accepted must survive formatting and parsing unchanged.
    const auto again =
        tarnwick::parseTrashPayload(tarnwick::formatTrashPayload(fields->path, fields->device, fields->inode));
    if (!again || again->path != fields->path || again->device != fields->device || again->inode != fields->inode)
        std::abort();
    (void)tarnwick::isNormalizedAbsolutePath(fields->path);
    (void)tarnwick::isHelperPathAllowed(fields->path);
    return 0;
}

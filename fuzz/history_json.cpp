// The history file's content, decoded as the store decodes it.
#include "FuzzSupport.h"
#include "history/HistoryJson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = tarnwick::fuzz::bytes(data, size);
    (void)tarnwick::HistoryJson::decodeSchemaProbe(input);
    (void)tarnwick::HistoryJson::decodePayload(input);
    return 0;
}

// A downloaded rule set, as the store validates it before anything else looks at it.
#include "FuzzSupport.h"
#include "rules/RuleStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = tarnwick::fuzz::bytes(data, size);
    if (input.size() > tarnwick::RuleStore::maxFileSize)
        return -1;  // the store never reads more than that
    (void)tarnwick::RuleStore::validate(input);
    return 0;
}

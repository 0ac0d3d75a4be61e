// Property-list bytes straight into the parser, without the file read around it, so that runs are
// not bound by the read's buffer.
#include "FuzzSupport.h"
#include "platform/data/Plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)tarnwick::Plist::parse(tarnwick::fuzz::bytes(data, size));
    return 0;
}

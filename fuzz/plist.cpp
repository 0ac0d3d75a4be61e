// A property list file (an Info.plist, a preferences file), read as every caller reads it.
#include "FuzzSupport.h"
#include "platform/data/Plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tarnwick;
    const QString path = fuzz::scratchFolder() + QStringLiteral("/Info.plist");
    fuzz::writeFile(path, fuzz::bytes(data, size));
    (void)Plist::readFile(path);
    return 0;
}

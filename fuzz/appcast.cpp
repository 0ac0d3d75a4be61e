// The update feed as downloaded: parsed, then the newest release above a running version picked.
#include "FuzzSupport.h"
#include "app/AppcastFeed.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tarnwick;
    const auto items = Appcast::parse(fuzz::bytes(data, size));
    if (!items)
        return 0;
    for (const AppcastItem& item : *items) {
        // The parser promises usable versions and https links only.
        if (!Appcast::isVersion(item.version) || item.link.scheme() != QLatin1String("https"))
            std::abort();
    }
    const auto newest = Appcast::newestNewer(*items, QStringLiteral("1.2.3"));
    if (newest && !items->contains(*newest))
        std::abort();
    return 0;
}

// The update feed as downloaded: parsed, then the newest release above a running version picked.
#include "FuzzSupport.h"
#include "app/AppcastFeed.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tarnwick;
    static const QUrl feed(QStringLiteral("https://vendor.test/appcast.xml"));
    const auto items = Appcast::parse(fuzz::bytes(data, size), feed);
    if (!items)
        return 0;
    for (const AppcastItem& item : *items) {
        // The parser promises usable versions, showable version texts and https links to the feed's host.
        if (!Appcast::isVersion(item.version) || !Appcast::isShownVersion(item.shortVersion) ||
            item.link.scheme() != QLatin1String("https") || item.link.host() != feed.host() ||
            !item.link.userInfo().isEmpty())
            std::abort();
    }
    const auto newest = Appcast::newestNewer(*items, QStringLiteral("1.2.3"));
    if (newest && !items->contains(*newest))
        std::abort();
    return 0;
}

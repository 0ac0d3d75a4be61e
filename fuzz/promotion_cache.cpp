// The promotions cache as the store loads it at creation: the cached document and the signature kept
// beside it, read from disk under their size limits, checked, decoded and weighed against the baseline.
// The first line of the input is the signature file, the rest the document; the first byte of the
// signature chooses whether a baseline competes. The check accepts the signature "accepted", so the
// document gets past it.
#include "FuzzSupport.h"
#include "platform/home/Defaults.h"
#include "platform/gui/Launcher.h"
#include "platform/system/PlatformInfo.h"
#include "promotions/PromotionStore.h"

#include <QCoreApplication>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tarnwick;
    static int argc = 1;
    static char name[] = "fuzz_promotion_cache";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);

    const auto [signature, document] = fuzz::splitAt(fuzz::bytes(data, size), '\n');
    fuzz::clearScratch();
    const QString cache = fuzz::scratchFolder() + QStringLiteral("/promotions.json");
    fuzz::writeFile(cache, document);
    fuzz::writeFile(fuzz::scratchFolder() + QStringLiteral("/promotions.sig"), signature);

    MemoryDefaults defaults;
    FakePlatformInfo platform;
    platform.os = QStringLiteral("14.0.0");
    FakeLauncher launcher;
    PromotionStore::Configuration configuration;
    configuration.webHost = QUrl(QStringLiteral("https://127.0.0.1:9/"));
    configuration.cachePath = cache;
    configuration.baselinePath = fuzz::scratchFolder() + QStringLiteral("/no-baseline.json");
    if (signature.startsWith('+'))
        configuration.baseline = PromotionConfig::decode(
            R"({"version":"2","items":[{"id":"b","title":{"en":"B"},"url":"https://example.com/b"}]})");
    configuration.defaults = &defaults;
    configuration.platform = &platform;
    configuration.launcher = &launcher;
    configuration.verifySignature = [](const QByteArray&, const QString& text) {
        return text.trimmed() == QLatin1String("accepted") || text.trimmed() == QLatin1String("+accepted");
    };
    configuration.sendEvent = [](const QString&, const QHash<QString, QString>&) {};
    configuration.log = [](const QString&, const QString&) {};
    PromotionStore store(configuration);
    // Whatever was chosen, the version it came with is remembered.
    if (!store.items().isEmpty() && !defaults.contains(PromotionStore::versionKey))
        std::abort();
    return 0;
}

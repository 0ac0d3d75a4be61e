// The launch-services registry dump as the inventory reads the tool's output: UTF-8, then the bundle
// paths it lists, then those paths filtered and opened.
#include "FuzzSupport.h"
#include "uninstaller/AppInventory.h"

#include <QStringDecoder>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tarnwick;
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(fuzz::bytes(data, size));
    if (decoder.hasError())
        return 0;
    const QStringList urls = AppInventory::parseRegisterDump(text);
    for (const QString& url : urls) {
        if (!url.endsWith(QLatin1String(".app")))
            std::abort();
    }
    AppInventory::Options options;
    options.home = fuzz::scratchFolder();
    options.language = QStringLiteral("en");
    QList<AppInventory::AppRecord> records;
    AppInventory::addRegisteredApps(records, urls, options);
    return 0;
}

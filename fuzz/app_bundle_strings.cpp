// A bundle's localized "InfoPlist.strings" (property list or the old-style strings form), read through
// the bundle as the inventory reads it for an app's display name.
#include "FuzzSupport.h"
#include "apps/AppBundle.h"
#include "platform/data/Plist.h"
#include "uninstaller/AppInventory.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tarnwick;
    const QByteArray input = fuzz::bytes(data, size);
    const QString bundlePath = fuzz::scratchFolder() + QStringLiteral("/Editor.app");
    static const bool made = [&] {
        const QString resources = bundlePath + QStringLiteral("/Contents/Resources/de.lproj");
        if (!QDir().mkpath(resources))
            std::abort();
        fuzz::writeFile(bundlePath + QStringLiteral("/Contents/Info.plist"),
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                        "<key>CFBundleIdentifier</key><string>com.example.editor</string>"
                        "<key>CFBundleName</key><string>Editor</string>"
                        "<key>CFBundleDevelopmentRegion</key><string>de</string></dict></plist>\n");
        return true;
    }();
    (void)made;
    fuzz::writeFile(bundlePath + QStringLiteral("/Contents/Resources/de.lproj/InfoPlist.strings"), input);

    const auto bundle = AppBundle::open(bundlePath);
    if (!bundle)
        std::abort();
    const auto strings = bundle->infoPlistStrings(QStringLiteral("de"));
    (void)AppInventory::localizedName(*bundle, QStringLiteral("Editor"), QStringLiteral("de-DE"));
    // What the bundle gives is either the property list in the file or the strings form of its bytes.
    if (strings && strings != AppBundleRules::parseStrings(input)) {
        const auto parsed = Plist::parse(input);
        if (!parsed || parsed->typeId() != QMetaType::QVariantMap)
            std::abort();
    }
    return 0;
}

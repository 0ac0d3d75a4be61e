// ~/.config/user-dirs.dirs as the platform reads it for the user's folders: every folder it gives lies strictly
// inside the home.
#include "FuzzSupport.h"
#include "platform/home/UserDirs.h"

#include <QDir>

#include <cstdlib>

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const QString home = fuzz::scratchFolder() + QStringLiteral("/home");
    static const bool made = QDir().mkpath(home + QStringLiteral("/.config"));
    if (!made)
        std::abort();
    fuzz::writeFile(home + QStringLiteral("/.config/user-dirs.dirs"), fuzz::bytes(data, size));
    const QMap<QString, QString> folders = UserDirs::folders(home);
    for (auto it = folders.cbegin(); it != folders.cend(); ++it) {
        if (!it.value().startsWith(home + u'/') || QDir::cleanPath(it.value()) != it.value() ||
            it.value().contains(QStringLiteral("/../")))
            std::abort();
        if (UserDirs::folder(home, it.key()) != it.value())
            std::abort();
        (void)UserDirs::walkRoot(home, it.value());
    }
    return 0;
}

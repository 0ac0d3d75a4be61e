// A Flatpak app as an installation deployed it: its metadata key file, exported launcher entry and metainfo
// (the input's three parts, split at NUL) read as the installation reader reads them, and the key file and the
// metainfo parsed alone.
#include "FuzzSupport.h"
#include "apps/FlatpakInstallations.h"

#include <QDir>

#include <cstdlib>
#include <unistd.h>

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> parts = fuzz::bytes(data, size).split('\0');
    const QByteArray metadata = parts.value(0), desktop = parts.value(1), metainfo = parts.value(2);
    static const QString id = QStringLiteral("org.example.Fuzzed");
    static const QString installation = fuzz::scratchFolder() + QStringLiteral("/flatpak");
    static const QString active = installation + QStringLiteral("/app/") + id + QStringLiteral("/x86_64/stable/f1");
    static const bool made = [] {
        const QString deploy = installation + QStringLiteral("/app/") + id;
        return QDir().mkpath(active + QStringLiteral("/files/share/metainfo")) &&
               QDir().mkpath(active + QStringLiteral("/export/share/applications")) &&
               ::symlink("f1", QFile::encodeName(deploy + QStringLiteral("/x86_64/stable/active")).constData()) == 0 &&
               ::symlink("x86_64/stable", QFile::encodeName(deploy + QStringLiteral("/current")).constData()) == 0;
    }();
    if (!made)
        std::abort();
    fuzz::writeFile(active + QStringLiteral("/metadata"), metadata);
    fuzz::writeFile(active + QStringLiteral("/export/share/applications/") + id + QStringLiteral(".desktop"), desktop);
    fuzz::writeFile(active + QStringLiteral("/files/share/metainfo/") + id + QStringLiteral(".metainfo.xml"), metainfo);

    const FileFlatpakInstallations flatpaks({{QStringLiteral("user"), installation}});
    const QList<FlatpakApp> apps = flatpaks.apps();
    if (apps.size() != 1 || apps.first().id != id || flatpaks.find(id) != apps)
        std::abort();
    if (apps.first().version.size() > 64)
        std::abort();

    (void)Flatpak::keyFileValue(metadata, QStringLiteral("Application"), QStringLiteral("command"));
    (void)Flatpak::metainfoVersion(metainfo);
    return 0;
}

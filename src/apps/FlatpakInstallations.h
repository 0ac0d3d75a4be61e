#pragma once
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <iterator>

namespace tarnwick {

// One Flatpak app as its installation deployed it.
struct FlatpakApp {
    QString id{};                // "org.example.Editor"
    QString installation{};      // "user" or "system": the flag the flatpak tool takes
    QString installationPath{};  // the installation's folder
    QString deployPath{};        // <installation>/app/<id>: everything the installation keeps of the app
    QString activePath{};        // the deployed files of the current branch
    QString arch{};
    QString branch{};
    QString command{};  // the metadata's command
    QString name{};     // of the exported desktop entry; empty when it has none
    QMap<QString, QString> localizedNames{};
    QString icon{};
    QString desktopId{};  // the exported entry's id, "<id>.desktop", when there is one
    QString version{};    // the newest release the metainfo names; empty when none

    QString ref() const { return QStringLiteral("app/%1/%2/%3").arg(id, arch, branch); }
    bool operator==(const FlatpakApp&) const = default;
};

// The Flatpak apps of the user's and the system's installations, read from their folders.
class FlatpakInstallations {
public:
    virtual ~FlatpakInstallations() = default;
    // Every app deployed in any installation.
    virtual QList<FlatpakApp> apps() const = 0;
    // The app as each installation that holds it deployed it, reading that app's files only.
    virtual QList<FlatpakApp> find(const QString& appId) const = 0;
    // Whether some installation holds the app, without reading any of its files.
    virtual bool holds(const QString& appId) const = 0;

    static const FlatpakInstallations& system();
};

// The apps of Flatpak installations read from their folders, without running the flatpak tool.
class FileFlatpakInstallations final : public FlatpakInstallations {
public:
    struct Installation {
        QString name;  // "user" or "system"
        QString path;
    };
    // None: the user's ($FLATPAK_USER_DIR, else the data folder's "flatpak") and the system's
    // ($FLATPAK_SYSTEM_DIR, else /var/lib/flatpak), looked up at each call.
    explicit FileFlatpakInstallations(QList<Installation> installations = {});
    QList<FlatpakApp> apps() const override;
    QList<FlatpakApp> find(const QString& appId) const override;
    bool holds(const QString& appId) const override;

    // Those given, else the user's and the system's as found now.
    QList<Installation> installations() const;

private:
    QList<Installation> installations_;
};

// Apps given by the test.
class FakeFlatpakInstallations final : public FlatpakInstallations {
public:
    QList<FlatpakApp> list;
    QList<FlatpakApp> apps() const override { return list; }
    QList<FlatpakApp> find(const QString& appId) const override
    {
        QList<FlatpakApp> found;
        std::copy_if(list.begin(), list.end(), std::back_inserter(found),
                     [&](const FlatpakApp& a) { return a.id == appId; });
        return found;
    }
    bool holds(const QString& appId) const override
    {
        return std::any_of(list.begin(), list.end(), [&](const FlatpakApp& a) { return a.id == appId; });
    }
};

namespace Flatpak {

// Metadata and metainfo beyond these sizes are not read: real ones are a few kilobytes.
inline constexpr qint64 maxMetadataBytes = 64 * 1024;
inline constexpr qint64 maxMetainfoBytes = 1024 * 1024;

// An app id as Flatpak names folders: letters, digits, "_", "-" and ".", not beginning with "." and
// without empty components.
bool isValidAppId(const QString& id);
// The value of `key` in `group` of a key file (the metadata); empty when absent.
QString keyFileValue(const QByteArray& text, const QString& group, const QString& key);
// The version of the first release a metainfo file lists; empty when none, when it is longer than
// maxVersionLength, when the XML is not well formed up to it, or when it is shaped beyond XmlShape's bounds.
inline constexpr qsizetype maxVersionLength = 64;
QString metainfoVersion(const QByteArray& xml);
// The environment a flatpak command runs with: the variables that locate the installations and buses.
QStringList toolEnvironment();

inline const QString toolPath = QStringLiteral("/usr/bin/flatpak");

}  // namespace Flatpak

}  // namespace tarnwick

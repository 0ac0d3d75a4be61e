#pragma once
#include "rules/CleanupRuleSet.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

namespace tarnwick {

// How the Linux builds of an app are found: the Flatpak app ids and the desktop-entry ids of its native
// builds, as the installed applications are known by.
struct LinuxAppIDs {
    QStringList flatpakIDs;
    QStringList desktopIDs;  // without ".desktop"
    // Launcher ids that begin so: a build that names its entry after where its program lies ("<id>._<hash>").
    QStringList desktopIDPrefixes{};
    // Names of the programs of builds that have no fixed launcher id, as a running process is known by.
    QStringList programs{};
    bool operator==(const LinuxAppIDs&) const = default;
};

// The Linux builds of one app of the relocation catalogue and where they keep their data: folders relative
// to the home folder, native build first, then its Flatpak copy; one that starts with "$XDG_DOCUMENTS_DIR/"
// lies in the user's documents folder.
struct LinuxBuilds {
    QString id;  // the catalogue's id of the app
    LinuxAppIDs ids;
    QStringList folders;
};

// An app whose data folders are known by name: an item of the rule set that names its app in a detect
// block, or an app of the relocation catalogue with Linux builds.
struct KnownApp {
    QString source;  // the rule item's id, or "catalogue:" and the catalogue's id
    QStringList ids;       // identifiers its builds are known by: app ids, launcher ids, program names
    QStringList idPrefixes;  // launcher ids that begin so
    // Its folders as "~/" texts (or "$XDG_DOCUMENTS_DIR/" ones), each cut before its first wildcard.
    QStringList folders;

    // Whether an app known by `appIds` is this one.
    bool isKnownAs(const QStringList& appIds) const;
};

namespace KnownAppFolders {

// The catalogue's apps with Linux builds, in the catalogue's order.
const std::vector<LinuxBuilds>& linuxBuilds();
// The builds of the catalogue's app `id`; none (empty ids and folders) for an app without Linux builds.
const LinuxBuilds& linuxBuildsOf(const QString& id);

// The rule set's items with a detect block and "~/" paths, then the catalogue's apps.
QList<KnownApp> knownApps(const CleanupRuleSet& rules);

// The folders of the app's native builds below `home` (a Flatpak copy's under ~/.var/app is its own app's
// container), existing or not. A folder that is the home, leaves it, or lies where cleaning never reaches
// (the user's keys and documents) is left out.
QStringList nativeFolders(const KnownApp& app, const QString& home);

// The part of a path text before its first component with a wildcard.
QString beforeWildcards(const QString& text);

}  // namespace KnownAppFolders

}  // namespace tarnwick

#pragma once
#include "platform/home/XdgDirs.h"
#include "scan/KnownAppFolders.h"
#include "uninstaller/AppFootprint.h"
#include "uninstaller/AppInventory.h"

#include <QList>
#include <QString>

namespace tarnwick::footprint_known {

// A folder the rule set or the relocation catalogue knows for the app.
struct KnownFolder {
    QString path;
    FootprintKind kind = FootprintKind::appSupport;
    bool shared = false;  // another listed app is known by the same rule or catalogue app
};

// The identifiers an app's folders are known by: its own, its launcher ids and its program's name.
QStringList appIds(const AppInventory::AppRecord& app);

// The folders of the known apps that `app` is, that exist below the home: each the folder a rule or the
// catalogue names before its wildcards, or the maker's folder that holds it (~/.mozilla for
// ~/.mozilla/firefox) where no other known or listed app of that maker has a place in it. A Flatpak app
// keeps its data in its own container, which the scan claims anyway.
QList<KnownFolder> knownFolders(const AppInventory::AppRecord& app, const QList<KnownApp>& known,
                                const QList<AppInventory::AppRecord>& listedApps, const XdgDirs& dirs);

}  // namespace tarnwick::footprint_known

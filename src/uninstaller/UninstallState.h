#pragma once
#include "uninstaller/AppFootprint.h"
#include "uninstaller/AppInventory.h"
#include "uninstaller/FootprintSelection.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnwick {

// The uninstaller sheet's steps: the app list (and its measuring pass), the footprint of one app, the run
// and its result.
enum class UninstallPhase { apps, scanning, footprint, uninstalling, done };
// Which way the app of the last run went.
enum class UninstallAppRemoval { none, trash, helper, flatpak, packageManager };

// What the uninstaller sheet shows: one value the store publishes, and the queries over it.
struct UninstallState {
    using Record = AppInventory::AppRecord;

    UninstallPhase phase = UninstallPhase::apps;

    // The app list.
    QList<Record> apps;
    bool isLoadingApps = false;
    bool packageManagerAnswered = true;  // whether the last listing could ask for the system's packages
    int measuredCount = 0;
    int totalToMeasure = 0;
    QString query;

    // The footprint of the app shown.
    std::optional<Record> scanningApp;
    std::optional<AppFootprint> footprint;
    FootprintSelection selection;
    QSet<QString> expandedPaths;
    QHash<QString, QList<FootprintEntry>> childrenCache;
    QSet<QString> loadingPaths;
    QHash<QString, FootprintEntry> entryIndex;  // every entry shown, by path
    QHash<QString, AppFootprint> footprintCache;
    QStringList packageDependents;  // for a package: the installed packages that need it

    bool fdaGranted = false;
    bool helperReady = false;

    // The result of the last run.
    int resultCount = 0;
    qint64 resultBytes = 0;
    QMap<QString, QString> resultFailures;  // by path
    int resultHelperRequiredCount = 0;
    bool resultRemovedApp = false;
    UninstallAppRemoval resultAppRemoval = UninstallAppRemoval::none;

    // The apps whose identifier or one of whose names holds the query.
    QList<Record> filteredApps() const;
    // The list is loaded and every app of it measured.
    bool measuringFinished() const;
    // The selected entries, by path.
    QList<FootprintEntry> selectedEntries() const;
    qint64 selectedBytes() const;
    // How many selected entries only an administrator may remove.
    int selectedAdminCount() const;
    // Whether the app itself is among the selected entries.
    bool selectionIncludesAppBundle() const;
    // A complete footprint is shown and something of it is selected.
    bool canUninstall() const;
    // The helper is not ready, yet the footprint (or the selection) holds an entry only an administrator may remove.
    bool footprintNeedsHelper() const;
    bool selectionNeedsHelper() const;
    // The distinct failure texts of the last run, sorted, without the helper's own.
    QStringList failureReasons() const;
};

}  // namespace tarnwick

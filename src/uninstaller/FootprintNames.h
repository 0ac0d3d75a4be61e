#pragma once
// How the footprint scan tells an app's items by their names.
#include "uninstaller/AppInventory.h"

#include <QString>
#include <QStringList>

namespace tarnwick::footprint_names {

extern const QString vellumfoldID;

// How an item was matched: through one of the app's identifiers (or its own program), or only through a
// name, which another app may share.
enum class Match { none, byIdentifier, byName };

// What one app is matched by, gathered once per scan (iterating the record's set for every name would
// cost more than the comparisons).
struct Targets {
    QStringList identifiers;
    QStringList normalized;  // the normalized names long enough to count
    // What a diagnostic report's name begins with, lower-cased: identifiers first, then names.
    QStringList reportIdentifiers;
    QStringList reportNames;
};

Targets targetsOf(const AppInventory::AppRecord& app);
QString withoutExtension(const QString& name);
bool equalsOrDotted(const QString& name, const QString& identifier);
Match generalMatch(const QString& name, const AppInventory::AppRecord& app, const Targets& targets);
Match groupContainerMatch(const QString& name, const AppInventory::AppRecord& app, const Targets& targets);
Match diagnosticReportMatch(const QString& name, const Targets& targets);

}  // namespace tarnwick::footprint_names

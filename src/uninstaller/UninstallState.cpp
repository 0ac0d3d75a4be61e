/*
 * Answers what the sheet asks of a state value: which apps match the query, what is selected,
 * whether a run may start and which failures to show. Nothing here changes the state. The byte
 * sum, the admin count and the app bundle check all build on selectedEntries(), which joins the
 * selected paths with the entry index, so they agree on what is selected.
 */
#include "uninstaller/UninstallState.h"

#include "uninstaller/UninstallStoreSupport.h"

#include <algorithm>

namespace tarnwick {

using namespace uninstallsupport;

QList<UninstallState::Record> UninstallState::filteredApps() const
{
    // A query of blanks alone counts as no query; the list keeps its order either way.
    const QString text = query.trimmed();
    if (text.isEmpty())
        return apps;
    QList<Record> result;
    for (const Record& app : apps) {
        const bool hit = app.bundleID.contains(text, Qt::CaseInsensitive) ||
                         std::any_of(app.rawNames.cbegin(), app.rawNames.cend(),
                                     [&](const QString& name) { return name.contains(text, Qt::CaseInsensitive); });
        if (hit)
            result.append(app);
    }
    return result;
}

bool UninstallState::measuringFinished() const
{
    // The total must be above zero, so a list with nothing to measure does not count as finished.
    return !isLoadingApps && totalToMeasure > 0 && measuredCount >= totalToMeasure;
}

QList<FootprintEntry> UninstallState::selectedEntries() const
{
    QList<FootprintEntry> result;
    // A selected path without an entry in the index is left out.
    for (const QString& path : selection.paths)
        if (const auto it = entryIndex.constFind(path); it != entryIndex.cend())
            result.append(*it);
    std::sort(result.begin(), result.end(),
              [](const FootprintEntry& a, const FootprintEntry& b) { return a.path < b.path; });
    return result;
}

qint64 UninstallState::selectedBytes() const
{
    qint64 sum = 0;
    for (const FootprintEntry& entry : selectedEntries())
        sum += entry.sizeBytes;
    return sum;
}

int UninstallState::selectedAdminCount() const
{
    const QList<FootprintEntry> entries = selectedEntries();
    return static_cast<int>(
        std::count_if(entries.cbegin(), entries.cend(), [](const auto& e) { return e.needsAdmin; }));
}

bool UninstallState::selectionIncludesAppBundle() const
{
    const QList<FootprintEntry> entries = selectedEntries();
    return std::any_of(entries.cbegin(), entries.cend(),
                       [](const auto& e) { return e.kind == FootprintKind::appBundle; });
}

bool UninstallState::canUninstall() const
{
    return phase == UninstallPhase::footprint && footprint && footprint->isComplete && !selection.paths.isEmpty();
}

bool UninstallState::footprintNeedsHelper() const
{
    return !helperReady && footprint &&
           std::any_of(footprint->entries.cbegin(), footprint->entries.cend(),
                       [](const auto& e) { return e.needsAdmin; });
}

bool UninstallState::selectionNeedsHelper() const
{
    return !helperReady && selectedAdminCount() > 0;
}

QStringList UninstallState::failureReasons() const
{
    // There is one value per failed path, so texts repeat: B, A, B sorts to A, B, B and ends as A,
    // B.
    QStringList values = resultFailures.values();
    std::sort(values.begin(), values.end());
    // The match is by text, so this key must stay the one the run uses for items that lacked the
    // helper.
    const QString helperRequired = bundleText(QStringLiteral("clean.error.helperRequired"));
    QStringList result;
    for (const QString& value : values)
        if (value != helperRequired && !result.contains(value))
            result.append(value);
    return result;
}

}  // namespace tarnwick

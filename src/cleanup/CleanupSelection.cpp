#include "cleanup/CleanupSelection.h"

#include <algorithm>

namespace tarnwick {

bool CleanupSelection::containsAny(const QStringList& ids) const
{
    return std::any_of(ids.begin(), ids.end(), [this](const QString& id) { return ids_.contains(id); });
}

bool CleanupSelection::containsAll(const QStringList& ids) const
{
    return std::all_of(ids.begin(), ids.end(), [this](const QString& id) { return ids_.contains(id); });
}

void CleanupSelection::toggle(const QString& id)
{
    if (!ids_.remove(id))
        ids_.insert(id);
}

void CleanupSelection::toggleItem(const QStringList& planned, const QStringList& selectable)
{
    if (!selectable.isEmpty() && !containsAll(selectable)) {
        for (const QString& id : selectable)
            ids_.insert(id);
        return;
    }
    for (const QString& id : planned)
        ids_.remove(id);
}

bool CleanupSelection::isFullySelected(const QStringList& selectable) const
{
    return !selectable.isEmpty() && containsAll(selectable);
}

bool CleanupSelection::isPartiallySelected(const QStringList& planned, const QStringList& selectable) const
{
    return containsAny(planned) && !isFullySelected(selectable);
}

CleanupSelection::Mark CleanupSelection::mark(const QStringList& selectable) const
{
    const auto selected =
        std::count_if(selectable.begin(), selectable.end(), [this](const QString& id) { return ids_.contains(id); });
    if (selected == 0)
        return Mark::none;
    return selected == selectable.size() ? Mark::all : Mark::some;
}

void CleanupSelection::toggleGroup(const QStringList& selectable)
{
    if (selectable.isEmpty())
        return;
    const bool all = mark(selectable) == Mark::all;
    for (const QString& id : selectable) {
        if (all)
            ids_.remove(id);
        else
            ids_.insert(id);
    }
}

}  // namespace tarnwick

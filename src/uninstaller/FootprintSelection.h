#pragma once
#include "uninstaller/AppFootprint.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace tarnwick {

// The ticked rows of a footprint tree. A member stands for itself and everything below it; paths are
// compared as exact strings, and B lies below A only when B starts with A + "/".
struct FootprintSelection {
    enum class State { selected, partial, none };

    QSet<QString> paths;

    // Selected itself or through a folder above it; partial when something below it is selected.
    State state(const QString& path) const;
    // The path itself when selected, else its topmost selected folder.
    std::optional<QString> selectedAncestor(const QString& path) const;
    // Ticks or unticks one row; unticking a row selected through a folder above it keeps the rows beside
    // it, as far as `children` has them loaded.
    void toggle(const QString& path, const QHash<QString, QList<FootprintEntry>>& children);

    // The selected folders above `path`.
    QSet<QString> ancestors(const QString& path) const;
    // The selection without `path` and everything below it.
    QSet<QString> removingSubtree(const QString& path) const;

    static bool isBelow(const QString& path, const QString& ancestor);

    bool operator==(const FootprintSelection&) const = default;
};

}  // namespace tarnwick

#include "uninstaller/FootprintSelection.h"

namespace tarnwick {

bool FootprintSelection::isBelow(const QString& path, const QString& ancestor)
{
    return path.size() > ancestor.size() + 1 && path.startsWith(ancestor) && path.at(ancestor.size()) == u'/';
}

QSet<QString> FootprintSelection::ancestors(const QString& path) const
{
    QSet<QString> result;
    for (const QString& member : paths)
        if (isBelow(path, member))
            result.insert(member);
    return result;
}

QSet<QString> FootprintSelection::removingSubtree(const QString& path) const
{
    QSet<QString> result;
    for (const QString& member : paths)
        if (member != path && !isBelow(member, path))
            result.insert(member);
    return result;
}

std::optional<QString> FootprintSelection::selectedAncestor(const QString& path) const
{
    if (paths.contains(path))
        return path;
    std::optional<QString> topmost;
    for (const QString& member : ancestors(path))
        if (!topmost || member.size() < topmost->size())
            topmost = member;
    return topmost;
}

FootprintSelection::State FootprintSelection::state(const QString& path) const
{
    if (selectedAncestor(path))
        return State::selected;
    for (const QString& member : paths)
        if (isBelow(member, path))
            return State::partial;
    return State::none;
}

namespace {

QString parentPath(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash < 0)
        return path;
    if (slash == 0)
        return path.size() > 1 ? QStringLiteral("/") : path;
    return path.left(slash);
}

}  // namespace

void FootprintSelection::toggle(const QString& path, const QHash<QString, QList<FootprintEntry>>& children)
{
    const std::optional<QString> ancestor = selectedAncestor(path);
    if (!ancestor) {
        paths = removingSubtree(path);
        paths.insert(path);
        return;
    }
    if (*ancestor == path) {
        paths.remove(path);
        return;
    }

    // The chain from the row up to the selecting folder, bottom first.
    QStringList chain{path};
    while (chain.last() != *ancestor) {
        const QString parent = parentPath(chain.last());
        if (parent.size() >= chain.last().size()) {
            paths.remove(*ancestor);
            return;
        }
        chain.append(parent);
    }

    QSet<QString> siblings;
    for (qsizetype upper = chain.size() - 1; upper > 0; --upper) {
        const auto list = children.constFind(chain.at(upper));
        if (list == children.cend()) {
            paths.remove(*ancestor);
            return;
        }
        for (const FootprintEntry& child : *list)
            if (child.path != chain.at(upper - 1))
                siblings.insert(child.path);
    }
    paths.remove(*ancestor);
    paths.unite(siblings);
}

}  // namespace tarnwick

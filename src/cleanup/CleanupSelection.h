#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <initializer_list>

namespace tarnwick {

// The checked actions, and the way the check boxes of the results screen change them. An item or a category
// box works on two lists the rule queries give: the ids it selects (its selectable ids) and the ids it
// clears (an item's planned ids, a category's selectable ids).
class CleanupSelection {
public:
    enum class Mark { none, some, all };

    CleanupSelection() = default;
    CleanupSelection(QSet<QString> ids) : ids_(std::move(ids)) {}
    CleanupSelection(std::initializer_list<QString> ids) : ids_(ids) {}

    const QSet<QString>& ids() const { return ids_; }
    bool contains(const QString& id) const { return ids_.contains(id); }
    bool containsAny(const QStringList& ids) const;
    bool containsAll(const QStringList& ids) const;
    bool isEmpty() const { return ids_.isEmpty(); }
    qsizetype size() const { return ids_.size(); }

    void toggle(const QString& id);
    // All selectable ids checked: clears the planned ones; otherwise checks the selectable ones. Without
    // selectable ids it can only clear.
    void toggleItem(const QStringList& planned, const QStringList& selectable);
    // Some selectable ids and all of them checked.
    bool isFullySelected(const QStringList& selectable) const;
    // A planned id checked, yet not fully selected.
    bool isPartiallySelected(const QStringList& planned, const QStringList& selectable) const;
    // How many of the selectable ids are checked: none, some or all.
    Mark mark(const QStringList& selectable) const;
    // All checked: clears them; otherwise checks them all; nothing without selectable ids.
    void toggleGroup(const QStringList& selectable);

    bool operator==(const CleanupSelection&) const = default;

private:
    QSet<QString> ids_;
};

}  // namespace tarnwick

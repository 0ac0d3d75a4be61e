#pragma once
#include <QColor>
#include <QSet>
#include <QString>

#include <functional>

#include "cleanup/CleanupStore.h"

class QLabel;
class QWidget;

namespace tarnwick {

class Launcher;
class LanguageStore;

// What the results screen remembers while it is shown; never pruned, so an id takes effect again when
// its row comes back.
struct ResultsViewState {
    bool showConfirm = false;
    bool showFDAGuide = false;
    QSet<QString> collapsedCategories;
    QSet<QString> expandedItems;    // multi-action items showing their actions
    QSet<QString> expandedDetails;  // actions showing their files
    QString searchText;
    bool showOnlyChecked = false;
};

// The rows of the results list: category headers, item rows in their two forms, clean-already rows,
// action rows and file lists. Rows only read the store and the view's state; a click changes the store or
// the state and asks the view to draw again (later, so the clicked row is never deleted under its click).
namespace ResultsRows {

// What building a row needs, and how it asks for a redraw.
struct Context {
    CleanupStore& store;
    LanguageStore& languages;
    Launcher& launcher;
    ResultsViewState& state;
    std::function<void()> stateChanged;  // a set of `state` changed
    std::function<void()> showFDAGuide;
};

enum class ItemForm { multi, single };

// Files shown in one list; the rest is counted in one line.
inline constexpr int kShownFiles = 8;

QString sizeText(qint64 bytes);
// The background of a size badge.
QColor sizeTint(qint64 bytes);
// A tooltip that shows `text` as written, markup included.
QString plainToolTip(const QString& text);

// The item's applicable actions that have a result, in rule-set order.
QList<RuleAction> actionsWithResults(const CleanupStore& store, const RuleItem& item);
ItemForm itemForm(const CleanupStore& store, const RuleItem& item);
qint64 actionBytes(const CleanupStore& store, const QString& actionID);
// Whether an action's own box is disabled: missing Full Disk Access for its tier, a hard-blocked running
// item, or a running item while priority is off. A missing helper never disables it.
bool isActionBoxDisabled(const CleanupStore& store, const RuleItem& item, const RuleAction& action);
// The warning key of a running item.
QString runningWarningKey(const CleanupStore& store, const RuleItem& item);
QString fileToolTip(const LanguageStore& languages, const ScanEngine::MatchedFile& file);
// Reveals a matched file in the file manager; one that is gone opens the folder it was in.
void revealFile(Launcher& launcher, const QString& path);

QWidget* categoryHeaderRow(const Context& ctx, const RuleCategory& category);
QWidget* itemRow(const Context& ctx, const RuleItem& item, const QString& categoryID);
QWidget* cleanAlreadyRow(const Context& ctx, const RuleItem& item, const QString& categoryID);
QWidget* actionRow(const Context& ctx, const RuleItem& item, const RuleAction& action);
// Null when the action has no result or no match.
QWidget* fileList(const Context& ctx, const QString& actionID);
QWidget* fileRow(const Context& ctx, const ScanEngine::MatchedFile& file);
QWidget* itemIcon(const RuleItem& item, const QString& categoryID, const QWidget* look);
// Null when the tips key has no text of its own in the rule set.
QLabel* infoIcon(const Context& ctx, const QString& tipsKey);
QWidget* sizeBadge(qint64 bytes, const QString& name);

}  // namespace ResultsRows
}  // namespace tarnwick

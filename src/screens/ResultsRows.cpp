/*
 * Builds the widgets of the results list from the scan results in the store and the sets of open
 * or collapsed ids in ResultsViewState. An item row picks its form through itemForm, then nests
 * either action rows or one file list, and a file list nests file rows. A row is a snapshot: a
 * click on a chevron or header flips an id in one of the sets and calls stateChanged, and the new
 * look appears once the row is built again. A checkbox click goes to the store instead, and the
 * box then re-reads its state from there. Handlers keep pointers or references to the store, the
 * view state and the launcher, so these must outlive the widgets.
 */
#include "screens/ResultsRows.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTextDocument>
#include <QToolButton>
#include <QTransform>
#include <QVBoxLayout>

#include "core/LanguageStore.h"
#include "core/ui/ElidedLabel.h"
#include "core/ui/RoundedPanel.h"
#include "core/ui/Symbols.h"
#include "core/ui/Theme.h"
#include "core/ui/WidgetKit.h"
#include "platform/data/Format.h"
#include "platform/gui/Launcher.h"
#include "scan/SizeAccountant.h"
#include "screens/ClickableRow.h"
#include "screens/MixedCheckbox.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace tarnwick::ResultsRows {

namespace {

QString ui(const Context& ctx, const char* key)
{
    return ctx.languages.bundle().text(QString::fromLatin1(key));
}
// Rule texts come from the loaded rule set in its own language, not from the interface bundle that
// ui() reads. infoIcon relies on the result being empty or equal to the key when there is no text
// to show.
QString rule(const Context& ctx, const QString& key)
{
    return ctx.store.state().rules.localizedText(key, ctx.store.queries().rulesLanguage());
}

// The palette is read on each call, so rows built after a change of colour scheme take the new
// colours.
QColor secondary()
{
    return Theme::secondary(QApplication::palette());
}
QColor tertiary()
{
    return Theme::withOpacity(secondary(), 0.7);
}
QColor orange()
{
    return Theme::orange(Theme::colorScheme(QApplication::palette()));
}

// One line of an outside text (rule titles, paths, notes): cut where it does not fit; a short text keeps
// its full width, only a long one gives way to its neighbours.
ElidedLabel* outside(const QString& text, Theme::TextStyle style, const QColor& color,
                     Qt::TextElideMode mode = Qt::ElideRight, QFont::Weight weight = QFont::Normal)
{
    auto* l = new ElidedLabel(text);
    l->setElideMode(mode);
    l->setFont(Theme::font(style, weight));
    Kit::setTextColor(l, color);
    l->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The floor is the smaller of the full width and 16 average characters. With an average of 7
    // pixels that is 112: a text 60 wide keeps its 60, one 300 wide may shrink to 112 and is then
    // elided.
    l->setMinimumWidth(std::min(l->sizeHint().width(), 16 * l->fontMetrics().averageCharWidth()));
    return l;
}

// A symbol and a text side by side.
QWidget* symbolLabel(const QString& symbolName, const QString& text, Theme::TextStyle style, const QColor& color,
                     const QString& name)
{
    auto* w = new QWidget;
    w->setObjectName(name);
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(4);
    h->addWidget(Kit::symbol(symbolName, Theme::font(style).pixelSize(), color));
    auto* l = Kit::label(text, style, color);
    l->setObjectName(name + QStringLiteral(".text"));
    l->setWordWrap(true);
    h->addWidget(l, 1);
    return w;
}

QWidget* blank(int width, int height, const QString& name = {})
{
    auto* w = new QWidget;
    w->setFixedSize(width, height);
    w->setObjectName(name);
    return w;
}

// One symbol serves both states: turned by 90 degrees, the right-pointing chevron points down. It
// is rendered at the screen's pixel ratio so that it stays sharp.
QPixmap chevronPixmap(bool open)
{
    const QPixmap closed = Symbols::pixmap(QStringLiteral("chevron.right"), 12, secondary(), qApp->devicePixelRatio());
    return open ? closed.transformed(QTransform().rotate(90)) : closed;
}

QLabel* chevronImage(bool open, const QString& name)
{
    auto* l = new QLabel;
    l->setObjectName(name);
    l->setFixedSize(22, 22);
    l->setAlignment(Qt::AlignCenter);
    l->setPixmap(chevronPixmap(open));
    l->setProperty("open", open);
    return l;
}

QToolButton* chevronButton(bool open, const QString& accessible, const QString& name)
{
    auto* b = new QToolButton;
    b->setObjectName(name);
    b->setAutoRaise(true);
    b->setFixedSize(22, 22);
    b->setIconSize(QSize(12, 12));
    b->setIcon(QIcon(chevronPixmap(open)));
    b->setAccessibleName(accessible);
    b->setProperty("open", open);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// QSet::remove returns true only if the id was present, so one call both tests and removes; the
// insert runs just when nothing was removed.
void toggleIn(QSet<QString>& set, const QString& id)
{
    if (!set.remove(id))
        set.insert(id);
}

// Returns a click handler that flips `id` in the set picked by the member pointer, then asks for a
// redraw. The context is captured by copy, but its members are references, so the handler changes
// the view's real state even after the caller's Context is gone.
std::function<void()> toggler(const Context& ctx, QSet<QString> ResultsViewState::*set, const QString& id)
{
    return [ctx, set, id] {
        toggleIn(ctx.state.*set, id);
        ctx.stateChanged();
    };
}

QWidget* titleWithInfo(const Context& ctx, const RuleItem& item)
{
    auto* w = new QWidget;
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(4);
    auto* title = outside(rule(ctx, item.titleKey), Theme::TextStyle::body, Theme::primary(QApplication::palette()));
    title->setObjectName(QStringLiteral("title"));
    h->addWidget(title);
    if (QLabel* info = infoIcon(ctx, item.tipsKey))
        h->addWidget(info);
    // The stretch takes the spare width, so the info icon stays right beside the title instead of
    // drifting to the far edge.
    h->addStretch(1);
    return w;
}

// Returns null when nothing needs saying, so callers must test the result before adding it. It
// asks about the item as a whole, while isActionBoxDisabled asks about a single action.
QWidget* permissionNote(const Context& ctx, const RuleItem& item)
{
    switch (ctx.store.queries().permissionStatus(item)) {
    case CleanupStore::PermissionStatus::allowed: return nullptr;
    case CleanupStore::PermissionStatus::needsHelper: {
        auto* l = Kit::label(ui(ctx, "results.helperNeeded"), Theme::TextStyle::caption, secondary());
        l->setObjectName(QStringLiteral("results.helperNeeded"));
        return l;
    }
    case CleanupStore::PermissionStatus::needsFullDiskAccess: {
        auto* w = new QWidget;
        w->setObjectName(QStringLiteral("results.fdaNote"));
        auto* h = new QHBoxLayout(w);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(4);
        auto* l = Kit::label(ui(ctx, "results.fdaNeeded"), Theme::TextStyle::caption, orange());
        l->setObjectName(QStringLiteral("results.fdaNeeded"));
        h->addWidget(l);
        auto* open = new QPushButton(ui(ctx, "results.openSettings"));
        open->setObjectName(QStringLiteral("results.openSettings"));
        open->setFont(Theme::font(Theme::TextStyle::caption));
        // Without this, Enter in a dialog could press the button and open the guide.
        open->setAutoDefault(false);
        QObject::connect(open, &QPushButton::clicked, [ctx] { ctx.showFDAGuide(); });
        h->addWidget(open);
        h->addStretch(1);
        return w;
    }
    }
    // The switch has no default, so a value outside the three cases ends here and is treated as
    // needing no note.
    return nullptr;
}

QWidget* itemHeaderLine(const Context& ctx, const RuleItem& item, const QString& categoryID)
{
    auto* line = new QWidget;
    auto* h = new QHBoxLayout(line);
    h->setContentsMargins(0, 4, 0, 4);
    h->setSpacing(8);

    // The handlers below capture this pointer and a copy of the item, because both parameters are
    // references that may be gone by the time of a click.
    CleanupStore* store = &ctx.store;
    // The box starts with an empty handler because the real one needs `show`, which in turn needs
    // the box to exist.
    auto* box = new MixedCheckbox(rule(ctx, item.titleKey), {});
    box->setObjectName(QStringLiteral("results.itemCheck.") + item.id);
    // QPointer turns null when the box is destroyed, so `show` does nothing if toggling the store
    // takes this row down with it.
    QPointer<MixedCheckbox> guard(box);
    auto show = [store, item, guard] {
        if (guard)
            guard->setState(store->queries().isItemFullySelected(item), store->queries().isItemPartiallySelected(item));
    };
    // The store decides what a toggle leads to. The box is then set from the store's answer, not
    // from the click, so it can end up full, partial or empty.
    box->setOnToggle([store, item, show] {
        store->toggleItem(item);
        show();
    });
    show();
    h->addWidget(box, 0, Qt::AlignTop);
    h->addWidget(itemIcon(item, categoryID, line), 0, Qt::AlignTop);

    auto* column = new QWidget;
    auto* v = new QVBoxLayout(column);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(2);
    v->addWidget(titleWithInfo(ctx, item));
    if (store->queries().isDetectedAppRunning(item)) {
        v->addWidget(symbolLabel(QStringLiteral("exclamationmark.triangle.fill"),
                                 ctx.languages.bundle().text(runningWarningKey(*store, item)),
                                 Theme::TextStyle::caption, orange(), QStringLiteral("results.running")));
    }
    if (QWidget* note = permissionNote(ctx, item))
        v->addWidget(note);
    // The column takes all the spare width, which pushes the size badge to the right edge.
    h->addWidget(column, 1);
    h->addWidget(sizeBadge(store->queries().itemBytes(item.id), QStringLiteral("results.itemSize.") + item.id), 0,
                 Qt::AlignTop);
    return line;
}

QWidget* indented(QWidget* child, int indent)
{
    auto* w = new QWidget;
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(indent, 0, 0, 0);
    h->addWidget(child);
    return w;
}

// Takes the system's fixed-width family but the pixel size of the theme style, so paths match the
// size of the captions around them.
QFont monospaced(Theme::TextStyle style)
{
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPixelSize(Theme::font(style).pixelSize());
    return f;
}

}  // namespace

QString sizeText(qint64 bytes)
{
    return SizeAccountant::format(bytes).text();
}

QColor sizeTint(qint64 bytes)
{
    const SizeAccountant::Tint tint = SizeAccountant::tint(bytes);
    QColor colour(tint.red, tint.green, tint.blue);
    colour.setAlphaF(float(tint.opacity));
    return colour;
}

// Qt tooltips guess whether a text is rich, so a file or rule text holding something like <b>x</b>
// would be drawn as bold. Such texts are escaped first; others pass through unchanged.
QString plainToolTip(const QString& text)
{
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}

QList<RuleAction> actionsWithResults(const CleanupStore& store, const RuleItem& item)
{
    QList<RuleAction> with;
    const CleanupQueries queries = store.queries();
    for (const RuleAction& action : queries.plannedActions(item)) {
        // A result with an empty match list still counts, so an action without files can appear
        // here. Callers that need files must check the matches themselves.
        if (queries.result(action.id))
            with.append(action);
    }
    return with;
}

// Two conditions must both hold for the multi form. An item with showActions unset stays single
// even with five results, and one with showActions true but a single result is single too.
ItemForm itemForm(const CleanupStore& store, const RuleItem& item)
{
    return item.showActions.value_or(false) && actionsWithResults(store, item).size() >= 2 ? ItemForm::multi
                                                                                           : ItemForm::single;
}

// Adds up reclaimableBytes, whereas file rows show sizeBytes, so the badge need not equal the sum
// of the sizes listed below it. An action without a result gives 0.
qint64 actionBytes(const CleanupStore& store, const QString& actionID)
{
    qint64 total = 0;
    if (const auto found = store.queries().result(actionID)) {
        for (const auto& file : found->matches)
            total += file.reclaimableBytes;
    }
    return total;
}

bool isActionBoxDisabled(const CleanupStore& store, const RuleItem& item, const RuleAction& action)
{
    const CleanupQueries queries = store.queries();
    // Passing the action asks for the permission of that action, so one action of an item can be
    // disabled while its siblings stay enabled.
    if (queries.permissionStatus(item, &action) == CleanupStore::PermissionStatus::needsFullDiskAccess)
        return true;
    const bool hardBlocked = CleanupStore::blockedWhileRunningItemIDs.contains(item.id);
    if (hardBlocked && queries.isDetectedAppRunning(item))
        return true;
    // Reached only for items that are not hard-blocked while running. A running item here is
    // disabled with priority off and enabled with priority on; one that is not running is enabled
    // either way.
    return !store.state().cleanupPriorityEnabled && queries.isDetectedAppRunning(item);
}

// Does not check that the item is running; the caller does that first. The hard block is tested
// before priority, as in isActionBoxDisabled, so the warning agrees with the state of the boxes:
// priority does not lift a hard block.
QString runningWarningKey(const CleanupStore& store, const RuleItem& item)
{
    if (CleanupStore::blockedWhileRunningItemIDs.contains(item.id))
        return QStringLiteral("item.running.hardBlocked");
    return store.state().cleanupPriorityEnabled ? QStringLiteral("item.running.priority")
                                                : QStringLiteral("item.running");
}

QString fileToolTip(const LanguageStore& languages, const ScanEngine::MatchedFile& file)
{
    const QString reveal = languages.bundle().text(QStringLiteral("results.revealInFinder"));
    // Without a positive logical size there is nothing to compare with, so only the reveal hint is
    // shown. Otherwise the two sizes come first and the hint follows on a second line.
    if (file.logicalBytes <= 0)
        return reveal;
    return formatLocalized(languages.bundle().text(QStringLiteral("results.sizeDetail")),
                           {sizeText(file.sizeBytes), sizeText(file.logicalBytes)}) +
           u'\n' + reveal;
}

void revealFile(Launcher& launcher, const QString& path)
{
    // exists() follows links and is false for a dangling one, hence the separate link test below.
    // path() is the directory part of the text and needs no file on disk: for a missing
    // /tmp/a/b.log it gives /tmp/a.
    const QFileInfo info(path);
    // A dangling link is still an item the file manager can select.
    if (info.exists() || info.isSymLink())
        launcher.revealInFileManager(path);
    else
        launcher.openFile(info.path());
}

QWidget* categoryHeaderRow(const Context& ctx, const RuleCategory& category)
{
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("results.category.") + category.id);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 2, 0, 2);
    h->setSpacing(6);

    CleanupStore* store = &ctx.store;
    const QString title = rule(ctx, category.titleKey);
    // A category with nothing to select gets no checkbox at all, so its title starts at the left
    // edge.
    if (!store->queries().selectableActionIDs(category).isEmpty()) {
        const QString selectAll = formatLocalized(ui(ctx, "results.category.selectAll"), {title});
        auto* box = new MixedCheckbox(selectAll, {});
        box->setObjectName(QStringLiteral("results.categoryCheck.") + category.id);
        box->setToolTip(plainToolTip(selectAll));
        QPointer<MixedCheckbox> guard(box);
        auto show = [store, category, guard] {
            // 2 means fully selected and 1 partly; anything else leaves the box empty.
            const int state = store->queries().selectionState(category);
            if (guard)
                guard->setState(state == 2, state == 1);
        };
        box->setOnToggle([store, category, show] {
            store->toggleCategory(category);
            show();
        });
        show();
        h->addWidget(box);
    }

    // The clickable part is a separate widget beside the checkbox, so ticking the box does not
    // also collapse the category.
    auto* toggle = new ClickableRow;
    toggle->setObjectName(QStringLiteral("results.categoryToggle.") + category.id);
    auto* t = new QHBoxLayout(toggle);
    t->setContentsMargins(0, 0, 0, 0);
    t->setSpacing(6);
    auto* icon = Kit::symbol(RuleCategory::symbolName(category.id), 18, Theme::brandAccent());
    icon->setFixedWidth(18);
    t->addWidget(icon);
    auto* titleLabel = outside(title, Theme::TextStyle::headline, Theme::primary(QApplication::palette()));
    titleLabel->setObjectName(QStringLiteral("title"));
    t->addWidget(titleLabel);
    const qint64 bytes = store->queries().categoryBytes(category);
    if (bytes > 0) {
        t->addSpacing(2);
        auto* size = Kit::label(sizeText(bytes), Theme::TextStyle::subheadline, secondary());
        size->setObjectName(QStringLiteral("results.categorySize"));
        t->addWidget(size);
        const qint64 selected = store->queries().selectedBytes(category);
        // The selected part is shown only when it says more than the total: 200 of 500 is shown,
        // while 0 or the full 500 is not. Both figures are fixed when the row is built; the
        // checkbox handler refreshes only the box.
        if (selected > 0 && selected < bytes) {
            auto* part = Kit::label(QStringLiteral("· ") + ui(ctx, "results.selected") + u' ' + sizeText(selected),
                                    Theme::TextStyle::subheadline, secondary());
            part->setObjectName(QStringLiteral("results.categorySelected"));
            t->addWidget(part);
        }
    }
    if (QLabel* info = infoIcon(ctx, category.tipsKey))
        t->addWidget(info);
    t->addStretch(1);
    // This set holds the closed categories, so a category starts open. The two expanded sets work
    // the other way round, and items and actions start closed.
    t->addWidget(chevronImage(!ctx.state.collapsedCategories.contains(category.id), QStringLiteral("chevron")));
    QObject::connect(toggle, &ClickableRow::clicked, toggler(ctx, &ResultsViewState::collapsedCategories, category.id));
    h->addWidget(toggle, 1);
    return row;
}

// Builds the header line, then chooses the form. In the multi form the chevron opens a list of
// action rows; in the single form it opens the files of the first action that has a result.
QWidget* itemRow(const Context& ctx, const RuleItem& item, const QString& categoryID)
{
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("results.item.") + item.id);
    auto* v = new QVBoxLayout(row);
    v->setContentsMargins(26, 0, 0, 0);
    v->setSpacing(0);

    const QList<RuleAction> actions = actionsWithResults(ctx.store, item);
    const QString title = rule(ctx, item.titleKey);
    auto* line = new ClickableRow;
    line->setObjectName(QStringLiteral("results.itemLine.") + item.id);
    auto* h = new QHBoxLayout(line);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    h->addWidget(itemHeaderLine(ctx, item, categoryID), 1);
    v->addWidget(line);

    if (itemForm(ctx.store, item) == ItemForm::multi) {
        row->setProperty("form", QStringLiteral("multi"));
        const bool open = ctx.state.expandedItems.contains(item.id);
        auto* chevron = chevronButton(open, title, QStringLiteral("results.itemChevron.") + item.id);
        // The chevron and the whole line share one handler. A click must reach only one of them,
        // since a second flip would undo the first; the button accepts the mouse press itself, so
        // it does not travel on to the line.
        const auto toggle = toggler(ctx, &ResultsViewState::expandedItems, item.id);
        QObject::connect(chevron, &QToolButton::clicked, toggle);
        QObject::connect(line, &ClickableRow::clicked, toggle);
        h->addWidget(chevron, 0, Qt::AlignTop);
        if (open) {
            for (const RuleAction& action : actions)
                v->addWidget(actionRow(ctx, item, action));
        }
        return row;
    }

    row->setProperty("form", QStringLiteral("single"));
    // In the single form this action stands for the item: its id keys the open state and its files
    // are the ones listed. actionRow uses the same set and id, so an opened list stays open if the
    // item changes form.
    const std::optional<RuleAction> first = actions.isEmpty() ? std::nullopt : std::optional(actions.first());
    const auto found = first ? ctx.store.queries().result(first->id) : std::nullopt;
    if (found && !found->matches.isEmpty()) {
        const bool open = ctx.state.expandedDetails.contains(first->id);
        auto* chevron = chevronButton(open, title, QStringLiteral("results.itemChevron.") + item.id);
        const auto toggle = toggler(ctx, &ResultsViewState::expandedDetails, first->id);
        QObject::connect(chevron, &QToolButton::clicked, toggle);
        QObject::connect(line, &ClickableRow::clicked, toggle);
        h->addWidget(chevron, 0, Qt::AlignTop);
    } else {
        // The blank is as large as the chevron, so size badges line up whether or not a row can be
        // opened. The line also gets no click handler in this case.
        h->addWidget(blank(22, 22, QStringLiteral("results.itemBlank.") + item.id), 0, Qt::AlignTop);
    }
    if (first && ctx.state.expandedDetails.contains(first->id)) {
        // The id may still be in the set although the action no longer has files; fileList then
        // returns null and nothing is added.
        if (QWidget* files = fileList(ctx, first->id))
            v->addWidget(indented(files, 28));
    }
    return row;
}

QWidget* cleanAlreadyRow(const Context& ctx, const RuleItem& item, const QString& categoryID)
{
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("results.item.") + item.id);
    row->setProperty("form", QStringLiteral("cleanAlready"));
    auto* h = new QHBoxLayout(row);
    // The left margin matches the one in itemRow, and the 22 on the right is the width of the
    // chevron or blank that ends the other item rows.
    h->setContentsMargins(26, 4, 22, 4);
    h->setSpacing(0);
    // Holds the place of the checkbox, which a clean item does not have, so that icons stay
    // roughly in one column.
    h->addWidget(blank(26, 18));
    h->addWidget(itemIcon(item, categoryID, row));
    h->addSpacing(8);
    h->addWidget(titleWithInfo(ctx, item), 1);
    auto* done = Kit::label(ui(ctx, "results.cleanAlready"), Theme::TextStyle::callout, secondary());
    done->setObjectName(QStringLiteral("results.cleanAlready"));
    done->setContentsMargins(0, 0, 8, 0);
    h->addWidget(done);
    return row;
}

QWidget* actionRow(const Context& ctx, const RuleItem& item, const RuleAction& action)
{
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("results.action.") + action.id);
    auto* v = new QVBoxLayout(row);
    v->setContentsMargins(26, 0, 0, 0);
    v->setSpacing(0);

    auto* line = new QWidget;
    auto* h = new QHBoxLayout(line);
    h->setContentsMargins(0, 2, 0, 2);
    h->setSpacing(8);
    const QString title = rule(ctx, action.titleKey);
    // "&" would make a keyboard mnemonic of the next letter.
    auto* box = new QCheckBox(ElidedLabel::singleLine(title).replace(u'&', QStringLiteral("&&")));
    box->setObjectName(QStringLiteral("results.actionCheck.") + action.id);
    box->setAccessibleName(title);
    box->setFont(Theme::font(Theme::TextStyle::subheadline));
    box->setChecked(ctx.store.state().checked.contains(action.id));
    box->setEnabled(!isActionBoxDisabled(ctx.store, item, action));
    // Ignored drops the size hint, so a long title cannot widen the row; the box gets whatever
    // width the badge and chevron leave.
    box->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    CleanupStore* store = &ctx.store;
    QPointer<QCheckBox> guard(box);
    const QString id = action.id;
    // The box has already flipped itself when clicked arrives, so it is set again from the store
    // in case the store did not follow. setChecked does not emit clicked, so this cannot loop.
    QObject::connect(box, &QCheckBox::clicked, [store, guard, id] {
        store->toggleAction(id);
        if (guard)
            guard->setChecked(store->state().checked.contains(id));
    });
    h->addWidget(box, 1);
    h->addWidget(sizeBadge(actionBytes(ctx.store, action.id), QStringLiteral("results.actionSize.") + action.id));
    const auto found = ctx.store.queries().result(action.id);
    const bool hasFiles = found && !found->matches.isEmpty();
    if (hasFiles) {
        const bool open = ctx.state.expandedDetails.contains(action.id);
        auto* chevron = chevronButton(open, title, QStringLiteral("results.actionChevron.") + action.id);
        QObject::connect(chevron, &QToolButton::clicked, toggler(ctx, &ResultsViewState::expandedDetails, action.id));
        h->addWidget(chevron);
    } else {
        h->addWidget(blank(22, 22, QStringLiteral("results.actionBlank.") + action.id));
    }
    v->addWidget(line);
    if (hasFiles && ctx.state.expandedDetails.contains(action.id)) {
        if (QWidget* files = fileList(ctx, action.id))
            v->addWidget(indented(files, 28));
    }
    return row;
}

QWidget* fileList(const Context& ctx, const QString& actionID)
{
    const auto found = ctx.store.queries().result(actionID);
    if (!found || found->matches.isEmpty())
        return nullptr;
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("results.files.") + actionID);
    auto* v = new QVBoxLayout(list);
    v->setContentsMargins(0, 2, 30, 0);
    v->setSpacing(4);
    const qsizetype count = found->matches.size();
    // The scan lists a folder's entries in directory order; the few rows shown are the largest, so a big
    // folder never hides behind the total. Equal sizes keep the scan's order.
    std::vector<qsizetype> order(static_cast<size_t>(count));
    // Indices are sorted, not the matches, so the stored result keeps its order.
    std::iota(order.begin(), order.end(), qsizetype(0));
    // With 20 matches the end is 8 places in, with 3 it is the end of the list. partial_sort then
    // orders just that front part.
    const auto shown = order.begin() + std::min<qsizetype>(count, kShownFiles);
    std::partial_sort(order.begin(), shown, order.end(), [&](qsizetype a, qsizetype b) {
        const qint64 left = found->matches.at(a).sizeBytes, right = found->matches.at(b).sizeBytes;
        // partial_sort is not stable, so equal sizes need the index to decide. Sizes 5, 9, 9, 1
        // give the order 1, 2, 0, 3.
        return left != right ? left > right : a < b;
    });
    for (qsizetype i = 0; i < shown - order.begin(); ++i) {
        QWidget* row = fileRow(ctx, found->matches.at(order[size_t(i)]));
        // The number in the name is the place in the shown list, so 0 is the largest file, not the
        // first one scanned.
        row->setObjectName(QStringLiteral("results.file.%1.%2").arg(actionID).arg(i));
        v->addWidget(row);
    }
    // Exactly 8 matches need no extra line. The text is given the total, so 20 matches pass 20 and
    // not the 12 left out.
    if (count > kShownFiles) {
        auto* more = Kit::label(formatLocalized(ui(ctx, "results.filesMore"), {qlonglong(count)}),
                                Theme::TextStyle::caption, tertiary());
        more->setObjectName(QStringLiteral("results.filesMore"));
        v->addWidget(more);
    }
    return list;
}

QWidget* fileRow(const Context& ctx, const ScanEngine::MatchedFile& file)
{
    auto* row = new ClickableRow;
    row->setToolTip(plainToolTip(fileToolTip(ctx.languages, file)));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(3);

    auto* column = new QWidget;
    auto* v = new QVBoxLayout(column);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(1);
    // Cutting in the middle keeps both the start of the path and the file name visible.
    auto* path = outside(ctx.store.displayPath(file.path), Theme::TextStyle::caption, secondary(), Qt::ElideMiddle);
    path->setFont(monospaced(Theme::TextStyle::caption));
    path->setObjectName(QStringLiteral("path"));
    // Paths can be far wider than the window; with the hint ignored the label takes the width left
    // over and elides to it instead of stretching the list.
    path->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    v->addWidget(path);
    if (file.note) {
        auto* note = outside(*file.note, Theme::TextStyle::caption2, tertiary());
        note->setObjectName(QStringLiteral("note"));
        note->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        v->addWidget(note);
    }
    h->addWidget(column, 1);

    // A protected file shows its protection label in place of a size.
    if (file.isProtected) {
        auto* shield =
            Kit::label(ui(ctx, "results.iosBackupProtected"), Theme::TextStyle::caption, Theme::brandAccent());
        shield->setObjectName(QStringLiteral("results.iosBackupProtected"));
        h->addWidget(shield);
    } else {
        const auto size = SizeAccountant::format(file.sizeBytes);
        auto* number = Kit::label(size.number, Theme::TextStyle::caption, tertiary());
        number->setObjectName(QStringLiteral("number"));
        number->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // Fixed widths for number and unit make the figures of successive rows line up in columns.
        number->setFixedWidth(34);
        auto* unit = Kit::label(size.unit, Theme::TextStyle::caption, tertiary());
        unit->setObjectName(QStringLiteral("unit"));
        unit->setFixedWidth(18);
        h->addWidget(number);
        h->addWidget(unit);
    }
    Launcher* launcher = &ctx.launcher;
    // The path is copied because `file` is a reference into a result that may be gone by the time
    // of the click.
    const QString target = file.path;
    QObject::connect(row, &ClickableRow::clicked, [launcher, target] { revealFile(*launcher, target); });
    return row;
}

// Uses the detected app's own icon when its path leads to one, and otherwise the symbol of the
// category. The relative-path test matters because such a path would be resolved against the
// current directory.
QWidget* itemIcon(const RuleItem& item, const QString& categoryID, const QWidget* look)
{
    auto* label = new QLabel;
    label->setObjectName(QStringLiteral("icon"));
    label->setFixedSize(20, 20);
    label->setAlignment(Qt::AlignCenter);
    if (item.detect && item.detect->appPath && QDir::isAbsolutePath(*item.detect->appPath)) {
        const QFileInfo info(*item.detect->appPath);
        // Only folders and plain files are asked for an icon; a device or a FIFO is never opened.
        if (info.isDir() || info.isFile()) {
            const QIcon icon = QFileIconProvider().icon(info);
            // A null icon falls through to the category symbol, so the label does not stay empty.
            if (!icon.isNull()) {
                label->setPixmap(icon.pixmap(20, 20));
                label->setProperty("appIcon", info.filePath());
                return label;
            }
        }
    }
    // The new label has no parent yet, so the colour comes from the palette of the widget the
    // caller passes.
    Symbols::setSymbol(label, RuleCategory::symbolName(categoryID), 20, Theme::secondary(look->palette()));
    return label;
}

QLabel* infoIcon(const Context& ctx, const QString& tipsKey)
{
    const QString text = rule(ctx, tipsKey);
    // A text equal to its key means the rule set has no entry for it; showing it would put a raw
    // key in the tooltip.
    if (text.isEmpty() || text == tipsKey)
        return nullptr;
    auto* info =
        Kit::symbol(QStringLiteral("info.circle"), Theme::font(Theme::TextStyle::caption).pixelSize(), secondary());
    info->setObjectName(QStringLiteral("results.info"));
    info->setToolTip(plainToolTip(text));
    // Gets the text as it is, since plainToolTip may return escaped markup that a screen reader
    // would read out.
    info->setAccessibleName(text);
    return info;
}

QWidget* sizeBadge(qint64 bytes, const QString& name)
{
    auto* badge = new RoundedPanel(sizeTint(bytes), Qt::transparent, 8);
    badge->setObjectName(name);
    auto* h = new QHBoxLayout(badge);
    h->setContentsMargins(8, 3, 8, 3);
    h->setSpacing(3);
    const auto size = SizeAccountant::format(bytes);
    auto* number = Kit::label(size.number, Theme::TextStyle::body, secondary());
    number->setObjectName(QStringLiteral("number"));
    number->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // With fixed widths, margins, number, gap and unit come to 8 + 40 + 3 + 20 + 8 = 79 pixels
    // whatever the size says, so badges line up down the list.
    number->setFixedWidth(40);
    auto* unit = Kit::label(size.unit, Theme::TextStyle::body, secondary());
    unit->setObjectName(QStringLiteral("unit"));
    unit->setFixedWidth(20);
    h->addWidget(number);
    h->addWidget(unit);
    badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return badge;
}

}  // namespace tarnwick::ResultsRows

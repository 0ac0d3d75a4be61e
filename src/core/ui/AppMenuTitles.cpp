/*
 * Retitles the items of the menu bar's first menu in the store's current language. An item's role
 * decides its text; one without a role is recognised by the title it shows now, through a map from
 * titles in the shipped languages back to their keys. follow() repeats this after each change of
 * language.
 */
#include "core/ui/AppMenuTitles.h"

#include "platform/data/Format.h"

#include <QAction>
#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>

#include <algorithm>
#include <optional>

namespace tarnwick::AppMenuTitles {

namespace {

const char* const roleProperty = "tarnwick.appMenuRole";
const QStringList recognisedKeys = {QStringLiteral("menu.quit"), QStringLiteral("menu.uninstall"),
                                    QStringLiteral("menu.settings")};

// The new title is itself in the map when its table was mapped, so the item is found again at the
// next change. A title not in the map is left alone.
void retitleByCurrentTitle(QAction* item, const LanguageStore::Table& table, const TitleMap& map)
{
    if (item->text().isEmpty())
        return;
    const auto it = map.constFind(item->text());
    if (it != map.constEnd())
        item->setText(table.text(*it));
}

}  // namespace

void setRole(QAction* action, Role role)
{
    action->setProperty(roleProperty, int(role));
}

Role role(const QAction* action)
{
    // An explicit role wins over Qt's own, even Role::none: a stored 0 is still a valid QVariant,
    // while a property never set is not.
    const QVariant marked = action->property(roleProperty);
    if (marked.isValid())
        return Role(marked.toInt());
    switch (action->menuRole()) {
    case QAction::AboutRole: return Role::about;
    case QAction::QuitRole: return Role::quit;
    default: return Role::none;
    }
}

TitleMap buildTitleMap(const QList<LanguageStore::Table>& tables)
{
    TitleMap map;
    for (const LanguageStore::Table& table : tables) {
        for (const QString& key : recognisedKeys) {
            const QString text = table.text(key);
            // text() returns the key itself when the table lacks it, and a key is no title to
            // recognise.
            if (text != key)
                map.insert(text, key);
        }
    }
    return map;
}

const TitleMap& sharedTitleMap(const LanguageStore& store, const QString& tablesFolder)
{
    // Built once from the first call's arguments; later calls get the same map whatever they pass.
    static const TitleMap map = [&] {
        QStringList languages = store.shippedLanguages();
        // A title shared by two keys goes to the one inserted last, and a hash lists its languages
        // in no fixed order. Sorting makes the outcome the same in every run.
        std::sort(languages.begin(), languages.end());
        QList<LanguageStore::Table> tables;
        for (const QString& language : languages) {
            if (auto table = LanguageStore::Table::load(QDir(tablesFolder).filePath(language + QStringLiteral(".json")),
                                                        language)) {
                tables.append(*table);
            }
        }
        return buildTitleMap(tables);
    }();
    return map;
}

void relocalizeAppMenu(QMenuBar* menuBar, const LanguageStore& store, const TitleMap& titleMap)
{
    if (!menuBar || menuBar->actions().isEmpty())
        return;
    QMenu* appMenu = menuBar->actions().front()->menu();
    if (!appMenu)
        return;
    const LanguageStore::Table& table = store.bundle();
    const QString name = store.appDisplayName();
    for (QAction* item : appMenu->actions()) {
        if (item->isSeparator())
            continue;
        switch (role(item)) {
        case Role::about: item->setText(formatLocalized(table.text(QStringLiteral("menu.app.about")), {name})); break;
        case Role::quit: item->setText(table.text(QStringLiteral("menu.quit"))); break;
        case Role::none: retitleByCurrentTitle(item, table, titleMap); break;
        }
    }
}

void relocalizeAppMenu(QMenuBar* menuBar, const LanguageStore& store)
{
    relocalizeAppMenu(menuBar, store, sharedTitleMap(store));
}

void follow(QMenuBar* menuBar, LanguageStore& store)
{
    // The menu bar is also the connection's context, so its destruction ends the connection.
    // `store` is held by reference and must outlive any call still queued. Nothing is retitled
    // until the first change.
    QPointer<QMenuBar> bar(menuBar);
    QObject::connect(
        &store, &LanguageStore::languageChanged, menuBar, [bar, &store] { relocalizeAppMenu(bar.data(), store); },
        Qt::QueuedConnection);
}

}  // namespace tarnwick::AppMenuTitles

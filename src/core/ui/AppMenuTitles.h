#pragma once
#include "core/LanguageStore.h"

#include <QHash>
#include <QList>
#include <QString>

class QAction;
class QMenuBar;

namespace tarnwick {

// Re-titling of the application menu (the first menu of the menu bar) in the current interface language.
namespace AppMenuTitles {

// The standard items of the application menu, told apart by role rather than by their changing titles.
// A Linux desktop has no hide or services items, so there are none to name.
enum class Role { none, about, quit };

// Marks an item with its role. Items marked with Qt's About and Quit menu roles count as about and quit
// without this.
void setRole(QAction* action, Role role);
Role role(const QAction* action);

// Text -> key for the texts that items may carry from an earlier language: each table's texts of
// "menu.quit", "menu.uninstall" and "menu.settings"; a later table wins a text both have.
using TitleMap = QHash<QString, QString>;
TitleMap buildTitleMap(const QList<LanguageStore::Table>& tables);
// The map of the shipped tables in `tablesFolder`, built once on first use and kept.
const TitleMap& sharedTitleMap(const LanguageStore& store, const QString& tablesFolder = QStringLiteral(":/i18n"));

// Re-titles the application menu's items from the store's current table (no English fallback).
// Does nothing without a menu bar or an application menu.
void relocalizeAppMenu(QMenuBar* menuBar, const LanguageStore& store, const TitleMap& titleMap);
void relocalizeAppMenu(QMenuBar* menuBar, const LanguageStore& store);

// Re-titles the menu shortly after every change of the store's choice (queued, the setter never waits).
void follow(QMenuBar* menuBar, LanguageStore& store);

}  // namespace AppMenuTitles
}  // namespace tarnwick

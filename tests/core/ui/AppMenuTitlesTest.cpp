#include "core/ui/AppMenuTitles.h"

#include "platform/home/Defaults.h"
#include "platform/data/Format.h"
#include "platform/system/PlatformInfo.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QMenuBar>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// Tables of three languages; Japanese lacks "menu.app.about" and shares its "menu.quit" text with French.
class AppMenuTitlesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        write("en", {{"menu.app.about", "About %@"},
                     {"menu.quit", "Quit"},
                     {"menu.settings", "Settings…"},
                     {"menu.uninstall", "Uninstall…"}});
        write("fr", {{"menu.quit", "Quitter"}, {"menu.settings", "Réglages…"}, {"menu.uninstall", "Désinstaller…"}});
        write("ja", {{"menu.quit", "Quitter"}, {"menu.settings", "設定…"}, {"menu.uninstall", "アンインストール…"}});
        defaults.set(LanguageStore::appLanguageKey, QStringLiteral("en"));
        LanguageStore::Configuration config;
        config.tablesFolder = tables.path();
        config.defaults = &defaults;
        config.platform = &platform;
        store = std::make_unique<LanguageStore>(config);
    }

    void write(const QString& language, std::initializer_list<std::pair<const char*, const char*>> texts)
    {
        QJsonObject object;
        for (const auto& [key, text] : texts)
            object.insert(key, QString::fromUtf8(text));
        QFile f(QDir(tables.path()).filePath(language + QStringLiteral(".json")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(object).toJson());
    }

    QList<LanguageStore::Table> loadTables(const QStringList& order)
    {
        QList<LanguageStore::Table> list;
        for (const QString& l : order)
            list.append(*LanguageStore::Table::load(QDir(tables.path()).filePath(l + ".json"), l));
        return list;
    }

    // An application menu as the shell builds it, every item titled in English.
    QMenu* buildMenu(QMenuBar& bar)
    {
        QMenu* app = bar.addMenu(QStringLiteral("Tarnwick"));
        app->addAction(QStringLiteral("About Tarnwick"))->setMenuRole(QAction::AboutRole);
        app->addSeparator();
        app->addAction(QStringLiteral("Settings…"));  // another action, found again by its title
        app->addAction(QStringLiteral("Check for Updates…"));
        app->addAction(QString());
        app->addAction(QStringLiteral("Uninstall…"));
        app->addAction(QStringLiteral("Quit"))->setMenuRole(QAction::QuitRole);
        bar.addMenu(QStringLiteral("Edit"))->addAction(QStringLiteral("Settings…"));
        return app;
    }

    static QStringList titles(QMenu* menu)
    {
        QStringList out;
        for (QAction* a : menu->actions()) {
            if (!a->isSeparator())
                out.append(a->text());
        }
        return out;
    }

    QTemporaryDir tables;
    MemoryDefaults defaults;
    FakePlatformInfo platform;
    std::unique_ptr<LanguageStore> store;
};

TEST_F(AppMenuTitlesTest, TitleMapKnowsEveryLanguagesTextsAndLaterTablesWin)
{
    const AppMenuTitles::TitleMap map = AppMenuTitles::buildTitleMap(loadTables({"en", "fr", "ja"}));
    EXPECT_EQ(map.value("Settings…"), u"menu.settings");
    EXPECT_EQ(map.value("Réglages…"), u"menu.settings");
    EXPECT_EQ(map.value("設定…"), u"menu.settings");
    EXPECT_EQ(map.value("Désinstaller…"), u"menu.uninstall");
    EXPECT_EQ(map.value("Quitter"), u"menu.quit");
    // Only the three recognised keys are mapped; a key missing from a table adds nothing.
    EXPECT_FALSE(map.contains("About %@"));
    EXPECT_FALSE(map.contains("menu.uninstall"));
}

TEST_F(AppMenuTitlesTest, RetitlesByRoleAndByPreviousTitle)
{
    QMenuBar bar;
    QMenu* app = buildMenu(bar);
    const AppMenuTitles::TitleMap map = AppMenuTitles::buildTitleMap(loadTables({"en", "fr", "ja"}));
    store->setSelectedLanguage(QStringLiteral("ja"));
    AppMenuTitles::relocalizeAppMenu(&bar, *store, map);
    const QString name = store->appDisplayName();
    // The plain look-up: a key Japanese lacks shows as the key.
    EXPECT_EQ(titles(app), (QStringList{"menu.app.about", "設定…", "Check for Updates…", "", "アンインストール…",
                                        "Quitter"}));
    // Only the application menu is touched.
    EXPECT_EQ(bar.actions().at(1)->menu()->actions().front()->text(), u"Settings…");

    // Back to English: items titled in Japanese (or French) find their keys again.
    app->actions().at(2)->setText(QStringLiteral("Réglages…"));
    store->setSelectedLanguage(QStringLiteral("en"));
    AppMenuTitles::relocalizeAppMenu(&bar, *store, map);
    EXPECT_EQ(titles(app),
              (QStringList{formatLocalized("About %@", {name}), "Settings…", "Check for Updates…", "", "Uninstall…",
                           "Quit"}));
}

TEST_F(AppMenuTitlesTest, NothingToDoWithoutAnApplicationMenu)
{
    AppMenuTitles::relocalizeAppMenu(nullptr, *store, {});
    QMenuBar empty;
    AppMenuTitles::relocalizeAppMenu(&empty, *store, {});
    QMenuBar plain;
    QAction* lone = plain.addAction(QStringLiteral("Quit"));
    AppMenuTitles::relocalizeAppMenu(&plain, *store, {{"Quit", "menu.quit"}});
    EXPECT_EQ(lone->text(), u"Quit");
}

TEST_F(AppMenuTitlesTest, FollowsTheStoreAfterTheChangeNotDuringIt)
{
    QMenuBar bar;
    QMenu* app = buildMenu(bar);
    AppMenuTitles::follow(&bar, *store);
    store->setSelectedLanguage(QStringLiteral("ja"));
    EXPECT_EQ(app->actions().back()->text(), u"Quit");  // the setter does not wait for the menu
    QTRY_COMPARE(app->actions().back()->text(), QStringLiteral("Quitter"));
    EXPECT_EQ(app->actions().front()->text(), u"menu.app.about");  // by its role: Japanese has no text for it
}

}  // namespace
}  // namespace tarnwick

/*
 * Fills a menu bar with three menus and keeps their titles and enabled states current. Actions are
 * created without text, and their object names double as keys into the language table, so
 * `retitle()` can set the texts at build time and again at each language change. `setPhase()`
 * finds the cleanup commands by the same names, which makes a renamed object name break both the
 * title and the lookup. Commands run the callbacks from the configuration, except Help, which
 * opens a web page from here.
 */
#include "app/AppMenuCommands.h"

#include "BuildConfig.h"
#include "core/LanguageStore.h"
#include "core/ui/AppMenuTitles.h"
#include "core/ui/WidgetKit.h"
#include "platform/data/Format.h"
#include "platform/gui/Launcher.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QMenuBar>

namespace tarnwick {

AppMenuCommands* AppMenuCommands::build(QMenuBar* menuBar, Configuration configuration)
{
    // The menu bar becomes the parent and deletes the object, so callers should not delete it or
    // keep it past the bar.
    return new AppMenuCommands(menuBar, std::move(configuration));
}

AppMenuCommands::AppMenuCommands(QMenuBar* menuBar, Configuration configuration)
    : QObject(menuBar), config_(std::move(configuration)), menuBar_(menuBar)
{
    menuBar->clear();
    const Actions& a = config_.actions;
    // `name` serves as both object name and text key. The callback is copied into the connection,
    // and an empty one leaves the action visible but without effect.
    auto add = [this](QMenu* menu, const QString& name, const QKeySequence& shortcut, std::function<void()> run) {
        QAction* action = menu->addAction(QString());
        action->setObjectName(name);
        action->setShortcut(shortcut);
        connect(action, &QAction::triggered, this, [run] {
            if (run)
                run();
        });
        return action;
    };

    appMenu_ = menuBar->addMenu(QString());
    appMenu_->setObjectName(QStringLiteral("menu.app"));
    QAction* about = add(appMenu_, QStringLiteral("menu.app.about"), {}, a.openAbout);
    about->setMenuRole(QAction::AboutRole);
    AppMenuTitles::setRole(about, AppMenuTitles::Role::about);
    add(appMenu_, QStringLiteral("menu.checkUpdates"), {}, a.checkForUpdates);
    appMenu_->addSeparator();
    add(appMenu_, QStringLiteral("menu.settings"), QKeySequence(Qt::CTRL | Qt::Key_Comma), a.openSettings);
    appMenu_->addSeparator();
    // Capturing `a` by value copies the whole `Actions` struct, although `a` itself is a
    // reference, so the lambda does not depend on `config_`.
    QAction* quit = add(appMenu_, QStringLiteral("menu.quit"), QKeySequence(Qt::CTRL | Qt::Key_Q), [a] {
        if (a.quit)
            a.quit();
        else
            QCoreApplication::quit();
    });
    quit->setMenuRole(QAction::QuitRole);
    AppMenuTitles::setRole(quit, AppMenuTitles::Role::quit);

    fileMenu_ = menuBar->addMenu(QString());
    fileMenu_->setObjectName(QStringLiteral("menu.title.file"));
    add(fileMenu_, QStringLiteral("menu.scan"), QKeySequence(Qt::CTRL | Qt::Key_R), a.startScan);
    add(fileMenu_, QStringLiteral("menu.backHome"), {}, a.backHome);
    add(fileMenu_, QStringLiteral("history.title"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_H), a.openHistory);
    fileMenu_->addSeparator();
    add(fileMenu_, QStringLiteral("menu.selectAll"), QKeySequence(Qt::CTRL | Qt::Key_A), a.selectRecommended);
    add(fileMenu_, QStringLiteral("menu.deselectAll"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A), a.deselectAll);
    fileMenu_->addSeparator();

    helpMenu_ = menuBar->addMenu(QString());
    helpMenu_->setObjectName(QStringLiteral("menu.title.help"));
    add(helpMenu_, QStringLiteral("menu.help"), {}, [this] { openHelp(); });

    // The menus' actions are the window's too, so their shortcuts work while the menus are closed.
    if (QWidget* window = menuBar->window(); window && window != menuBar)
        for (QMenu* menu : {appMenu_, fileMenu_, helpMenu_})
            window->addActions(menu->actions());

    // This has to pick the same store as `language()`, or the titles would be read from one store
    // and refreshed by another.
    LanguageStore* store = config_.language ? config_.language : &LanguageStore::shared();
    connect(store, &LanguageStore::tokenChanged, this, &AppMenuCommands::retitle);
    // Both calls look actions up by name and use the result unchecked, so they come after all
    // three menus are filled. With the initial home phase, Scan starts enabled while Back Home and
    // the two selection commands start disabled.
    retitle();
    setPhase(phase_);
}

const LanguageStore& AppMenuCommands::language() const
{
    return config_.language ? *config_.language : LanguageStore::shared();
}

QAction* AppMenuCommands::action(const QString& objectName) const
{
    // Separators have an empty object name, so an empty `objectName` would match the first of
    // them. An unknown name gives null.
    for (QMenu* menu : {appMenu_, fileMenu_, helpMenu_})
        for (QAction* action : menu->actions())
            if (action->objectName() == objectName)
                return action;
    return nullptr;
}

void AppMenuCommands::retitle()
{
    const LanguageStore::Table& texts = language().bundle();
    // The application menu shows the product's display name. The other two menus use their object
    // names as keys.
    appMenu_->setTitle(language().appDisplayName());
    fileMenu_->setTitle(texts.text(fileMenu_->objectName()));
    helpMenu_->setTitle(texts.text(helpMenu_->objectName()));
    for (QMenu* menu : {appMenu_, fileMenu_, helpMenu_})
        for (QAction* action : menu->actions())
            if (!action->isSeparator())
                action->setText(texts.text(action->objectName()));
    // The About text is a pattern that takes the application name. The loop above has just set the
    // raw pattern, so this must follow it.
    action(QStringLiteral("menu.app.about"))
        ->setText(
            formatLocalized(texts.text(QStringLiteral("menu.app.about")), {texts.text(QStringLiteral("app.name"))}));
}

void AppMenuCommands::setPhase(CycleProgress::Phase phase)
{
    using Phase = CycleProgress::Phase;
    // During scanning and cleaning all four commands are off. Results enables Back Home and both
    // selection commands, and done leaves only Back Home.
    phase_ = phase;
    action(QStringLiteral("menu.scan"))->setEnabled(phase == Phase::home);
    action(QStringLiteral("menu.backHome"))->setEnabled(phase == Phase::results || phase == Phase::done);
    action(QStringLiteral("menu.selectAll"))->setEnabled(phase == Phase::results);
    action(QStringLiteral("menu.deselectAll"))->setEnabled(phase == Phase::results);
}

void AppMenuCommands::openHelp()
{
    const QUrl url = helpURL();
    // A page that could not be opened leads to a message showing its address, so the user can
    // still reach it by hand.
    if ((config_.launcher ? *config_.launcher : Launcher::system()).openUrl(url))
        return;
    const LanguageStore::Table& texts = language().bundle();
    Kit::tellNotOpened(menuBar_, texts.text(QStringLiteral("launch.pageNotOpened")),
                       formatLocalized(texts.text(QStringLiteral("launch.pageAddress")), {url.toString()}),
                       texts.text(QStringLiteral("common.close")));
}

QUrl AppMenuCommands::helpURL() const
{
    return helpURL(language().effectiveLanguage(), config_.webHost);
}

QUrl AppMenuCommands::helpURL(const QString& effectiveLanguage, const QUrl& webHost)
{
    const QString site = LanguageStore::siteLanguage(effectiveLanguage);
    const QString host = webHost.isEmpty() ? QStringLiteral(TARNWICK_WEB_HOST) : webHost.toString();
    // The parts are joined as text, so `webHost` must come without a trailing slash. Site language
    // "zh" gives the path "/zh/cleanup/manual", while "en" would give "/en/cleanup".
    return QUrl(host + u'/' + site + (site == u"zh" ? u"/cleanup/manual"_qs : u"/cleanup"_qs));
}

}  // namespace tarnwick

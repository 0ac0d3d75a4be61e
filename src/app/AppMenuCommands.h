#pragma once
#include "app/CycleProgress.h"

#include <QObject>
#include <QUrl>

#include <functional>

class QAction;
class QMenu;
class QMenuBar;

namespace tarnwick {

class LanguageStore;
class Launcher;

// The main window's menus: our application menu first (Linux has no system one), then File and Help.
// Cleanup commands are enabled by phase; a disabled one ignores its shortcut too.
class AppMenuCommands : public QObject {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> openAbout;
        std::function<void()> checkForUpdates;
        std::function<void()> openSettings;
        std::function<void()> quit;  // null: QCoreApplication::quit()
        std::function<void()> startScan;
        std::function<void()> backHome;
        std::function<void()> openHistory;
        std::function<void()> selectRecommended;
        std::function<void()> deselectAll;
    };

    struct Configuration {
        Actions actions;
        LanguageStore* language = nullptr;  // null: the shared store
        Launcher* launcher = nullptr;       // null: the desktop's
        QUrl webHost;                       // empty: the compiled-in vendor host
    };

    // Fills `menuBar` (which it empties first) and lives as its child.
    static AppMenuCommands* build(QMenuBar* menuBar, Configuration configuration);

    void setPhase(CycleProgress::Phase phase);
    CycleProgress::Phase phase() const { return phase_; }
    // The help page for the current interface language.
    QUrl helpURL() const;
    static QUrl helpURL(const QString& effectiveLanguage, const QUrl& webHost);

    // Re-reads every title from the current table.
    void retitle();
    void openHelp();

    QAction* action(const QString& objectName) const;

private:
    AppMenuCommands(QMenuBar* menuBar, Configuration configuration);
    const LanguageStore& language() const;

    Configuration config_;
    QMenuBar* menuBar_;
    QMenu* appMenu_;
    QMenu* fileMenu_;
    QMenu* helpMenu_;
    CycleProgress::Phase phase_ = CycleProgress::Phase::home;
};

}  // namespace tarnwick

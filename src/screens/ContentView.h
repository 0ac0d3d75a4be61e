#pragma once
#include "cleanup/CleanupStore.h"

#include <QDialog>
#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <map>

class QAction;
class QToolBar;

namespace tarnwick {

class LanguageStore;

// The main window: one screen per phase of the cleanup, under a toolbar that opens the history, the
// uninstaller and the settings. The screen is made anew whenever the phase or the language changes.
class ContentView : public QMainWindow {
    Q_OBJECT
public:
    using Phase = CleanupStore::Phase;
    // Makes the screen of a phase as a child of `parent`.
    using ScreenMaker = std::function<QWidget*(QWidget* parent)>;
    // One maker per phase; a phase without one shows a page with its title.
    using ScreenTable = std::map<Phase, ScreenMaker>;
    // A new uninstaller dialog each time it is opened.
    using UninstallerMaker = std::function<QDialog*(QWidget* parent)>;

    struct Actions {
        std::function<void()> openHistory;
        std::function<void()> openSettings;
    };

    static constexpr int defaultWidth = 880;
    static constexpr int defaultHeight = 620;
    static constexpr int minimumWidth = 720;
    static constexpr int minimumHeight = 520;

    ContentView(CleanupStore& store, LanguageStore& languages, ScreenTable screens, UninstallerMaker uninstaller,
                Actions actions, QWidget* parent = nullptr);

    static QString phaseName(Phase phase);
    static QString titleKey(Phase phase);
    // The page shown for a phase no screen is registered for.
    static QWidget* placeholderScreen(const QString& title, QWidget* parent);

    QWidget* screen() const { return screen_; }
    QWidget* phaseMarker() const { return marker_; }
    QDialog* uninstaller() const { return uninstaller_; }
    bool showUninstaller() const { return uninstaller_ != nullptr; }
    QToolBar* toolBar() const { return toolBar_; }

    void openUninstaller();
    void closeUninstaller();

signals:
    void screenReplaced(QWidget* screen);

protected:
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    void recolorIcons();
    void rebuild();
    void retitle();

    CleanupStore& store_;
    LanguageStore& languages_;
    ScreenTable screens_;
    UninstallerMaker makeUninstaller_;
    Actions actions_;
    QToolBar* toolBar_ = nullptr;
    QAction* historyAction_ = nullptr;
    QAction* uninstallAction_ = nullptr;
    QAction* settingsAction_ = nullptr;
    QWidget* marker_ = nullptr;
    QPointer<QWidget> screen_;
    Phase shownPhase_ = Phase::home;
    QPointer<QDialog> uninstaller_;
};

}  // namespace tarnwick

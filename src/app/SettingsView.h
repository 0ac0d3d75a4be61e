#pragma once
#include "app/SettingsForm.h"
#include "app/WindowManager.h"

#include <QMainWindow>  // the window manager keeps guarded pointers to one

#include <QString>
#include <QWidget>

class QTabWidget;

namespace tarnwick {

class LanguageStore;

// The settings window's content: General, Updates, Privacy, Logs and About, made anew on tab 0 after
// every language change. The window takes the size of the selected tab.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    explicit SettingsView(SettingsServices services, QWidget* parent = nullptr);

    QTabWidget* tabs() const { return tabs_; }
    // The window title's text.
    static QString title(const LanguageStore& languages);
    // The window manager's settings slot: titled, content made anew on every language change.
    static WindowManager::Slot windowSlot(SettingsServices services);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void rebuild();
    void recolorTabIcons();
    void fitToCurrentTab();

    SettingsServices services_;
    QTabWidget* tabs_ = nullptr;
};

}  // namespace tarnwick

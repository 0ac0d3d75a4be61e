#pragma once
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

#include <functional>

class QMainWindow;
class QWidget;

namespace tarnwick {

class LanguageStore;

// Opens the application's windows or raises the one already open, and keeps every window's layout
// direction with the interface language.
class WindowManager : public QObject {
    Q_OBJECT
public:
    using MainMaker = std::function<QMainWindow*()>;
    using Opener = std::function<QWidget*()>;
    // Makes a window's content as a child of `parent`; called again on every language change.
    using ContentMaker = std::function<QWidget*(QWidget* parent)>;

    // A window other parts of the application fill in (the settings, the about window).
    struct Slot {
        std::function<QString()> title;
        ContentMaker make;
        QSize size;  // empty: the content's own size
        bool fixedSize = false;
    };

    inline static const QString mainID = QStringLiteral("main");
    inline static const QString historyID = QStringLiteral("history");
    inline static const QString settingsID = QStringLiteral("settings");
    inline static const QString aboutID = QStringLiteral("about");

    explicit WindowManager(LanguageStore& languages, QObject* parent = nullptr);
    ~WindowManager() override;

    void setMainMaker(MainMaker maker) { mainMaker_ = std::move(maker); }
    void setHistoryOpener(Opener opener) { historyOpener_ = std::move(opener); }
    // A window that opens or raises itself (the about window).
    void setOpener(const QString& id, Opener opener) { openers_.insert(id, std::move(opener)); }
    void setSlot(const QString& id, Slot slot);
    bool hasSlot(const QString& id) const { return slots_.contains(id); }

    // Open-or-raise; null when nothing is registered for the window.
    QMainWindow* openMain();
    QWidget* openHistory();
    QWidget* open(const QString& id);
    QMainWindow* mainWindow() const { return main_; }
    QWidget* window(const QString& id) const;

    // Sets the application's layout direction from the table shown; every window, open or later, follows.
    void applyLayoutDirection();

private:
    void rebuildSlot(const QString& id);

    LanguageStore& languages_;
    MainMaker mainMaker_;
    Opener historyOpener_;
    QPointer<QMainWindow> main_;
    QPointer<QWidget> history_;
    QHash<QString, Opener> openers_;
    QHash<QString, QPointer<QWidget>> opened_;
    QHash<QString, Slot> slots_;
    QHash<QString, QPointer<QWidget>> slotWindows_;
};

}  // namespace tarnwick

/*
 * Opens windows by id and keeps at most one window for each slot. open() tries the main and
 * history ids first, then the registered openers, then the slots, whose windows it builds itself
 * from a title and a content callback; window() looks up in the same order. A language change
 * resets the layout direction and refills the open slot windows in place.
 */
#include "app/WindowManager.h"

#include "core/LanguageStore.h"
#include "core/ui/WidgetKit.h"
#include "screens/MainWindowManager.h"

#include <QApplication>
#include <QLayout>
#include <QMainWindow>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

namespace tarnwick {

WindowManager::WindowManager(LanguageStore& languages, QObject* parent) : QObject(parent), languages_(languages)
{
    applyLayoutDirection();
    connect(&languages_, &LanguageStore::tokenChanged, this, [this] {
        applyLayoutDirection();
        for (auto it = slotWindows_.cbegin(); it != slotWindows_.cend(); ++it)
            if (it.value())
                rebuildSlot(it.key());
    });
}

// Slot windows are created without a parent that would delete them. The pointers of those already
// closed have become null, and deleting null does nothing.
WindowManager::~WindowManager()
{
    for (const QPointer<QWidget>& window : std::as_const(slotWindows_))
        delete window.data();
}

void WindowManager::applyLayoutDirection()
{
    QApplication::setLayoutDirection(languages_.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
}

QMainWindow* WindowManager::openMain()
{
    if (!main_) {
        if (!mainMaker_)
            return nullptr;
        main_ = mainMaker_();
        if (!main_)
            return nullptr;
        main_->setAttribute(Qt::WA_DeleteOnClose);
    }
    bringToFront(main_);
    return main_;
}

QWidget* WindowManager::openHistory()
{
    if (!historyOpener_)
        return nullptr;
    history_ = historyOpener_();
    // Showing and raising leave a minimised window on the taskbar.
    if (history_)
        bringToFront(history_);
    return history_;
}

void WindowManager::setSlot(const QString& id, Slot slot)
{
    slots_.insert(id, std::move(slot));
    if (window(id))
        rebuildSlot(id);
}

QWidget* WindowManager::window(const QString& id) const
{
    if (id == mainID)
        return main_;
    if (id == historyID)
        return history_;
    if (openers_.contains(id))
        return opened_.value(id);
    return slotWindows_.value(id);
}

QWidget* WindowManager::open(const QString& id)
{
    if (id == mainID)
        return openMain();
    if (id == historyID)
        return openHistory();
    // The opener runs on every call, and its result is only noted for window(); showing or raising
    // it is left to the opener.
    if (const auto opener = openers_.constFind(id); opener != openers_.cend()) {
        QWidget* window = (*opener)();
        opened_[id] = window;
        return window;
    }
    if (!slots_.contains(id))
        return nullptr;
    QPointer<QWidget>& window = slotWindows_[id];
    if (!window) {
        window = new QWidget;
        window->setObjectName(id);
        window->setAttribute(Qt::WA_DeleteOnClose);
        Kit::closesOnKeys(window);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        // rebuildSlot() finds the window through slotWindows_ and fills its layout, so both have
        // to be in place by now.
        rebuildSlot(id);
        const Slot& slot = slots_[id];
        if (slot.size.isValid())
            window->resize(slot.size);
        else
            window->adjustSize();
        if (slot.fixedSize)
            window->layout()->setSizeConstraint(QLayout::SetFixedSize);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            // Centred only when created, so a window still open keeps its place. With 1920 x 1040
            // available from (0, 0), an 800 x 600 window goes to (560, 220).
            QRect frame(QPoint(), window->size());
            frame.moveCenter(screen->availableGeometry().center());
            window->move(frame.topLeft());
        }
    }
    bringToFront(window);
    return window;
}

void WindowManager::rebuildSlot(const QString& id)
{
    QWidget* window = slotWindows_.value(id);
    if (!window || !slots_.contains(id))
        return;
    const Slot& slot = slots_[id];
    QLayout* layout = window->layout();
    // The content starts afresh in the new language; the old one goes once the current event is done.
    while (QLayoutItem* item = layout->takeAt(0)) {
        // The old content may hold the very control that changed the language, so it is hidden now
        // and deleted later. Its layout item is no QObject in use and can go at once.
        if (QWidget* old = item->widget()) {
            old->hide();
            old->deleteLater();
        }
        delete item;
    }
    (void)languages_.token();
    // The callbacks are asked again on each rebuild, which is how title and content change
    // language.
    if (slot.title)
        window->setWindowTitle(slot.title());
    if (slot.make)
        if (QWidget* content = slot.make(window))
            layout->addWidget(content);
}

}  // namespace tarnwick

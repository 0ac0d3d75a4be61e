#include "screens/MainWindowManager.h"

#include <QApplication>
#include <QWidget>

namespace tarnwick {

QWidget* findMainWindow()
{
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->isVisible() && top->objectName() == QLatin1String(mainWindowIdentifier))
            return top;
    return nullptr;
}

void bringToFront(QWidget* window)
{
    // Showing, raising and activating an iconic window leaves it on the taskbar.
    if (window->isMinimized())
        window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
}

bool showMainWindow()
{
    QWidget* window = findMainWindow();
    if (!window)
        return false;
    bringToFront(window);
    return true;
}

}  // namespace tarnwick

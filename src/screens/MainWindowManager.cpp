#include "screens/MainWindowManager.h"

#include <QApplication>
#include <QWidget>

namespace tarnwick {

QWidget* findMainWindow()
{
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->isVisible() && top->objectName() == QLatin1String(mainWindowIdentifier)) return top;
    return nullptr;
}

bool showMainWindow()
{
    QWidget* window = findMainWindow();
    if (!window) return false;
    window->show();
    window->raise();
    window->activateWindow();
    return true;
}

}  // namespace tarnwick

#pragma once
#include <QString>

class QWidget;

namespace tarnwick {

// The object name that marks the main window, so others bring it forward instead of opening another.
inline constexpr char mainWindowIdentifier[] = "main-window";

// Shows, un-minimises (keeping a maximised or full-screen state), raises and activates the window.
void bringToFront(QWidget* window);
// Brings the first visible main window to the front; false when there is none.
bool showMainWindow();
// That window, or null.
QWidget* findMainWindow();

}  // namespace tarnwick

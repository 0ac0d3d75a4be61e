#pragma once
#include <QString>

class QWidget;

namespace tarnwick {

// The object name that marks the main window, so others bring it forward instead of opening another.
inline constexpr char mainWindowIdentifier[] = "main-window";

// Shows, raises and activates the first visible main window; false when there is none.
bool showMainWindow();
// That window, or null.
QWidget* findMainWindow();

}  // namespace tarnwick

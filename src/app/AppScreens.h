#pragma once
#include "app/AppContext.h"
#include "screens/ContentView.h"

namespace tarnwick {

// The main window's screen for each phase, over the application's stores.
ContentView::ScreenTable standardScreens(AppContext& context);

}  // namespace tarnwick

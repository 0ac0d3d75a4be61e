/*
 * Maps each cleanup phase to a function that builds its screen over the context's stores. Nothing
 * is built when the table is made: a maker runs when its screen is wanted, and hands the new
 * widget to the given parent. All five screens work on the same cleanup store, so the cycle's
 * state carries over from one to the next.
 */
#include "app/AppScreens.h"

#include "deepclean/ui/DeepCleanView.h"
#include "screens/CleaningView.h"
#include "screens/DoneView.h"
#include "screens/HomeView.h"
#include "screens/ResultsView.h"
#include "screens/ScanView.h"

namespace tarnwick {

ContentView::ScreenTable standardScreens(AppContext& context)
{
    using Phase = CleanupStore::Phase;
    // The makers keep this pointer, so the context must outlive the table and every screen made
    // from it.
    AppContext* c = &context;
    ContentView::ScreenTable table;
    table[Phase::home] = [c](QWidget* parent) -> QWidget* {
        HomeDependencies deps;
        deps.languages = &c->languages();
        deps.promotions = &c->promotions();
        deps.history = &c->history();
        deps.defaults = &c->defaults();
        deps.categories = &c->categories();
        // Each request makes a new view, with the widget it opens over as its parent.
        deps.openDeepClean = HomeView::windowModalOpener([](QWidget* over) { return new DeepCleanView(over); });
        return new HomeView(c->cleanup(), std::move(deps), parent);
    };
    table[Phase::scanning] = [c](QWidget* parent) -> QWidget* {
        ScanDependencies deps;
        deps.languages = &c->languages();
        return new ScanView(c->cleanup(), std::move(deps), parent);
    };
    table[Phase::results] = [c](QWidget* parent) -> QWidget* {
        ResultsView::Options options;
        options.languages = &c->languages();
        return new ResultsView(c->cleanup(), std::move(options), parent);
    };
    table[Phase::cleaning] = [c](QWidget* parent) -> QWidget* {
        CleaningDependencies deps;
        deps.languages = &c->languages();
        return new CleaningView(c->cleanup(), deps, parent);
    };
    table[Phase::done] = [c](QWidget* parent) -> QWidget* {
        DoneDependencies deps;
        deps.languages = &c->languages();
        deps.promotions = &c->promotions();
        return new DoneView(c->cleanup(), deps, parent);
    };
    return table;
}

}  // namespace tarnwick

#include "app/AppContext.h"
#include "support/GuiFixture.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// The home screen's categories are measured again when what they measure may have changed: a scan that ended
// in its results and a clean that ended; a selection or a return home changes nothing.
TEST(AppContext, CategoriesAreForgottenWhenAScanOrACleanEnds)
{
    test::GuiFixture f;
    AppContext context(f.contextConfiguration());
    QSignalSpy forgotten(&context.categories(), &SystemCategoriesLoader::invalidated);
    const auto enter = [&](CleanupPhase phase) { f.cleanupState.update([&](CleanupState& s) { s.phase = phase; }); };
    const struct {
        CleanupPhase phase;
        int forgotten;
    } steps[] = {
        {CleanupPhase::scanning, 0}, {CleanupPhase::results, 1}, {CleanupPhase::results, 1},
        {CleanupPhase::cleaning, 1}, {CleanupPhase::done, 2},    {CleanupPhase::home, 2},
        {CleanupPhase::scanning, 2}, {CleanupPhase::home, 2},  // a cancelled scan changed nothing
        {CleanupPhase::results, 2},  {CleanupPhase::cleaning, 2}, {CleanupPhase::results, 3},  // cancelled clean
    };
    for (const auto& step : steps) {
        enter(step.phase);
        EXPECT_EQ(forgotten.count(), step.forgotten) << int(step.phase);
    }
    EXPECT_EQ(context.categories().load().result(), context.categories().load().result());
    EXPECT_EQ(f.categoryMeasurements->load(), 1);
    context.categories().invalidate();
    context.categories().load().waitForFinished();
    EXPECT_EQ(f.categoryMeasurements->load(), 2);
}

}  // namespace
}  // namespace tarnwick

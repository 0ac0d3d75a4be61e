/*
 * Checks how a stored appearance setting becomes a light or dark scheme, and how that scheme
 * reaches widgets. The setting lives in an in-memory defaults store. `resolvedScheme` combines its
 * text with an answer from a system callback, and `applyAppearance` puts the outcome on the
 * application. Each test builds its own store, so no setting carries over between them.
 */
#include "app/AppAppearance.h"
#include "core/ui/Theme.h"
#include "platform/home/Defaults.h"

#include <QApplication>
#include <QSignalSpy>
#include <QWidget>
#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(AppAppearance, ValuesResolveExactlyAndOtherwiseFollowTheSystem)
{
    struct Case {
        std::optional<const char*> stored;
        std::optional<int> system;  // the portal's answer
        std::optional<ColorScheme> preferred;
        ColorScheme resolved;
    };
    // Matching is case-sensitive: "dark" wins even over a system answer of 2, while "Dark" counts
    // as no preference and follows the system. For an open setting only the answer 1 gives dark;
    // 0, 2, 7 and no answer give light.
    const Case cases[] = {
        {"dark", std::nullopt, ColorScheme::dark, ColorScheme::dark},
        {"dark", 2, ColorScheme::dark, ColorScheme::dark},
        {"light", 1, ColorScheme::light, ColorScheme::light},
        {"Dark", std::nullopt, std::nullopt, ColorScheme::light},
        {"Dark", 1, std::nullopt, ColorScheme::dark},
        {"system", 1, std::nullopt, ColorScheme::dark},
        {"system", 2, std::nullopt, ColorScheme::light},
        {"system", 0, std::nullopt, ColorScheme::light},
        {std::nullopt, 1, std::nullopt, ColorScheme::dark},
        {std::nullopt, std::nullopt, std::nullopt, ColorScheme::light},
        {"", 7, std::nullopt, ColorScheme::light},
    };
    for (const Case& c : cases) {
        MemoryDefaults defaults;
        if (c.stored)
            defaults.set(AppAppearance::kKey, QString::fromUtf8(*c.stored));
        AppAppearance appearance(defaults);
        const char* label = c.stored.value_or("(absent)");
        EXPECT_EQ(appearance.value(), c.stored ? QString::fromUtf8(*c.stored) : QStringLiteral("system")) << label;
        EXPECT_EQ(appearance.preferredScheme(), c.preferred) << label;
        // Counts the callback's runs, so the last check can tell a lazy lookup from one that asks
        // the system and then ignores the answer.
        int asked = 0;
        const SystemColorScheme system = [&] {
            ++asked;
            return c.system;
        };
        EXPECT_EQ(resolvedScheme(appearance.value(), system), c.resolved) << label;
        EXPECT_EQ(asked, c.preferred ? 0 : 1) << label << ": the system is asked only when the setting leaves it open";
    }
}

TEST(AppAppearance, SetValueStoresAndSignalsOnlyChanges)
{
    MemoryDefaults defaults;
    AppAppearance appearance(defaults);
    QSignalSpy changed(&appearance, &AppAppearance::changed);
    appearance.setValue(QStringLiteral("dark"));
    appearance.setValue(QStringLiteral("dark"));
    appearance.setValue(QStringLiteral("system"));
    EXPECT_EQ(defaults.string(AppAppearance::kKey), QStringLiteral("system")) << "stored even when unchanged";
    // Three calls give two signals: an absent value reads as "system", so the first "dark" is a
    // change, the second is not, and "system" is a change again.
    ASSERT_EQ(changed.count(), 2);
    EXPECT_EQ(changed.at(0).at(0).toString(), QStringLiteral("dark"));
    EXPECT_EQ(changed.at(1).at(0).toString(), QStringLiteral("system"));
}

TEST(AppAppearance, ApplyingReachesOpenWindowsAndLaterOnes)
{
    MemoryDefaults defaults;
    AppAppearance appearance(defaults);
    QWidget open;
    open.show();
    const SystemColorScheme noAnswer = [] { return std::nullopt; };

    appearance.setValue(QStringLiteral("dark"));
    EXPECT_EQ(applyAppearance(appearance, noAnswer), ColorScheme::dark);
    // Lets pending events reach the window that was already open before its scheme is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(Theme::colorScheme(&open), ColorScheme::dark);
    QWidget later;
    EXPECT_EQ(Theme::colorScheme(&later), ColorScheme::dark);

    appearance.setValue(QStringLiteral("Dark"));
    // "Dark" is no preference and the system gives no answer, so the light fallback must replace
    // the dark scheme applied above.
    EXPECT_EQ(applyAppearance(appearance, noAnswer), ColorScheme::light);
    QCoreApplication::processEvents();
    EXPECT_EQ(Theme::colorScheme(&open), ColorScheme::light);
}

}  // namespace
}  // namespace tarnwick

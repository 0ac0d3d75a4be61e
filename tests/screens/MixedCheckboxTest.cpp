#include "screens/MixedCheckbox.h"

#include <QTest>

#include <gtest/gtest.h>

using namespace tarnwick;

// The box shows its model, never its own idea of the next state.
TEST(MixedCheckbox, ShowsTheModelStateMixedWinning)
{
    const struct {
        bool on, mixed;
        Qt::CheckState shown;
    } cases[] = {
        {true, true, Qt::PartiallyChecked},
        {false, true, Qt::PartiallyChecked},
        {true, false, Qt::Checked},
        {false, false, Qt::Unchecked},
    };
    MixedCheckbox box(QStringLiteral("Select all"), {});
    EXPECT_TRUE(box.isTristate());
    EXPECT_TRUE(box.text().isEmpty());
    EXPECT_EQ(box.accessibleName(), "Select all");
    for (const auto& c : cases) {
        box.setState(c.on, c.mixed);
        EXPECT_EQ(box.checkState(), c.shown) << c.on << c.mixed;
    }
    box.setLabel(QStringLiteral("Other"));
    EXPECT_EQ(box.accessibleName(), "Other");
    EXPECT_EQ(box.checkState(), Qt::Unchecked);
}

TEST(MixedCheckbox, AClickRunsTheNewestCallbackAndKeepsWhatTheModelSays)
{
    bool modelOn = false;
    int first = 0, second = 0;
    MixedCheckbox* self = nullptr;
    MixedCheckbox box(QStringLiteral("x"), [&] { ++first; });
    self = &box;
    box.resize(18, 18);

    // The model ignores the click: the box stays as it was (off, then mixed).
    QTest::mouseClick(&box, Qt::LeftButton);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(box.checkState(), Qt::Unchecked);
    box.setState(false, true);
    QTest::mouseClick(&box, Qt::LeftButton);
    EXPECT_EQ(box.checkState(), Qt::PartiallyChecked);

    // A replaced callback runs on the next click; one that updates the model is shown at once.
    box.setOnToggle([&] {
        ++second;
        modelOn = !modelOn;
        self->setState(modelOn, false);
    });
    QTest::mouseClick(&box, Qt::LeftButton);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(box.checkState(), Qt::Checked);
    QTest::keyClick(&box, Qt::Key_Space);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(box.checkState(), Qt::Unchecked);
}

#include "core/ui/ButtonStyles.h"

#include <QApplication>
#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

const QColor black(Qt::black);

TEST(ButtonStyles, BrandLookFollowsPressEnabledAndAppearance)
{
    struct Case {
        bool enabled;
        ColorScheme scheme;
        bool pressed;
        qreal fillOpacity;
        qreal opacity;
        QColor text;
    };
    const QColor onDark(0, 0, 0, qRound(0.85 * 255));
    const Case cases[] = {
        {true, ColorScheme::light, false, 1.0, 1.0, Qt::white},
        {true, ColorScheme::light, true, 0.72, 0.95, Qt::white},
        {true, ColorScheme::dark, false, 1.0, 1.0, onDark},
        {true, ColorScheme::dark, true, 0.72, 0.95, onDark},
        // A disabled button does not react to a press.
        {false, ColorScheme::light, false, 1.0, 0.38, Qt::white},
        {false, ColorScheme::light, true, 1.0, 0.38, Qt::white},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "enabled " << c.enabled << " dark " << (c.scheme == ColorScheme::dark)
                                        << " pressed " << c.pressed);
        const ButtonLook l = BrandButtonStyle{c.enabled, c.scheme}.look(c.pressed);
        EXPECT_EQ(l.fill.rgb(), Theme::brandAccent(c.scheme).rgb());
        EXPECT_NEAR(l.fill.alphaF(), c.fillOpacity, 0.01);
        EXPECT_DOUBLE_EQ(l.opacity, c.opacity);
        EXPECT_EQ(l.textColor, c.text);
        EXPECT_EQ(l.border.alpha(), 0);
        EXPECT_EQ(l.paddingH, 22);
        EXPECT_EQ(l.paddingV, 10);
        EXPECT_EQ(l.cornerRadius, 12);
        EXPECT_EQ(l.pressAnimationMs, 120);
        EXPECT_EQ(l.textStyle, Theme::TextStyle::headline);
        EXPECT_FALSE(l.singleLine);
    }
}

TEST(ButtonStyles, SecondaryAndRowLooks)
{
    struct Case {
        const char* name;
        ButtonLook look;
        qreal fillOpacity;
        bool fillIsAccent;
        qreal borderOpacity;
        qreal opacity;
        int paddingH, paddingV, radius, animationMs;
        QFont::Weight weight;
        bool singleLine;
    };
    const ColorScheme light = ColorScheme::light;
    const Case cases[] = {
        {"secondary", SecondaryButtonStyle{true}.look(false, black), 0.055, false, 0.08, 1, 12, 6, 8, 100,
         QFont::Medium, false},
        {"secondary pressed", SecondaryButtonStyle{true}.look(true, black), 0.12, false, 0.08, 1, 12, 6, 8, 100,
         QFont::Medium, false},
        {"secondary disabled", SecondaryButtonStyle{false}.look(false, black), 0.055, false, 0.08, 0.45, 12, 6, 8, 100,
         QFont::Medium, false},
        {"row emphasized", RowActionButtonStyle{true, true, light}.look(false, black), 1, true, 0, 1, 12, 4, 7, 100,
         QFont::DemiBold, true},
        {"row emphasized pressed", RowActionButtonStyle{true, true, light}.look(true, black), 0.72, true, 0, 0.95, 12,
         4, 7, 100, QFont::DemiBold, true},
        {"row emphasized disabled", RowActionButtonStyle{true, false, light}.look(true, black), 1, true, 0, 0.38, 12, 4,
         7, 100, QFont::DemiBold, true},
        {"row plain", RowActionButtonStyle{false, true, light}.look(false, black), 0.055, false, 0.08, 1, 10, 4, 7, 100,
         QFont::Medium, true},
        {"row plain pressed", RowActionButtonStyle{false, true, light}.look(true, black), 0.12, false, 0.08, 0.95, 10,
         4, 7, 100, QFont::Medium, true},
        {"row plain disabled", RowActionButtonStyle{false, false, light}.look(false, black), 0.055, false, 0.08, 0.38,
         10, 4, 7, 100, QFont::Medium, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.look.fill.rgb(), (c.fillIsAccent ? Theme::brandAccent(light) : black).rgb());
        EXPECT_NEAR(c.look.fill.alphaF(), c.fillOpacity, 0.01);
        EXPECT_NEAR(c.look.border.alphaF(), c.borderOpacity, 0.01);
        EXPECT_DOUBLE_EQ(c.look.opacity, c.opacity);
        EXPECT_EQ(c.look.paddingH, c.paddingH);
        EXPECT_EQ(c.look.paddingV, c.paddingV);
        EXPECT_EQ(c.look.cornerRadius, c.radius);
        EXPECT_EQ(c.look.pressAnimationMs, c.animationMs);
        EXPECT_EQ(c.look.weight, c.weight);
        EXPECT_EQ(c.look.singleLine, c.singleLine);
        if (c.singleLine) {
            EXPECT_DOUBLE_EQ(c.look.minimumScaleFactor, 0.8);
        }
    }
    const RowActionButtonStyle darkEmphasized{true, true, ColorScheme::dark};
    const RowActionButtonStyle darkPlain{false, true, ColorScheme::dark};
    EXPECT_EQ(darkEmphasized.look(false, Qt::white).textColor, QColor(0, 0, 0, qRound(0.85 * 255)));
    EXPECT_EQ(darkPlain.look(false, Qt::white).textColor, QColor(Qt::white));
}

// The pixel in the middle of the button's left padding, where only the fill shows.
QColor fillPixel(QWidget& w)
{
    const QImage image = w.grab().toImage();
    return image.pixelColor(6, image.height() / 2);
}

TEST(StyledButton, PressAnimatesToThePressedLookAndBack)
{
    QWidget host;
    host.setPalette(Theme::palette(ColorScheme::light));
    StyledButton button(StyledButton::Kind::brand, QStringLiteral("Clean"), &host);
    button.resize(button.sizeHint());
    host.show();
    const QColor released = fillPixel(button);

    QTest::mousePress(&button, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(button.currentLook(), button.look(true), 1000);
    EXPECT_NEAR(button.currentLook().opacity, 0.95, 1e-9);
    const QColor pressed = fillPixel(button);
    // The pressed fill is the accent at 0.72 over the window, so it is lighter.
    EXPECT_GT(pressed.lightness(), released.lightness());

    QTest::mouseRelease(&button, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(button.currentLook(), button.look(false), 1000);
    EXPECT_EQ(fillPixel(button), released);
}

TEST(StyledButton, DisabledButtonsKeepTheirDimmedLookWhenClicked)
{
    for (auto kind : {StyledButton::Kind::brand, StyledButton::Kind::secondary}) {
        StyledButton button(kind, QStringLiteral("Go"));
        button.setEnabled(false);
        button.resize(button.sizeHint());
        button.show();
        const ButtonLook before = button.currentLook();
        QTest::mouseClick(&button, Qt::LeftButton);
        QTest::qWait(150);
        EXPECT_EQ(button.currentLook(), before);
        EXPECT_DOUBLE_EQ(before.opacity, kind == StyledButton::Kind::brand ? 0.38 : 0.45);
    }
}

TEST(StyledButton, DarkPaletteGivesDarkBrandText)
{
    StyledButton button(StyledButton::Kind::brand, QStringLiteral("Go"));
    button.setPalette(Theme::palette(ColorScheme::dark));
    EXPECT_EQ(button.currentLook().textColor, QColor(0, 0, 0, qRound(0.85 * 255)));
    EXPECT_EQ(button.currentLook().fill.rgb(), Theme::brandAccent(ColorScheme::dark).rgb());
    button.setPalette(Theme::palette(ColorScheme::light));
    EXPECT_EQ(button.currentLook().textColor, QColor(Qt::white));
}

TEST(StyledButton, LongRowLabelShrinksToEightyPercentThenStops)
{
    const QString label = QStringLiteral("Reveal every matched file in the file manager");
    StyledButton button(StyledButton::Kind::rowPlain, label);
    const int natural = button.sizeHint().width();
    const int fullPixels = button.fittedFont().pixelSize();

    button.resize(natural, button.sizeHint().height());
    EXPECT_EQ(button.fittedFont().pixelSize(), fullPixels);

    button.resize(int(natural * 0.92), button.sizeHint().height());
    const int shrunk = button.fittedFont().pixelSize();
    EXPECT_LT(shrunk, fullPixels);
    EXPECT_GE(shrunk, int(fullPixels * 0.8));

    button.resize(natural / 3, button.sizeHint().height());
    EXPECT_EQ(button.fittedFont().pixelSize(), int(fullPixels * 0.8));
    // Still one line: the minimum height is the single-line height.
    EXPECT_EQ(button.minimumSizeHint().height(), button.sizeHint().height());
}

}  // namespace
}  // namespace tarnwick

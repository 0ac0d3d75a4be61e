#include "core/ui/Symbols.h"
#include "core/ui/Theme.h"
#include "support/CheckIndicator.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QLabel>
#include <QProxyStyle>
#include <QScrollArea>
#include <QScrollBar>
#include <QScopeGuard>
#include <QStyle>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

const char* const usedSymbols[] = {
    "clock.arrow.circlepath",
    "xmark",
    "chart.xyaxis.line",
    "magnifyingglass",
    "trash",
    "exclamationmark.triangle",
    "sparkles.rectangle.stack",
    "arrow.down.right",
    "arrow.up.right",
    "info.circle",
    "arrow.up.forward.circle",
    "arrow.down.forward.circle",
    "chart.line.uptrend.xyaxis",
    "arrow.up.circle.fill",
    "arrow.down.circle.fill",
    "tray",
    "externaldrive.badge.exclamationmark",
    "internaldrive",
    "square.grid.2x2",
    "globe",
    "hammer",
    "folder",
    // The deep-clean window's.
    "externaldrive.badge.plus",
    "externaldrive",
    "checkmark.seal",
    "checkmark.circle.fill",
    "exclamationmark.triangle.fill",
    "film",
    "archivebox",
    "shippingbox",
    "paintpalette",
    "doc",
    // The appearance choices in the settings.
    "circle.lefthalf.filled",
    "sun.max.fill",
    "moon.fill",
    // The review sheet's hint.
    "questionmark.circle",
};

TEST(Symbols, EverySymbolComesFromTheIconTheme)
{
    for (const char* name : usedSymbols) {
        SCOPED_TRACE(name);
        const QString themeName = Symbols::themeIconName(QString::fromLatin1(name));
        ASSERT_FALSE(themeName.isEmpty());
        // The freedesktop name must exist in the Adwaita theme the bootstrap installs.
        EXPECT_FALSE(Symbols::icon(QString::fromLatin1(name)).isNull());
        EXPECT_FALSE(QIcon::fromTheme(themeName).isNull()) << themeName.toStdString();
    }
}

TEST(Symbols, BadgedSymbolsShowTheirBaseWithTheBadgeInTheCorner)
{
    // A storage problem: a disk with a warning sign, not a plain (or USB) drive.
    const QString badged = QStringLiteral("externaldrive.badge.exclamationmark");
    EXPECT_EQ(Symbols::themeIconName(badged), u"drive-harddisk-symbolic");
    EXPECT_EQ(Symbols::badgeIconName(badged), u"dialog-warning-symbolic");
    EXPECT_TRUE(Symbols::badgeIconName(QStringLiteral("internaldrive")).isEmpty());

    const QImage plain = Symbols::pixmap(QStringLiteral("internaldrive"), 32, Qt::black).toImage();
    const QImage withBadge = Symbols::pixmap(badged, 32, Qt::black).toImage();
    EXPECT_FALSE(QIcon::fromTheme(Symbols::badgeIconName(badged)).isNull());
    ASSERT_EQ(Symbols::themeIconName(QStringLiteral("internaldrive")), Symbols::themeIconName(badged));
    EXPECT_EQ(plain.copy(0, 0, 12, 12), withBadge.copy(0, 0, 12, 12));
    EXPECT_NE(plain.copy(16, 16, 16, 16), withBadge.copy(16, 16, 16, 16));
}

// A circled question mark, not the filled diamond that reads as the replacement glyph "\uFFFD": the ring is
// drawn near the corners of its square, where a diamond leaves nothing.
TEST(Symbols, TheQuestionMarkIsARing)
{
    const QImage image = Symbols::pixmap(QStringLiteral("questionmark.circle"), 32, Qt::black).toImage();
    for (const QPoint corner : {QPoint(6, 6), QPoint(25, 6), QPoint(6, 25), QPoint(25, 25)})
        EXPECT_GT(qAlpha(image.pixel(corner)), 128) << corner.x() << "," << corner.y();
    EXPECT_EQ(qAlpha(image.pixel(1, 1)), 0);
}

TEST(Symbols, UnknownNamesFallBackToAStyleIcon)
{
    EXPECT_TRUE(Symbols::themeIconName(QStringLiteral("no.such.symbol")).isEmpty());
    EXPECT_FALSE(Symbols::icon(QStringLiteral("no.such.symbol")).isNull());
}

TEST(Symbols, PixmapIsTintedWithTheAskedColour)
{
    const QColor orange = Theme::orange(ColorScheme::light);
    const QImage image = Symbols::pixmap(QStringLiteral("trash"), 32, orange).toImage();
    ASSERT_EQ(image.size(), QSize(32, 32));
    int painted = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() < 255)
                continue;
            ++painted;
            EXPECT_EQ(c.rgb(), orange.rgb());
        }
    }
    EXPECT_GT(painted, 20);

    QLabel label;
    Symbols::setSymbol(&label, QStringLiteral("trash"), 16, orange);
    EXPECT_EQ(label.property("symbol").toString(), u"trash");
    EXPECT_EQ(label.property("symbolColor").value<QColor>(), orange);
}

TEST(Theme, PalettesAndScheme)
{
    EXPECT_EQ(Theme::colorScheme(Theme::palette(ColorScheme::light)), ColorScheme::light);
    EXPECT_EQ(Theme::colorScheme(Theme::palette(ColorScheme::dark)), ColorScheme::dark);
    EXPECT_NE(Theme::brandAccent(ColorScheme::light), Theme::brandAccent(ColorScheme::dark));
    EXPECT_EQ(Theme::palette(ColorScheme::dark).color(QPalette::Highlight), Theme::brandAccent(ColorScheme::dark));

    Theme::apply(ColorScheme::dark);
    auto* style = qobject_cast<QProxyStyle*>(QApplication::style());
    ASSERT_NE(style, nullptr);
    EXPECT_EQ(style->baseStyle()->name().toLower(), u"fusion");
    EXPECT_EQ(Theme::colorScheme(static_cast<const QWidget*>(nullptr)), ColorScheme::dark);
    EXPECT_EQ(Theme::brandAccent(), Theme::brandAccent(ColorScheme::dark));
    Theme::apply(ColorScheme::light);
    EXPECT_EQ(Theme::brandAccent(), Theme::brandAccent(ColorScheme::light));
}

// A scroll bar's handle reads against its groove in both appearances, at either end and in the middle: Fusion drew
// it in the button colour on a groove of nearly the same, white on white in the light appearance.
TEST(Theme, AScrollBarsHandleStandsOutFromItsGroove)
{
    const auto restore = qScopeGuard([] { Theme::apply(ColorScheme::light); });
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        Theme::apply(scheme);
        QScrollArea area;
        auto* tall = new QWidget;
        tall->setMinimumSize(200, 2000);
        area.setWidget(tall);
        area.resize(240, 300);
        area.show();
        QScrollBar* bar = area.verticalScrollBar();
        ASSERT_LT(bar->minimum(), bar->maximum());
        for (const int at : {bar->minimum(), (bar->minimum() + bar->maximum()) / 2, bar->maximum()}) {
            bar->setValue(at);
            QApplication::processEvents();
            EXPECT_GE(test::scrollBarHandleContrast(*bar, area, test::pictureOf(area)), 3.0)
                << (scheme == ColorScheme::dark ? "dark at " : "light at ") << at;
        }
    }
}

}  // namespace
}  // namespace tarnwick

#include "app/MenuBarExtra.h"

#include "app/MenuBarPanelView.h"
#include "core/LanguageStore.h"
#include "platform/home/Defaults.h"
#include "platform/system/PlatformInfo.h"

#include <QMenu>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(MenuBarExtraTest, PopupPosition)
{
    const QRect screen(0, 0, 1920, 1080);
    const QSize panel(240, 400);
    struct Case {
        QRect icon;
        QPoint cursor, expected;
    };
    const QList<Case> cases = {
        {QRect(1000, 0, 24, 24), {}, QPoint(892, 24)},      // under the icon, centred
        {QRect(1900, 0, 20, 24), {}, QPoint(1680, 24)},     // kept inside the right edge
        {QRect(1000, 1056, 24, 24), {}, QPoint(892, 656)},  // a bottom tray opens upwards
        {QRect(), QPoint(300, 500), QPoint(300, 500)},      // no geometry: at the cursor
        {QRect(), QPoint(1900, 1000), QPoint(1680, 680)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MenuBarExtra::popupPosition(c.icon, c.cursor, panel, screen), c.expected)
            << c.icon.x() << "," << c.icon.y() << " " << c.cursor.x() << "," << c.cursor.y();
}

TEST(MenuBarExtraTest, NoTrayNoIconButThePanelStillWorks)
{
    MemoryDefaults defaults;
    FakePlatformInfo platform;
    platform.languages = {"en-US"};
    LanguageStore::Configuration lc;
    lc.defaults = &defaults;
    lc.platform = &platform;
    LanguageStore language(lc);
    MenuBarPanelView::Configuration pc;
    pc.language = &language;
    pc.figures = [] { return DiskFigures{1000, 500}; };

    MenuBarExtra none(new MenuBarPanelView(pc), nullptr, nullptr, [] { return false; });
    EXPECT_EQ(none.trayIcon(), nullptr);
    EXPECT_TRUE(none.panel()->windowFlags().testFlag(Qt::Popup));
    none.showPanel();
    EXPECT_TRUE(none.panel()->isVisible());
    none.panel()->hide();
}

}  // namespace
}  // namespace tarnwick

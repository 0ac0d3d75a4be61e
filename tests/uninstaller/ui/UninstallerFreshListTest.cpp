/*
 * Installs two Flatpak apps into a scratch installation, shows the uninstaller window, then
 * removes one app with the flatpak tool while the window is hidden and shows it again. The
 * inventory is swapped for one that reads this installation and the fixture's home, so the
 * expected list is exactly the two ids made here. The list is checked in the store and in the
 * rows. The test is skipped where the Flatpak fixture cannot be made.
 */
#include "apps/FlatpakInstallations.h"
#include "uninstaller/SystemPackages.h"
#include "support/FlatpakFixture.h"
#include "UninstallerViewTestSupport.h"

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::test;
using namespace tarnwick::uninstallerviewtest;
using namespace std::chrono_literals;

namespace {

// Sorted, so a comparison does not depend on the order the store lists its apps in.
QStringList listedIds(const UninstallStore& store)
{
    QStringList ids;
    for (const Record& r : store.state().apps)
        ids << r.bundleID;
    ids.sort();
    return ids;
}

}  // namespace

// The window shown again lists what its sources hold now: an app flatpak removed while it was hidden is gone
// from the list.
TEST(UninstallerFreshList, ShownAgainTheWindowReadsItsSourcesAfresh)
{
    UninstallerUiFixture f;
    auto made = FlatpakFixture::create(f.home.root() + "/flatpak", f.home.home());
    if (!made)
        GTEST_SKIP() << "Flatpak apps cannot be made here: " << made.error().toStdString();
    const std::unique_ptr<FlatpakFixture> flatpak = std::move(*made);
    for (const char* id : {"org.tarnwick.test.Editor", "org.tarnwick.test.Viewer"}) {
        const auto installed = flatpak->install({id, "App", "1.0", TARNWICK_UNINSTALL_FIXTURE_APP});
        ASSERT_TRUE(installed) << installed.error().toStdString();
    }
    const FileFlatpakInstallations installations({{"user", flatpak->userInstallation()}});
    auto options = f.options();
    const QString home = f.home.home();
    // Runs again when the window is shown again, so it holds a reference to the installations,
    // which are declared before the view and outlive it.
    options.store.inventory = [home, &installations](const QString& language) {
        static const FakeSystemPackages noPackages = [] {
            FakeSystemPackages fake;
            fake.available = false;
            return fake;
        }();
        AppInventory::Options o;
        o.roots = {home + "/Applications"};
        o.home = home;
        o.language = language;
        o.registryTool = "/nonexistent/lsregister";
        o.linuxSources.flatpaks = &installations;
        o.linuxSources.packages = &noPackages;
        o.linuxSources.systemApplicationFolders = {home + "/no-system-folder"};
        return AppInventory::installedApps(o);
    };
    UninstallerView view([] {}, options);
    view.show();
    ASSERT_TRUE(waitUntil([&] { return view.store().isIdle() && view.store().state().measuringFinished(); }, 60s));
    EXPECT_EQ(listedIds(view.store()), (QStringList{"org.tarnwick.test.Editor", "org.tarnwick.test.Viewer"}));

    view.hide();
    // The removal goes past the store, which still holds both ids until it reads its sources
    // again.
    ASSERT_EQ(flatpak->flatpak({"uninstall", "--user", "--noninteractive", "org.tarnwick.test.Viewer"}), 0);
    view.show();
    ASSERT_TRUE(waitUntil([&] { return view.store().isIdle() && view.store().state().measuringFinished(); }, 60s));
    settle();
    EXPECT_EQ(listedIds(view.store()), QStringList{"org.tarnwick.test.Editor"});
    EXPECT_TRUE(find(view, "uninstall.app.org.tarnwick.test.Editor"));
    EXPECT_FALSE(find(view, "uninstall.app.org.tarnwick.test.Viewer"));
}

/*
 * Runs an uninstaller window on a temporary disk where a test decides what is slow, running or
 * permitted. The constructor prepares folders and the helper client, the test adds apps and sets
 * hooks, and open() turns all that into the view's dependencies through options(). Gates hold
 * callbacks back so that in-between states can be seen, while waitUntil() and settle() keep events
 * moving. Hooks have to be set before options() runs, because it copies most of them, and the
 * fixture has to outlive its views, because they keep pointers into it.
 */
#pragma once
// A temporary home with fixture applications and what the uninstaller window needs around it: the real
// store, inventory and footprint scan over the fixture folders, a helper client on a fake service
// manager, a recording launcher.
#include "cleanup/executor/HelperClient.h"
#include "core/LanguageStore.h"
#include "platform/home/Defaults.h"
#include "platform/system/HelperServiceManager.h"
#include "platform/gui/Launcher.h"
#include "apps/RunningApps.h"
#include "support/FixtureApp.h"
#include "support/TempHome.h"
#include "uninstaller/UninstallStore.h"
#include "uninstaller/ui/UninstallerView.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QtConcurrent>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace tarnwick::test {

using Record = AppInventory::AppRecord;

// Runs the event loop on the calling thread until done() holds, so results that arrive as queued
// events can change the state being watched. Returns false once the limit has passed, and true at
// once, without handling events, when done() already holds.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Lets queued rebuilds and deferred deletes run.
inline void settle()
{
    // One round may queue further work, such as a rebuild that schedules its old widgets for
    // deletion, so three rounds are run.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents() leaves deferred deletes alone, so they are sent here for all objects;
        // otherwise find() could still return a row that has been replaced.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Opens once when released; until then every caller waits (a slow disk, a slow inventory).
struct Gate {
    // Atomic because the test changes it while other threads sit in wait(). A test may also set it
    // back to false to hold later callers.
    std::atomic<bool> open{false};
    void wait() const
    {
        while (!open.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

struct UninstallerUiFixture {
    // Declared first: the two paths below are built from it, and it is destroyed last, after the
    // members that use its folders.
    TempHome home;
    QString applications = home.path("Applications");
    QString systemRoot = home.root() + QStringLiteral("/system");
    std::shared_ptr<FakeHelperServiceManager> services = std::make_shared<FakeHelperServiceManager>();
    MemoryDefaults defaults;
    std::unique_ptr<HelperClient> helper;
    FakeLauncher launcher;
    QStringList log;
    bool fdaGranted = true;
    int closed = 0;

    // Hooks for timing and for states the fixture disk cannot show (a run as root can write anywhere).
    std::shared_ptr<Gate> inventoryGate, scanGate, listGate;
    std::chrono::milliseconds scanTimeout = footprintScanTimeout;
    std::function<void(AppFootprint&)> adjustFootprint;
    std::function<void(QList<Record>&)> adjustApps;
    // Nothing runs unless a test says so: the machine's own processes (other tests start apps under
    // these names) must not make a fixture app look running.
    std::shared_ptr<const RunningApps> runningApps = std::make_shared<FakeRunningApps>();
    std::shared_ptr<UninstallCleaner> cleaner;
    std::shared_ptr<const AppRemover> remover;

    explicit UninstallerUiFixture(const QString& language = QStringLiteral("en"))
    {
        LanguageStore::shared().setSelectedLanguage(language);
        HelperClient::Configuration c;
        c.services = services;
        // The client gets the address of a member declared before it, which therefore outlives it.
        c.defaults = &defaults;
        c.home = home.home();
        c.log = [](const QString&, const QString&) {};
        helper = std::make_unique<HelperClient>(c);
        QDir().mkpath(applications);
        QDir().mkpath(systemRoot);
    }

    // A bundle in the fixture Applications folder; returns its path.
    QString addApp(const QString& name, const QString& bundleID, const QString& version = QStringLiteral("1.0"),
                   const QVariantMap& extra = {}, const QString& executable = {})
    {
        FixtureApp app;
        app.info = {{"CFBundleIdentifier", bundleID}, {"CFBundleName", name}, {"CFBundleShortVersionString", version}};
        // insert() replaces an existing key, so extra can override the three standard entries as
        // well as add new ones.
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            app.info.insert(it.key(), it.value());
        app.executable = executable;
        return app.create(applications + u'/' + name + QStringLiteral(".app"));
    }

    AppFootprint::Roots roots() const { return {home.home(), systemRoot}; }

    // Gates, the timeout and the adjust hooks are copied into the lambdas here, so changing one of
    // those members later affects just the next call. fdaGranted is read through this and can be
    // switched while a view is open.
    UninstallerView::Options options()
    {
        UninstallerView::Options o;
        UninstallStore::Dependencies& e = o.store;
        const QString apps = applications, homePath = home.home();
        e.inventory = [apps, homePath, gate = inventoryGate, adjust = adjustApps](const QString& language) {
            if (gate)
                gate->wait();
            AppInventory::Options options;
            options.roots = {apps};
            options.home = homePath;
            options.language = language;
            options.registryTool = QStringLiteral("/nonexistent/lsregister");
            options.linuxSources.enabled = false;
            QList<Record> records = AppInventory::installedApps(options);
            if (adjust)
                adjust(records);
            return records;
        };
        e.footprintScanner = [roots = roots(), gate = scanGate, timeout = scanTimeout,
                              adjust = adjustFootprint](const Record& r) {
            return scan(r, timeout, [roots, gate, adjust](const Record& rec) {
                // The wait lies inside the timed callback, so a closed gate uses up the timeout;
                // with 50 ms the scan ends as incomplete.
                if (gate)
                    gate->wait();
                AppFootprint footprint = AppFootprint::scan(rec, roots);
                if (adjust)
                    adjust(footprint);
                return footprint;
            });
        };
        if (listGate)
            e.listChildren = [homePath, gate = listGate](const QString& path, FootprintKind kind, bool shared) {
                gate->wait();
                return AppFootprint::listChildren(path, kind, shared, homePath);
            };
        e.fullDiskAccess = [this] { return fdaGranted; };
        e.helper = helper.get();
        e.runningApps = runningApps;
        e.cleaner = cleaner;
        e.remover = remover;
        e.log = [this](const QString& category, const QString& message) { log << category + u'|' + message; };
        e.home = homePath;
        e.pollInterval = std::chrono::milliseconds(20);
        o.launcher = &launcher;
        o.fdaGuide.probe = [this] { return fdaGranted; };
        o.fdaGuide.launcher = &launcher;
        o.fdaGuide.timing = {std::chrono::milliseconds(50), std::chrono::milliseconds(50)};
        o.helperGuide.services = services;
        o.helperGuide.timing = {std::chrono::milliseconds(50), std::chrono::milliseconds(50)};
        return o;
    }

    std::unique_ptr<UninstallerView> open()
    {
        auto view = std::make_unique<UninstallerView>([this] { ++closed; }, options());
        view->show();
        return view;
    }

    // Opens the window and waits until the list is loaded and measured.
    std::unique_ptr<UninstallerView> openMeasured()
    {
        auto view = open();
        waitUntil([&] { return view->store().isIdle() && !view->store().state().isLoadingApps; });
        settle();
        return view;
    }
};

// Searches the descendants of root, not root itself, and gives null when none has both the name
// and the type T.
template <typename T = QWidget>
T* find(const QWidget& root, const QString& name)
{
    return root.findChild<T*>(name);
}

// Presses a button as a user could: a missing, hidden or disabled one yields false and no click,
// which tests use to show that a control is blocked.
inline bool click(const QWidget& root, const QString& name)
{
    auto* button = root.findChild<QAbstractButton*>(name);
    if (!button || !button->isVisible() || !button->isEnabled())
        return false;
    button->click();
    settle();
    return true;
}

}  // namespace tarnwick::test

#include "platform/gui/TrayPresence.h"
#include "support/PrivateSessionBus.h"

#include <QDBusConnection>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QThread>
#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// A StatusNotifierWatcher as a desktop's tray runs it; a host registers with it later.
class FakeWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
public:
    bool host = false;
    bool hostRegistered() const { return host; }

public slots:
    void RegisterStatusNotifierHost(const QString&)
    {
        host = true;
        emit StatusNotifierHostRegistered();
    }

signals:
    void StatusNotifierHostRegistered();
};

bool waitFor(QSignalSpy& spy, qsizetype count)
{
    for (int i = 0; i < 50 && spy.count() < count; ++i)
        spy.wait(100);
    return spy.count() >= count;
}

TEST(TrayPresence, FollowsAWatcherAndItsHostAppearingAfterTheStart)
{
    test::PrivateSessionBus bus;
    ASSERT_FALSE(bus.address.isEmpty()) << "dbus-daemon did not start";
    QDBusConnection app = QDBusConnection::connectToBus(bus.address, QStringLiteral("tray-app"));
    ASSERT_TRUE(app.isConnected());
    TrayPresence presence(app, nullptr);
    QSignalSpy changed(&presence, &TrayPresence::changed);
    EXPECT_FALSE(presence.statusNotifierHost());

    // The watcher comes up with no host yet: it is no tray. It answers from its own thread while the
    // presence blocks on the question.
    QThread thread;
    thread.start();
    const auto stop = qScopeGuard([&] {
        thread.quit();
        thread.wait();
    });
    FakeWatcher watcher;
    watcher.moveToThread(&thread);
    QDBusConnection desktop = QDBusConnection::connectToBus(bus.address, QStringLiteral("tray-desktop"));
    bool registered = false;
    QMetaObject::invokeMethod(
        &watcher,
        [&] {
            registered = desktop.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                                QDBusConnection::ExportAllContents) &&
                         desktop.registerService(TrayPresence::watcherService);
        },
        Qt::BlockingQueuedConnection);
    ASSERT_TRUE(registered);
    ASSERT_TRUE(waitFor(changed, 1));
    EXPECT_FALSE(presence.statusNotifierHost());

    // Its host registers: announced on the bus, and now a tray.
    QMetaObject::invokeMethod(
        &watcher, [&] { watcher.RegisterStatusNotifierHost(QStringLiteral("org.kde.StatusNotifierHost-1")); },
        Qt::BlockingQueuedConnection);
    ASSERT_TRUE(waitFor(changed, 2));
    EXPECT_TRUE(presence.statusNotifierHost());
    EXPECT_TRUE(presence.available());

    // A tray already up when the app starts is found at once.
    TrayPresence later(app, nullptr);
    EXPECT_TRUE(later.available());

    QMetaObject::invokeMethod(
        &watcher, [&] { desktop.unregisterService(TrayPresence::watcherService); }, Qt::BlockingQueuedConnection);
    EXPECT_FALSE(presence.statusNotifierHost());
    QDBusConnection::disconnectFromBus(QStringLiteral("tray-desktop"));
    QDBusConnection::disconnectFromBus(QStringLiteral("tray-app"));
}

TEST(TrayPresence, WithoutASessionBusThereIsNoDBusTrayAndNothingBreaks)
{
    QDBusConnection none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/tarnwick-bus"),
                                                         QStringLiteral("tray-none"));
    ASSERT_FALSE(none.isConnected());
    TrayPresence presence(none, nullptr);
    EXPECT_FALSE(presence.statusNotifierHost());
    // Off X there is no XEmbed tray to see either (the tests run offscreen).
    EXPECT_FALSE(presence.xembedTray());
    EXPECT_FALSE(presence.available());
    QDBusConnection::disconnectFromBus(QStringLiteral("tray-none"));
}

}  // namespace
}  // namespace tarnwick

#include "TrayPresenceTest.moc"

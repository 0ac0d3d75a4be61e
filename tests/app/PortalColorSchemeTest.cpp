/*
 * Checks how the colour scheme is read over D-Bus, using a fake settings portal on a private
 * session bus. The portal lives in a worker thread with its own connection, while the test thread
 * is the client. For each case the test first sets the portal's answer, then reads it through the
 * client. Afterwards it checks the fallback for a missing answer, and the read once the portal has
 * left the bus.
 */
#include "app/AppAppearance.h"
#include "support/PrivateSessionBus.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QThread>
#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// A stand-in settings portal answering "color-scheme" with whatever the test puts in `answer`.
class FakePortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // Both fields are set and read in the portal's thread, so they need no lock. An invalid answer
    // stands for a key the portal does not know.
    QVariant answer;
    bool nested = false;

public slots:
    QDBusVariant Read(const QString& ns, const QString& key)
    {
        if (ns != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme") ||
            !answer.isValid()) {
            sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("no such key"));
            // Once an error reply is sent, Qt D-Bus ignores the slot's return value.
            return {};
        }
        // With `nested`, the value 1 travels as a variant inside a variant, and the reader has to
        // unwrap both to get 1.
        return nested ? QDBusVariant(QVariant::fromValue(QDBusVariant(answer))) : QDBusVariant(answer);
    }
};

TEST(PortalColorScheme, ReadsTheAnswerOfTheSettingsPortal)
{
    test::PrivateSessionBus bus;
    ASSERT_FALSE(bus.address.isEmpty()) << "dbus-daemon did not start";
    // The portal answers from its own thread while the reader blocks on the call.
    QThread thread;
    thread.start();
    FakePortal portal;
    portal.moveToThread(&thread);
    bool registered = false;
    // The blocking call returns only after the lambda has run, so `registered` can be read right
    // after it. It would deadlock if the portal still belonged to the calling thread, hence
    // moveToThread first.
    QMetaObject::invokeMethod(
        &portal,
        [&] {
            QDBusConnection service = QDBusConnection::connectToBus(bus.address, QStringLiteral("portal"));
            registered = service.registerService(QStringLiteral("org.freedesktop.portal.Desktop")) &&
                         service.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                                QDBusConnection::ExportAllSlots);
        },
        Qt::BlockingQueuedConnection);
    ASSERT_TRUE(registered);
    QDBusConnection client = QDBusConnection::connectToBus(bus.address, QStringLiteral("client"));
    ASSERT_TRUE(client.isConnected());

    // A stored 0 is an answer and stays distinct from nullopt, which is expected for a value of
    // the wrong type and for an error reply.
    const struct {
        const char* name;
        QVariant answer;
        bool nested;
        std::optional<int> expected;
    } cases[] = {
        {"dark", QVariant::fromValue(uint(1)), false, 1},
        {"light", QVariant::fromValue(uint(2)), false, 2},
        {"no preference", QVariant::fromValue(uint(0)), false, 0},
        {"dark, older portal", QVariant::fromValue(uint(1)), true, 1},
        {"a text", QVariant(QStringLiteral("dark")), false, std::nullopt},
        {"no such key", QVariant(), false, std::nullopt},
    };
    for (const auto& c : cases) {
        QMetaObject::invokeMethod(
            &portal, [&] { portal.answer = c.answer, portal.nested = c.nested; }, Qt::BlockingQueuedConnection);
        EXPECT_EQ(portalColorSchemeOn(client), c.expected) << c.name;
    }
    EXPECT_EQ(resolvedScheme(QStringLiteral("system"), [&] { return portalColorSchemeOn(client); }), ColorScheme::light)
        << "the last answer was none";

    QMetaObject::invokeMethod(
        &portal,
        [&] {
            // Asking for an existing connection name returns that connection, the one that owns
            // the service.
            QDBusConnection::connectToBus(bus.address, QStringLiteral("portal"))
                .unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
            QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
        },
        Qt::BlockingQueuedConnection);
    EXPECT_EQ(portalColorSchemeOn(client), std::nullopt) << "no portal on the bus";
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    thread.quit();
    // The thread has to end before the locals are destroyed, as the portal is then deleted from
    // this thread.
    thread.wait();
}

}  // namespace
}  // namespace tarnwick

#include "PortalColorSchemeTest.moc"

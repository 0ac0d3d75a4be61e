#include "platform/gui/MotionPreference.h"

#include <QDBusMessage>
#include <QDBusVariant>

#include <gtest/gtest.h>

using namespace tarnwick;

namespace {

QDBusMessage question()
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                          QStringLiteral("/org/freedesktop/portal/desktop"),
                                          QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
}

QVariant wrapped(const QVariant& value, int times)
{
    QVariant result = value;
    for (int i = 0; i < times; ++i)
        result = QVariant::fromValue(QDBusVariant(result));
    return result;
}

}  // namespace

// Older portals wrap the setting twice, newer ones once; only a boolean false means less motion.
TEST(MotionPreference, portalAnswers)
{
    const struct {
        const char* name;
        QDBusMessage reply;
        bool reduce;
    } cases[] = {
        {"animations off, wrapped twice", question().createReply(QVariantList{wrapped(false, 2)}), true},
        {"animations off, wrapped once", question().createReply(QVariantList{wrapped(false, 1)}), true},
        {"animations on", question().createReply(QVariantList{wrapped(true, 2)}), false},
        {"text instead of a boolean", question().createReply(QVariantList{wrapped(QStringLiteral("false"), 2)}), false},
        {"number instead of a boolean", question().createReply(QVariantList{wrapped(0, 1)}), false},
        {"empty answer", question().createReply(QVariantList{}), false},
        {"no such setting",
         question().createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                     QStringLiteral("not found")),
         false},
        {"no answer", QDBusMessage(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MotionPreference::reduceMotionFrom(c.reply), c.reduce) << c.name;
}

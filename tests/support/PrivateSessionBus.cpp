#include "support/PrivateSessionBus.h"

namespace tarnwick::test {

PrivateSessionBus::PrivateSessionBus()
{
    if (!dir_.isValid())
        return;
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                   QStringLiteral("--address=unix:path=") + dir_.filePath(QStringLiteral("bus")),
                   QStringLiteral("--print-address=1")});
    if (daemon_.waitForStarted() && daemon_.waitForReadyRead(5000))
        address = QString::fromUtf8(daemon_.readLine()).trimmed();
}

PrivateSessionBus::~PrivateSessionBus()
{
    daemon_.terminate();
    daemon_.waitForFinished();
}

}  // namespace tarnwick::test

#pragma once
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace tarnwick::test {

// A session bus of our own (dbus-daemon on a socket in a temporary folder), so nothing of the desktop is
// asked or changed. `address` is empty when the daemon did not start.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    QString address;

private:
    QTemporaryDir dir_;
    QProcess daemon_;
};

}  // namespace tarnwick::test

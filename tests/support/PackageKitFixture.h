#pragma once
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <expected>
#include <memory>

namespace tarnwick::test {

class PolkitFixture;

// A real packagekitd on the polkit fixture's system bus, and small Debian packages built with dpkg-deb and
// installed with dpkg for it to act on. The packages are named after the test process, so tests running
// beside each other never share one; any still installed when the fixture ends are purged, and those a killed
// run left are purged when the next fixture starts. One fixture at a time on the machine: they share the
// package database.
class PackageKitFixture {
public:
    struct Deb {
        QString name{};  // lower-case, unique to the test
        QString version = QStringLiteral("1.0");
        QMap<QString, QByteArray> files{};  // absolute path -> content; files under /usr/bin are made executable
        QStringList depends{};
        bool essential = false;
    };

    // Needs root, dpkg and packagekitd; fails with what is missing.
    static std::expected<std::unique_ptr<PackageKitFixture>, QString> start();
    ~PackageKitFixture();
    PackageKitFixture(const PackageKitFixture&) = delete;
    PackageKitFixture& operator=(const PackageKitFixture&) = delete;

    QString busAddress() const;
    std::expected<void, QString> install(const Deb& deb);
    // dpkg's own answer (dpkg -s).
    static bool isInstalled(const QString& package);
    // A package name of this test process: "tarnwick-test-<what>-<pid>".
    static QString packageName(const QString& what);
    // Leaves the package installed when the fixture ends, as a killed run would.
    void abandon(const QString& package) { installed_.removeAll(package); }

private:
    PackageKitFixture() = default;
    int lockFd_ = -1;
    std::unique_ptr<PolkitFixture> polkit_;
    std::unique_ptr<QProcess> daemon_;
    QTemporaryDir work_;
    QStringList installed_;
};

}  // namespace tarnwick::test

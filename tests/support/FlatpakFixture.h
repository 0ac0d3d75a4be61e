#pragma once
#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <expected>
#include <memory>

namespace tarnwick::test {

// Real Flatpak apps made offline: a local repository the fixture builds (a minimal runtime and apps made
// from files with build-init, build-finish and build-export) and a user installation in `home` that
// installs from it. Everything runs the flatpak tool with HOME (and XDG_DATA_HOME) in that home.
class FlatpakFixture {
public:
    struct App {
        QString id;
        QString name;
        QString version;  // written to its metainfo
        QString program;  // copied into the app as its command; must run without a C library
        QString command = QStringLiteral("run-app");
    };

    // Fails with what went wrong (the flatpak tool missing or refusing).
    static std::expected<std::unique_ptr<FlatpakFixture>, QString> create(const QString& work, const QString& home);
    ~FlatpakFixture();

    std::expected<void, QString> install(const App& app);
    // The app ids `flatpak --user list --app` shows.
    QStringList installedApps() const;
    QProcessEnvironment environment() const;
    QString userInstallation() const { return home_ + QStringLiteral("/.local/share/flatpak"); }

    // Runs the flatpak tool; its exit status, and its output in `output` when given.
    int flatpak(const QStringList& arguments, QByteArray* output = nullptr) const;

private:
    FlatpakFixture() = default;
    QString work_, home_, repo_, arch_;
};

// The flatpak tool is there and can build and install offline here.
bool flatpakAvailable();

}  // namespace tarnwick::test

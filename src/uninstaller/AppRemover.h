#pragma once
#include "uninstaller/AppInventory.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <expected>

namespace tarnwick {

class SystemPackages;

// Removes the apps that do not go to the Trash: a Flatpak app through the flatpak tool, a system package
// through the package manager. Blocks; called off the GUI thread.
class AppRemover {
public:
    struct Error {
        enum class Kind {
            flatpakFailed,     // the flatpak tool is missing or reported failure
            packageNeeded,     // other installed packages depend on it
            packageEssential,  // the package manager refuses: it is part of the system
            packageFailed,     // the package manager reported another failure
            noPackageManager,  // no package manager answers
        };
        Kind kind = Kind::flatpakFailed;
        QString detail;
        QStringList dependents;
    };

    virtual ~AppRemover() = default;
    // Whether removal can go through, asked before anything of the app moves.
    virtual std::expected<void, Error> prepare(const AppInventory::AppRecord& app) const = 0;
    // The installed packages that need the app's package, to say so before the user confirms; none when
    // nothing does or no package manager answers.
    virtual QStringList dependents(const AppInventory::AppRecord&) const { return {}; }
    // Removes the app through whatever installed it; an app no installer owns has nothing to do here.
    virtual std::expected<void, Error> remove(const AppInventory::AppRecord& app) const = 0;
};

// Removes Flatpak apps with the flatpak tool and packages through PackageKit.
class SystemAppRemover final : public AppRemover {
public:
    struct Options {
        QString flatpakTool{};                     // empty: /usr/bin/flatpak
        const SystemPackages* packages = nullptr;  // none: PackageKit on the system bus
        std::chrono::milliseconds flatpakTimeout{10 * 60'000};
    };
    SystemAppRemover();
    explicit SystemAppRemover(Options options);
    std::expected<void, Error> prepare(const AppInventory::AppRecord& app) const override;
    std::expected<void, Error> remove(const AppInventory::AppRecord& app) const override;
    QStringList dependents(const AppInventory::AppRecord& app) const override;

    // The flatpak tool's argument vector for removing the app from its own installation.
    static QStringList flatpakArguments(const AppInventory::AppRecord& app);

private:
    const SystemPackages& packages() const;
    QString tool() const;
    Options options_;
};

}  // namespace tarnwick

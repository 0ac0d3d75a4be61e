#pragma once
#include <QString>
#include <QStringList>

#include <expected>
#include <optional>

namespace tarnwick {

class Defaults;

// Opening Tarnwick at login: an XDG autostart entry "Tarnwick.desktop" whose Exec is this executable.
class LaunchAtLogin {
public:
    enum class Status { notRegistered, enabled };

    // The user's autostart folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart) and the running
    // executable, unless given.
    explicit LaunchAtLogin(std::optional<QString> autostartFolder = std::nullopt,
                           std::optional<QString> executable = std::nullopt);

    // Enabled only for a regular file (not a link) whose Exec is exactly our executable and that the
    // session will start: not Hidden=true nor X-GNOME-Autostart-enabled=false, shown in the current
    // desktop by OnlyShowIn and NotShowIn, its TryExec installed. Anything else, a foreign or garbled
    // entry included, reads as not registered.
    Status status() const;
    // Writes the entry atomically, replacing whatever stood under its name.
    std::expected<void, QString> registerApp() const;
    // Removes the entry; nothing to remove is success.
    std::expected<void, QString> unregisterApp() const;

    QString entryPath() const;
    const QString& executable() const { return executable_; }

    static QString defaultAutostartFolder();
    // The entry's text for `executable`; an error for a path a desktop entry cannot carry.
    static std::expected<QByteArray, QString> entryText(const QString& executable);
    // One argument quoted for an Exec value, string escapes included (what goes after "Exec=").
    static QString quoteExecArgument(const QString& argument);
    // The arguments of an Exec value as a launcher reads them; none for a value that breaks the rules.
    static std::optional<QStringList> parseExec(const QString& value);

private:
    QString folder_;
    QString executable_;
};

// Settings keys of the one-time decision.
inline constexpr char kLaunchAtLoginDefaultAppliedKey[] = "launchAtLogin.defaultApplied";
inline constexpr char kWelcomeHasShownKey[] = "welcome.hasShown";

// The one-time launch-at-login decision: registers once, on the first launch of the installed copy
// (`runningExecutable` equal to `installedPath`) before the welcome was completed. A failed
// registration is dropped; the decision still counts as made.
void applyLaunchAtLoginDefault(Defaults& defaults, const LaunchAtLogin& launchAtLogin, const QString& runningExecutable,
                               const QString& installedPath);

}  // namespace tarnwick

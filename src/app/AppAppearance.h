#pragma once
#include "core/ui/Theme.h"

#include <QObject>
#include <QString>

class QDBusConnection;

#include <functional>
#include <optional>

namespace tarnwick {

class Defaults;

// The "appAppearance" setting: "system" (also when absent or anything else), "light" or "dark".
class AppAppearance : public QObject {
    Q_OBJECT
public:
    static constexpr char kKey[] = "appAppearance";

    explicit AppAppearance(Defaults& defaults, QObject* parent = nullptr);
    // The process's instance, over the standard defaults.
    static AppAppearance& shared();

    // The stored text, "system" when nothing is stored.
    QString value() const;
    // Stores the value; `changed` follows when it differs from what was stored.
    void setValue(const QString& value);

    // The scheme the windows prefer: exact "light" or "dark", else none (the system decides).
    std::optional<ColorScheme> preferredScheme() const { return preferredScheme(value()); }
    static std::optional<ColorScheme> preferredScheme(const QString& value);

signals:
    void changed(const QString& value);

private:
    Defaults& defaults_;
};

// The desktop's colour-scheme preference: 0 none, 1 dark, 2 light; none without an answer.
using SystemColorScheme = std::function<std::optional<int>()>;
// Reads "color-scheme" of "org.freedesktop.appearance" from the settings portal on the session bus.
std::optional<int> portalColorScheme();
std::optional<int> portalColorSchemeOn(const QDBusConnection& bus);

// The scheme a value resolves to: its preferred scheme, else dark only when the system says 1.
ColorScheme resolvedScheme(const QString& value, const SystemColorScheme& system = portalColorScheme);
// Applies the resolved scheme application-wide, so open windows and later ones follow it.
ColorScheme applyAppearance(const AppAppearance& appearance, const SystemColorScheme& system = portalColorScheme);

}  // namespace tarnwick

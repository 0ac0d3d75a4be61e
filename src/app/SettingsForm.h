#pragma once
#include "app/AboutView.h"
#include "app/LegalDocument.h"

#include <QDateTime>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QColor;
class QLabel;
class QVBoxLayout;

namespace tarnwick {

class AppAppearance;
class CleanupStore;
class Defaults;
class HistoryStore;
class LanguageStore;
class LaunchAtLogin;
class OperationLog;
class RuleUpdater;
class SecretStore;
class UpdateController;

// Asks the user where to save a file; an empty answer means cancelled.
class SaveChooser {
public:
    virtual ~SaveChooser() = default;
    virtual QString chooseSaveFile(const QString& proposedName, const QString& filter) = 0;
};

// The desktop's save dialog, modal for the whole application.
class DialogSaveChooser final : public SaveChooser {
public:
    QString chooseSaveFile(const QString& proposedName, const QString& filter) override;
    static DialogSaveChooser& shared();
};

// What the settings tabs read and change. Null members fall back to the process's shared objects
// where one exists; the stores below have none and must be given.
struct SettingsServices {
    LanguageStore* languages = nullptr;
    CleanupStore* cleanup = nullptr;
    HistoryStore* history = nullptr;
    RuleUpdater* rules = nullptr;
    UpdateController* updates = nullptr;           // null: the shared controller
    OperationLog* log = nullptr;                   // null: the shared log
    AppAppearance* appearance = nullptr;           // null: the shared setting
    const LaunchAtLogin* launchAtLogin = nullptr;  // null: the user's autostart folder
    Defaults* defaults = nullptr;                  // null: the standard defaults
    SecretStore* secrets = nullptr;                // null: the user's secret store
    SaveChooser* saveChooser = nullptr;            // null: the desktop's save dialog
    QString homeFolder;                            // empty: the user's home; where the save dialog opens
    std::function<QDateTime()> now;                // null: the current time
    QString version;                               // empty: this build's version
    std::optional<QString> build;                  // none: this build's number
    AboutView::Settings about;
    QString legalRoot = kDefaultLegalRoot;

    LanguageStore& languageStore() const;
    UpdateController& updateController() const;
    OperationLog& operationLog() const;
    AppAppearance& appAppearance() const;
    Defaults& defaultsStore() const;
    SecretStore& secretStore() const;
    SaveChooser& chooser() const;
    QDateTime currentTime() const;
};

// A settings tab's grouped form: 480 wide, as tall as its content, 8 above and below.
class SettingsForm : public QWidget {
    Q_OBJECT
public:
    static constexpr int formWidth = 480;

    explicit SettingsForm(QWidget* parent = nullptr);

    // A new section; `header` empty for none, `symbol` drawn before it when given.
    QVBoxLayout* addSection(const QString& header = {}, const QString& symbol = {});
    // A caption line in the secondary colour (or `color` when valid); outside texts stay plain.
    static QLabel* caption(const QString& text, QWidget* parent, const QColor& color = {});

private:
    QVBoxLayout* column_;
};

}  // namespace tarnwick

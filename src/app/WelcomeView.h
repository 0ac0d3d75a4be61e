#pragma once
#include "app/LegalDocumentView.h"

#include <QDateTime>
#include <QDialog>

#include <functional>
#include <memory>

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace tarnwick {

class Defaults;
class LanguageStore;
class LinkButton;
class SecretStore;
class StyledButton;
class WrappingLabel;

// What the welcome sheet writes to; the defaults are the user's own.
struct WelcomeStores {
    Defaults* defaults = nullptr;    // null: the standard defaults
    SecretStore* secrets = nullptr;  // null: the user's secret store
    std::function<QDateTime()> now;  // null: the current time
    QString legalRoot = kDefaultLegalRoot;
};

// The first-run sheet: what the application does, the telemetry opt-in and the legal texts. The start
// button is its only way out; it records the choice and the consent time, then hands over to `onStart`.
class WelcomeView : public QDialog {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 460;
    inline static const QString hasShownKey = QStringLiteral("welcome.hasShown");

    using Stores = WelcomeStores;

    WelcomeView(std::function<void()> onStart, LanguageStore& languages, QWidget* mainWindow, Stores stores = {});

    bool telemetryOptIn() const;
    void setOnStart(std::function<void()> onStart) { onStart_ = std::move(onStart); }
    const LegalSheetPresenter& legalSheet() const { return *legal_; }

    // Escape and the window's close button do nothing here.
    void reject() override;
    // Lets the application's quit close the sheet: nothing is stored, so it shows again at the next start.
    void allowCloseForQuit() { closableForQuit_ = true; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QVBoxLayout* buildPoints();
    QHBoxLayout* buildTelemetryRow(QWidget* mainWindow);
    QHBoxLayout* buildLegalRow();
    void start();
    void retranslate();
    void restyle();
    void fitHeight();
    Defaults& defaults() const;
    SecretStore& secrets() const;

    std::function<void()> onStart_;
    LanguageStore& languages_;
    Stores stores_;
    bool closableForQuit_ = false;
    std::unique_ptr<LegalSheetPresenter> legal_;
    QLabel* symbol_;
    QList<QLabel*> pointIcons_;
    QLabel* title_;
    QList<WrappingLabel*> points_;
    QCheckBox* telemetry_;
    WrappingLabel* telemetryLabel_;
    QLabel* legalNote_;
    LinkButton* privacy_;
    LinkButton* terms_;
    StyledButton* start_;
};

// Start-up's first-run step: over `mainWindow`, the welcome sheet while "welcome.hasShown" is not true;
// starting stores true and closes it. Null when it was shown before.
WelcomeView* presentWelcomeIfFirstRun(LanguageStore& languages, QWidget* mainWindow, WelcomeView::Stores stores = {});

}  // namespace tarnwick

#pragma once
#include "app/SettingsForm.h"

#include <QPointer>

#include <memory>

#include <QMessageBox>

namespace tarnwick {

class LegalSheetPresenter;

// Telemetry consent, clearing the whole history and the two legal documents.
class PrivacyTab : public SettingsForm {
    Q_OBJECT
public:
    explicit PrivacyTab(const SettingsServices& services, QWidget* parent = nullptr);
    ~PrivacyTab() override;

    QMessageBox* clearAlert() const { return clearAlert_; }
    const LegalSheetPresenter& legalSheet() const { return *legal_; }

private:
    void askToClear();

    const SettingsServices& services_;
    std::unique_ptr<LegalSheetPresenter> legal_;
    QLabel* resetFailed_;
    QPointer<QMessageBox> clearAlert_;
};

// The about view in a settings form.
class AboutTab : public SettingsForm {
    Q_OBJECT
public:
    explicit AboutTab(const SettingsServices& services, QWidget* parent = nullptr);
    AboutView* view() const { return view_; }

private:
    AboutView* view_;
};

}  // namespace tarnwick

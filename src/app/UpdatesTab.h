#pragma once
#include "app/SettingsForm.h"

class QCheckBox;

namespace tarnwick {

// The application's and the rule set's versions, the automatic update checks and the two manual checks.
class UpdatesTab : public SettingsForm {
    Q_OBJECT
public:
    explicit UpdatesTab(const SettingsServices& services, QWidget* parent = nullptr);

    // "version (build)", "?" standing in for an empty part.
    static QString versionText(const QString& version, const QString& build);

private:
    void showRuleState();
    void checkRules();

    const SettingsServices& services_;
    QLabel* rulesVersion_;
    QLabel* status_;
};

}  // namespace tarnwick

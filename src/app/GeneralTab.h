#pragma once
#include "app/SettingsForm.h"

#include <QList>
#include <QPair>

class QCheckBox;
class QComboBox;

namespace tarnwick {

class StyledButton;

// Language, opening at login, cleanup priority, the daily disk reading and the appearance.
class GeneralTab : public SettingsForm {
    Q_OBJECT
public:
    explicit GeneralTab(const SettingsServices& services, QWidget* parent = nullptr);

    // ("system", its text) then the 20 fixed choices with their own names.
    static QList<QPair<QString, QString>> languageOptions(const LanguageStore& languages);
    // "generalTab-true" for a right-to-left language, else "generalTab-false".
    static QString identity(bool rightToLeft);

private:
    void launchAtLoginToggled(bool on);
    void showAppearance();

    const SettingsServices& services_;
    QCheckBox* launchAtLogin_;
    QList<QPair<QString, StyledButton*>> appearanceButtons_;
};

}  // namespace tarnwick

#include "app/GeneralTab.h"

#include "app/AppAppearance.h"
#include "app/LaunchAtLogin.h"
#include "app/WindowManager.h"
#include "cleanup/CleanupStore.h"
#include "core/LanguageStore.h"
#include "core/ui/ButtonStyles.h"
#include "history/HistoryStore.h"
#include "platform/home/Defaults.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QVBoxLayout>

namespace tarnwick {

namespace {

const LaunchAtLogin& userLaunchAtLogin()
{
    static const LaunchAtLogin launcher;
    return launcher;
}

// A switch with its title and a caption line below it.
QCheckBox* addSwitch(QVBoxLayout* section, QWidget* parent, const QString& name, const QString& title,
                     const QString& captionText = {})
{
    auto* box = new QCheckBox(title, parent);
    box->setObjectName(name);
    section->addWidget(box);
    if (!captionText.isEmpty())
        section->addWidget(SettingsForm::caption(captionText, parent));
    return box;
}

}  // namespace

QList<QPair<QString, QString>> GeneralTab::languageOptions(const LanguageStore& languages)
{
    static const QStringList names = {QStringLiteral("English"),
                                      QStringLiteral("简体中文"),
                                      QStringLiteral("繁體中文"),
                                      QStringLiteral("日本語"),
                                      QStringLiteral("한국어"),
                                      QStringLiteral("العربية"),
                                      QStringLiteral("Deutsch"),
                                      QStringLiteral("Español"),
                                      QStringLiteral("Français"),
                                      QStringLiteral("Italiano"),
                                      QStringLiteral("Português (BR)"),
                                      QStringLiteral("Русский"),
                                      QStringLiteral("हिन्दी"),
                                      QStringLiteral("Tiếng Việt"),
                                      QStringLiteral("ไทย"),
                                      QStringLiteral("Bahasa Indonesia"),
                                      QStringLiteral("Türkçe"),
                                      QStringLiteral("Українська"),
                                      QStringLiteral("Polski"),
                                      QStringLiteral("Nederlands")};
    QList<QPair<QString, QString>> options;
    options.append({LanguageStore::system, languages.bundle().text(QStringLiteral("settings.language.system"))});
    const QStringList& codes = LanguageStore::pickerLanguages();
    for (qsizetype i = 0; i < codes.size() && i < names.size(); ++i)
        options.append({codes[i], names[i]});
    return options;
}

QString GeneralTab::identity(bool rightToLeft)
{
    return QStringLiteral("generalTab-") + (rightToLeft ? QStringLiteral("true") : QStringLiteral("false"));
}

GeneralTab::GeneralTab(const SettingsServices& services, QWidget* parent) : SettingsForm(parent), services_(services)
{
    LanguageStore& languages = services_.languageStore();
    (void)languages.token();
    const auto& texts = languages.bundle();
    const auto text = [&](const char* key) { return texts.text(QString::fromLatin1(key)); };
    setObjectName(identity(languages.isRightToLeft()));

    QVBoxLayout* first = addSection();
    auto* languageRow = new QHBoxLayout;
    auto* languageTitle = new QLabel(text("settings.language"), this);
    auto* picker = new QComboBox(this);
    picker->setObjectName(QStringLiteral("settings.language"));
    languageTitle->setBuddy(picker);
    for (const auto& [code, name] : languageOptions(languages))
        picker->addItem(name, code);
    // A stored value the picker does not offer already reads as "system".
    picker->setCurrentIndex(picker->findData(languages.selectedLanguage()));
    languageRow->addWidget(languageTitle);
    languageRow->addStretch(1);
    languageRow->addWidget(picker);
    first->addLayout(languageRow);
    connect(picker, &QComboBox::activated, this, [this, picker](int index) {
        services_.languageStore().setSelectedLanguage(picker->itemData(index).toString());
    });

    const LaunchAtLogin& login = services_.launchAtLogin ? *services_.launchAtLogin : userLaunchAtLogin();
    launchAtLogin_ = addSwitch(first, this, QStringLiteral("settings.launchAtLogin"), text("settings.launchAtLogin"));
    launchAtLogin_->setChecked(login.status() == LaunchAtLogin::Status::enabled);
    connect(launchAtLogin_, &QCheckBox::toggled, this, &GeneralTab::launchAtLoginToggled);

    QVBoxLayout* priority = addSection(text("settings.cleanupPriority.section"), QStringLiteral("sparkles"));
    auto* prioritySwitch = addSwitch(priority, this, QStringLiteral("settings.cleanupPriority"),
                                     text("settings.cleanupPriority.title"), text("settings.cleanupPriority.caption"));
    if (CleanupStore* cleanup = services_.cleanup) {
        prioritySwitch->setChecked(cleanup->state().cleanupPriorityEnabled);
        connect(prioritySwitch, &QCheckBox::toggled, this,
                [this](bool on) { services_.cleanup->setCleanupPriorityEnabled(on); });
    } else {
        prioritySwitch->setEnabled(false);
    }

    QVBoxLayout* history = addSection(text("history.title"), QStringLiteral("chart.line.uptrend.xyaxis"));
    auto* daily = addSwitch(history, this, QStringLiteral("settings.dailyReading"), text("history.settings.daily"),
                            text("history.settings.daily.caption"));
    daily->setChecked(HistoryStore::dailyDiskSnapshotEnabled(services_.defaultsStore()));
    // Connected after the initial state, so making the tab records nothing.
    connect(daily, &QCheckBox::toggled, this, [this](bool on) {
        services_.defaultsStore().set(HistoryStore::dailyDiskSnapshotEnabledKey, on);
        if (on && services_.history)
            (void)services_.history->recordDailyDiskSnapshot(true, services_.currentTime());
    });

    QVBoxLayout* appearance = addSection(text("settings.appearance"));
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    const struct {
        const char* value;
        const char* key;
        const char* symbol;
    } choices[] = {{"system", "settings.appearance.system", "circle.lefthalf.filled"},
                   {"light", "settings.appearance.light", "sun.max.fill"},
                   {"dark", "settings.appearance.dark", "moon.fill"}};
    for (const auto& choice : choices) {
        auto* button = new StyledButton(StyledButton::Kind::secondary, text(choice.key), this);
        button->setObjectName(QString::fromLatin1(choice.key));
        button->setSymbol(QString::fromLatin1(choice.symbol));
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        const QString value = QString::fromLatin1(choice.value);
        connect(button, &QAbstractButton::clicked, this, [this, value] {
            services_.appAppearance().setValue(value);
            showAppearance();
        });
        buttons->addWidget(button, 1);
        appearanceButtons_.append({value, button});
    }
    appearance->addLayout(buttons);
    showAppearance();
}

void GeneralTab::launchAtLoginToggled(bool on)
{
    const LaunchAtLogin& login = services_.launchAtLogin ? *services_.launchAtLogin : userLaunchAtLogin();
    const auto done = on ? login.registerApp() : login.unregisterApp();
    if (done)
        return;
    // Silent by design: the switch shows what is really there.
    const QSignalBlocker quiet(launchAtLogin_);
    launchAtLogin_->setChecked(login.status() == LaunchAtLogin::Status::enabled);
}

void GeneralTab::showAppearance()
{
    const QString stored = services_.appAppearance().value();
    for (const auto& [value, button] : appearanceButtons_)
        button->setKind(value == stored ? StyledButton::Kind::brand : StyledButton::Kind::secondary);
}

}  // namespace tarnwick

/*
 * Builds the settings tab for versions and updates: the constructor lays out the version rows, the
 * automatic-check box and the two buttons, then leaves the changing parts to showRuleState().
 * Application checks go straight to the update controller. Rule checks go through checkRules() to
 * the rule updater, whose signals lead back to showRuleState() to rewrite the version and the
 * status line. The services are held by reference and have to outlive the tab.
 */
#include "app/UpdatesTab.h"

#include "BuildConfig.h"
#include "app/UpdateController.h"
#include "cleanup/CleanupStore.h"
#include "core/LanguageStore.h"
#include "core/OutsideWords.h"
#include "core/ui/Theme.h"
#include "platform/data/Format.h"
#include "rules/RuleUpdater.h"
#include "platform/system/Workers.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QFuture>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnwick {

// Each part falls back on its own: an empty version with build "42" gives "? (42)", and two empty
// parts give "? (?)".
QString UpdatesTab::versionText(const QString& version, const QString& build)
{
    const auto part = [](const QString& text) { return text.isEmpty() ? QStringLiteral("?") : text; };
    return part(version) + QStringLiteral(" (") + part(build) + u')';
}

UpdatesTab::UpdatesTab(const SettingsServices& services, QWidget* parent) : SettingsForm(parent), services_(services)
{
    setObjectName(QStringLiteral("settings.updatesTab"));
    LanguageStore& languages = services_.languageStore();
    (void)languages.token();
    const auto& texts = languages.bundle();
    const auto text = [&](const char* key) { return texts.text(QString::fromLatin1(key)); };

    auto* rows = new QFormLayout;
    rows->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    const auto valueLabel = [this](const char* name, const QString& value) {
        auto* label = new QLabel(value, this);
        label->setObjectName(QString::fromLatin1(name));
        label->setTextFormat(Qt::PlainText);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
        return label;
    };
    // The two fallbacks differ: an empty version takes the compiled-in one, while the build does
    // so only when its optional is unset. A build set to an empty string reaches versionText() and
    // shows as "?".
    const QString version = services_.version.isEmpty() ? QStringLiteral(TARNWICK_VERSION) : services_.version;
    rows->addRow(text("settings.version"),
                 valueLabel("settings.version",
                            versionText(version, services_.build.value_or(QStringLiteral(TARNWICK_BUILD_NUMBER)))));
    rulesVersion_ = valueLabel("settings.rulesVersion", {});
    rows->addRow(text("settings.rulesVersion"), rulesVersion_);
    addSection()->addLayout(rows);

    QVBoxLayout* checks = addSection();
    auto* automatic = new QCheckBox(text("settings.updates.autoCheck"), this);
    automatic->setObjectName(QStringLiteral("settings.autoCheck"));
    // Set before the toggled connection is made, so showing the stored setting doesn't write it
    // back.
    automatic->setChecked(services_.updateController().automaticallyChecksForUpdates());
    connect(automatic, &QCheckBox::toggled, this,
            [this](bool on) { services_.updateController().setAutomaticallyChecksForUpdates(on); });
    checks->addWidget(automatic);
    checks->addWidget(caption(text("settings.updates.autoCheckNote"), this));

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    auto* checkUpdates = new QPushButton(text("settings.checkUpdates"), this);
    checkUpdates->setObjectName(QStringLiteral("settings.checkUpdates"));
    connect(checkUpdates, &QPushButton::clicked, this, [this] { services_.updateController().checkForUpdates(); });
    auto* checkRules = new QPushButton(text("settings.checkRules"), this);
    checkRules->setObjectName(QStringLiteral("settings.checkRules"));
    connect(checkRules, &QPushButton::clicked, this, &UpdatesTab::checkRules);
    buttons->addWidget(checkUpdates);
    buttons->addWidget(checkRules);
    buttons->addStretch(1);
    checks->addLayout(buttons);
    status_ = caption({}, this);
    status_->setObjectName(QStringLiteral("settings.rulesStatus"));
    checks->addWidget(status_);

    // Without a rule updater the button is disabled, and that is what lets checkRules() use the
    // pointer unchecked.
    if (RuleUpdater* rules = services_.rules) {
        connect(rules, &RuleUpdater::stateChanged, this, &UpdatesTab::showRuleState);
        connect(rules, &RuleUpdater::activeVersionChanged, this, &UpdatesTab::showRuleState);
    } else {
        checkRules->setEnabled(false);
    }
    // The signals report only later changes, so the labels get their first contents here.
    showRuleState();
}

// Reads the updater's present version and state on each call, so both signals can share it.
// Without an updater it acts as if idle: no version and no status line.
void UpdatesTab::showRuleState()
{
    RuleUpdater* rules = services_.rules;
    rulesVersion_->setText(rules ? rules->activeVersion() : QString());
    const RuleUpdater::State state = rules ? rules->state() : RuleUpdater::State::idle();
    QColor color;
    QString line;
    if (state.kind == RuleUpdater::State::Kind::updated) {
        line = services_.languageStore().bundle().text(QStringLiteral("settings.rulesUpdated")) + QStringLiteral(": ") +
               state.text;
        color = Theme::green(Theme::colorScheme(this));
    } else if (state.kind == RuleUpdater::State::Kind::failed) {
        const LanguageStore::Table& texts = services_.languageStore().bundle();
        // Why, where we can say it in the interface's language.
        const auto reason = state.reason.isEmpty() ? std::nullopt : OutsideWords::known(state.reason, texts);
        // A failure's text is a key into the language table, whereas an updated state's text is
        // appended above as it stands. The key is used when the reason is empty or has no known
        // wording.
        line = reason ? formatLocalized(texts.text(QStringLiteral("update.rules.checkFailedBecause")), {*reason})
                      : texts.text(state.text);
        color = Theme::orange(Theme::colorScheme(this));
    }
    status_->setText(line);
    // Only the updated and failed states set a colour. In the others the label keeps its former
    // tint, unseen because the empty line hides it.
    QPalette tinted = status_->palette();
    if (color.isValid())
        tinted.setColor(QPalette::WindowText, color);
    status_->setPalette(tinted);
    status_->setVisible(!line.isEmpty());
}

void UpdatesTab::checkRules()
{
    // A press during a running check joins it; the reload follows whatever the outcome, also when the
    // tab went in the meantime.
    CleanupStore* store = services_.cleanup;
    QFuture<RuleUpdater::State> check = services_.rules->checkNow();
    if (!store)
        return;
    // Captures the local store pointer instead of reaching through services_, which would need the
    // tab alive.
    whenReady(check, store, [store](const RuleUpdater::State&) { store->reloadRules(); });
}

}  // namespace tarnwick

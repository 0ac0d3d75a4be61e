/*
 * Wires one state and one context to five flows and re-emits the state holder's signal as the
 * store's own. Requests go straight to a flow, which edits the shared state and publishes it;
 * notices set from outside and the opening of apps and pages are handled here. Such a notice takes
 * the same publish, so a view needs to listen to `changed` alone.
 */
#include "relocation/RelocationStore.h"

#include <QUrl>

#include "platform/gui/Launcher.h"

namespace tarnwick {

RelocationStore::RelocationStore(Dependencies dependencies, QObject* parent)
    : QObject(parent), state_(std::make_unique<RelocationStateHolder>()),
      context_(std::make_unique<RelocationContext>(std::move(dependencies))),
      load_(std::make_unique<RelocationLoadFlow>(*context_, *state_)),
      wizard_(std::make_unique<RelocationWizardFlow>(*context_, *state_)),
      migration_(std::make_unique<RelocationMigrationFlow>(*context_, *state_, *load_, *wizard_)),
      rollback_(std::make_unique<RelocationRollbackFlow>(*context_, *state_, *load_)),
      repair_(std::make_unique<RelocationRepairFlow>(*context_, *state_, *load_))
{
    // The flows are already built here, so a destination remembered from the last run is in the
    // state without any signal; a view picks it up when it first reads the state.
    connect(state_.get(), &RelocationStateHolder::changed, this, &RelocationStore::changed);
}

RelocationStore::RelocationStore(QObject* parent) : RelocationStore(Dependencies{}, parent) {}

RelocationStore::~RelocationStore() = default;

void RelocationStore::setMessage(std::optional<QString> value)
{
    state_->edit().message = std::move(value);
    state_->messageAppID().reset();
    state_->publish();
}

void RelocationStore::setErrorMessage(std::optional<QString> value)
{
    state_->edit().errorMessage = std::move(value);
    state_->publish();
}

QString RelocationStore::saveFailureText(const RelocationLedger::WriteFailure& failure)
{
    return RelocationLedger::failureText(failure);
}

void RelocationStore::openApp(const QStringList& bundleIDs)
{
    for (const QString& id : bundleIDs) {
        const QStringList paths = knownApps().applicationPaths(id);
        // Before the first load no app is known and nothing is opened; the same holds when none of
        // the ids is installed.
        if (paths.isEmpty())
            continue;
        context_->launcher().openApplication(paths.first());
        return;
    }
}

// Only web links are opened; a settings page of a browser's own scheme falls to opening the browser.
void RelocationStore::openNativeSetting(const NativeSettingHint& hint)
{
    if (hint.urlString && context_->launcher().openUrl(QUrl(*hint.urlString)))
        return;
    openApp(hint.bundleID ? QStringList{*hint.bundleID} : QStringList{});
}

void RelocationStore::openBrowserSettings(const BrowserRule& rule)
{
    if (context_->launcher().openUrl(QUrl(rule.settingsURLString)))
        return;
    openApp(rule.bundleIDs);
}

}  // namespace tarnwick

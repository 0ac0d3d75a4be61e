#include "cleanup/CleanupStore.h"

#include "platform/home/Defaults.h"
#include "rules/RuleStore.h"
#include "scan/UserHomeAccess.h"

namespace tarnwick {

CleanupStore::CleanupStore(Dependencies deps, QObject* parent)
    : QObject(parent), ownState_(deps.state ? nullptr : std::make_unique<CleanupStateHolder>()),
      state_(deps.state ? deps.state : ownState_.get()),
      context_(std::make_unique<CleanupContext>(std::move(deps.services), deps.channel, deps.history,
                                                deps.defaults ? *deps.defaults : Defaults::standard())),
      rulesLoader_(std::move(deps.rulesLoader)),
      scan_(std::make_unique<CleanupScanFlow>(*context_, *state_, std::move(deps.scanHandler),
                                              std::move(deps.homeAuthorizer))),
      clean_(std::make_unique<CleanupCleanFlow>(*context_, *state_))
{
    connect(state_, &CleanupStateHolder::changed, this, &CleanupStore::stateChanged);

    CleanupState initial;
    initial.totalCleanedBytes = context_->standardDefaults().integer(totalCleanedBytesKey);
    Defaults& injected = context_->defaults();
    initial.cleanupPriorityEnabled =
        injected.contains(cleanupPriorityKey) ? injected.boolValue(cleanupPriorityKey) : true;
    initial.rules = filter(context_->channel(), rulesLoader_());
    if (!context_->isStoreEdition()) {
        initial.fdaGranted = deps.fdaGranted ? *deps.fdaGranted : context_->probeFullDiskAccess();
        if (deps.helperReady)
            initial.helperReady = *deps.helperReady;
    }
    state_->publish(std::move(initial));
    // Not ready until the service manager says so.
    if (!deps.helperReady)
        readHelperStatus();
    scan_->readInstalledApps();
}

CleanupStore::~CleanupStore() = default;

CleanupRuleSet CleanupStore::defaultRulesLoader()
{
    if (auto active = RuleStore::loadActive())
        return *active;
    return RuleStore::loadBaseline();
}

ScanEngine::WatchdogResult CleanupStore::defaultScanHandler(const CleanupRuleSet& rules, const Plan& plan,
                                                            const ScanEngine::ProgressCallback& progress)
{
    ScanEngine engine(rules, HomeDirectoryScope::current());
    return engine.scan(plan, std::chrono::seconds(180), progress);
}

std::optional<QString> CleanupStore::defaultHomeAuthorizer()
{
    return UserHomeAccess::shared().authorize();
}

// ---- rule set, settings and permissions ----

void CleanupStore::reloadRules()
{
    if (state().phase == Phase::cleaning || state().singleCleaningActionID)
        return;
    CleanupRuleSet rules = filter(context_->channel(), rulesLoader_());
    state_->update([&](CleanupState& s) { s.rules = std::move(rules); });
    reset();
}

void CleanupStore::reset()
{
    scan_->abandon();
    state_->update([&](CleanupState& s) {
        s.phase = Phase::home;
        s.results.clear();
        s.checked = {};
        s.detectedAppItems.clear();
        s.lastClean = CleanRecord{};
        s.cleanTotalFiles = 0;
        s.cleanCompletedFiles = 0;
        s.freeBytesAfterClean.reset();
        s.purgeableAfterClean = 0;
        s.trashEmptiedBytes = 0;
        context_->readPermissions(s);
    });
    readHelperStatus();
}

void CleanupStore::setCleanupPriorityEnabled(bool enabled)
{
    if (enabled == state().cleanupPriorityEnabled)
        return;
    state_->update([&](CleanupState& s) { s.cleanupPriorityEnabled = enabled; });
    context_->defaults().set(cleanupPriorityKey, enabled);
}

void CleanupStore::refreshPermissions()
{
    state_->update([&](CleanupState& s) { context_->readPermissions(s); });
    readHelperStatus();
}

void CleanupStore::readHelperStatus()
{
    if (context_->isStoreEdition())
        return;
    const quint64 read = ++helperReads_;
    // Only the latest read counts, and an answer that changes nothing publishes nothing.
    context_->readHelperEnabled(this, [this, read](bool enabled) {
        if (read == helperReads_ && state().helperReady != enabled)
            state_->update([&](CleanupState& s) { s.helperReady = enabled; });
    });
}

// ---- selection ----

void CleanupStore::changeSelection(const CleanupSelection& next)
{
    state_->update([&](CleanupState& s) { s.checked = next; });
}

void CleanupStore::selectRecommended()
{
    changeSelection(queries().recommendedSelection());
}

void CleanupStore::deselectAll()
{
    changeSelection({});
}

void CleanupStore::toggleAction(const QString& actionID)
{
    CleanupSelection next = state().checked;
    next.toggle(actionID);
    changeSelection(next);
}

void CleanupStore::toggleItem(const RuleItem& item)
{
    const CleanupQueries q = queries();
    CleanupSelection next = state().checked;
    next.toggleItem(q.plannedActionIDs(item), q.selectableActionIDs(item));
    if (next != state().checked)
        changeSelection(next);
}

void CleanupStore::toggleCategory(const RuleCategory& category)
{
    CleanupSelection next = state().checked;
    next.toggleGroup(queries().selectableActionIDs(category));
    if (next != state().checked)
        changeSelection(next);
}

}  // namespace tarnwick

/*
 * Builds the application's stores from one `Configuration`, filling each gap with a default, and
 * joins them through plain pointers. Construction runs from the history store up to the categories
 * loader, and the destructor undoes it in reverse, since later stores point at earlier ones. After
 * that the context mostly listens: cleanup state changes decide when the measured categories go
 * stale. `startupSteps()` hands the same stores to the start-up task as a set of callbacks.
 */
#include "app/AppContext.h"

#include "app/AppAppearance.h"
#include "app/LaunchAtLogin.h"
#include "core/LanguageStore.h"
#include "platform/home/AppPaths.h"
#include "platform/home/Defaults.h"
#include "promotions/Heartbeat.h"
#include "uninstaller/AppInventory.h"

#include <QDateTime>

namespace tarnwick {

AppContext::AppContext() : AppContext(Configuration{}) {}

AppContext::AppContext(Configuration c, QObject* parent)
    : QObject(parent), defaults_(c.defaults ? *c.defaults : Defaults::standard()),
      languages_(c.languages ? *c.languages : LanguageStore::shared()),
      appearance_(c.appearance ? *c.appearance : AppAppearance::shared())
{
    // The history store comes first: the cleanup store and the history window share it.
    history_ = c.historyFile.isEmpty() ? std::make_unique<HistoryStore>()
                                       : std::make_unique<HistoryStore>(c.historyFile, c.historyOptions);
    ruleUpdater_ = std::make_unique<RuleUpdater>(std::move(c.rules));
    // Without defaults of its own the promotion store uses the context's, so a context made over
    // custom defaults keeps promotions on them too.
    if (!c.promotions.defaults)
        c.promotions.defaults = &defaults_;
    promotions_ = std::make_unique<PromotionStore>(std::move(c.promotions));
    CleanupStore::Dependencies cleanup;
    cleanup.rulesLoader = c.rulesLoader ? c.rulesLoader : CleanupStore::RulesLoader(&CleanupStore::defaultRulesLoader);
    cleanup.scanHandler = c.scanHandler ? c.scanHandler : CleanupStore::ScanHandler(&CleanupStore::defaultScanHandler);
    cleanup.homeAuthorizer =
        c.homeAuthorizer ? c.homeAuthorizer : CleanupStore::HomeAuthorizer(&CleanupStore::defaultHomeAuthorizer);
    cleanup.fdaGranted = c.fdaGranted;
    cleanup.helperReady = c.helperReady;
    // This is a plain pointer, so `history_` must stay in place for as long as `cleanup_` lives.
    cleanup.history = history_.get();
    cleanup.defaults = &defaults_;
    cleanup.state = c.cleanupState;
    cleanup.services = std::move(c.cleanupServices);
    cleanup_ = std::make_unique<CleanupStore>(std::move(cleanup));

    if (!c.categories)
        c.categories = [] {
            SystemCategoryRoots roots;
            roots.home = AppPaths::homeFolder();
            // The home path is copied into the callback because `roots` is a local of the
            // enclosing lambda.
            roots.applicationsBytes = [home = roots.home] {
                AppInventory::Options options;
                options.home = home;
                options.language = QStringLiteral("en");  // the names are not shown here
                return AppInventory::allocatedBytes(AppInventory::installedApps(options));
            };
            return measureSystemCategories(roots);
        };
    categories_ = std::make_unique<SystemCategoriesLoader>(std::move(c.categories));
    // A scan or a clean changes what the developer folders hold (and an uninstall the apps, see the shell).
    connect(cleanup_.get(), &CleanupStore::stateChanged, this, [this, phase = cleanup_->state().phase]() mutable {
        // The lambda keeps the phase of the previous signal, because `stateChanged` alone does not
        // tell what changed. Scanning to results counts as an end, and so does leaving cleaning
        // for any phase. Scanning to home, or a signal that stays in results, leaves the
        // categories as they are.
        const CleanupStore::Phase now = cleanup_->state().phase;
        const bool ended = (phase == CleanupStore::Phase::scanning && now == CleanupStore::Phase::results) ||
                           (phase == CleanupStore::Phase::cleaning && now != CleanupStore::Phase::cleaning);
        phase = now;
        if (ended)
            categories_->invalidate();
    });
}

AppContext::~AppContext()
{
    // The cleanup store points at the history store; it goes first.
    categories_.reset();
    cleanup_.reset();
    promotions_.reset();
    ruleUpdater_.reset();
    history_.reset();
}

void AppContext::setShowWelcome(bool show)
{
    // An unchanged value emits nothing, so asking again has an effect only after the flag has been
    // lowered.
    if (showWelcome_ == show)
        return;
    showWelcome_ = show;
    emit showWelcomeChanged(show);
}

StartupSteps AppContext::startupSteps()
{
    // The callbacks capture this context and read stores and settings when they run, so they must
    // not be called after it is gone.
    StartupSteps steps;
    steps.welcomeShown = [this] { return defaults_.boolValue(QString::fromLatin1(kWelcomeHasShownKey)); };
    steps.setShowWelcome = [this](bool show) { setShowWelcome(show); };
    steps.refreshPermissions = [this] { cleanup_->refreshPermissions(); };
    steps.recordDailyDiskSnapshot = [this] {
        (void)history_->recordDailyDiskSnapshot(HistoryStore::dailyDiskSnapshotEnabled(defaults_),
                                                QDateTime::currentDateTime());
    };
    steps.checkRulesIfDue = [this] { return ruleUpdater_->checkIfDue(); };
    steps.ruleState = [this] { return ruleUpdater_->state(); };
    steps.reloadRules = [this] { cleanup_->reloadRules(); };
    steps.refreshPromotions = [this] { return promotions_->refresh(); };
    steps.sendHeartbeatIfDue = [] { (void)sendHeartbeatIfDue(); };
    return steps;
}

}  // namespace tarnwick

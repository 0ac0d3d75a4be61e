#pragma once
#include "app/StartupTask.h"
#include "cleanup/CleanupStore.h"
#include "history/HistoryStore.h"
#include "promotions/PromotionStore.h"
#include "rules/RuleUpdater.h"
#include "scan/SystemCategoriesLoader.h"

#include <QObject>

namespace tarnwick {

class AppAppearance;
class Defaults;
class LanguageStore;

// The stores that live as long as the process, made in the order they depend on each other.
class AppContext : public QObject {
    Q_OBJECT
public:
    struct Configuration {
        Defaults* defaults = nullptr;         // null: the standard defaults
        LanguageStore* languages = nullptr;   // null: the shared store
        AppAppearance* appearance = nullptr;  // null: the shared setting
        QString historyFile;                  // empty: the default history file
        HistoryStore::Options historyOptions;
        RuleUpdater::Configuration rules;
        PromotionStore::Configuration promotions;
        CleanupStore::RulesLoader rulesLoader;  // null: the default loader
        CleanupStore::ScanHandler scanHandler;  // null: the default scan handler
        CleanupStore::HomeAuthorizer homeAuthorizer;
        std::optional<bool> fdaGranted;
        std::optional<bool> helperReady;
        CleanupStore::Services cleanupServices;
        CleanupStateHolder* cleanupState = nullptr;  // null: the store's own
        SystemCategoriesLoader::Compute categories;  // null: measured on this system
    };

    AppContext();
    explicit AppContext(Configuration configuration, QObject* parent = nullptr);
    ~AppContext() override;

    Defaults& defaults() const { return defaults_; }
    LanguageStore& languages() const { return languages_; }
    AppAppearance& appearance() const { return appearance_; }
    HistoryStore& history() const { return *history_; }
    RuleUpdater& ruleUpdater() const { return *ruleUpdater_; }
    PromotionStore& promotions() const { return *promotions_; }
    CleanupStore& cleanup() const { return *cleanup_; }
    // The home screen's categories: apps of every kind the uninstaller lists, developer data, the system;
    // measured again after a scan, a clean or an uninstall.
    SystemCategoriesLoader& categories() const { return *categories_; }

    // Whether the welcome sheet is wanted over the main window.
    bool showWelcome() const { return showWelcome_; }
    void setShowWelcome(bool show);

    // The first task's steps on these stores.
    StartupSteps startupSteps();

signals:
    void showWelcomeChanged(bool show);

private:
    Defaults& defaults_;
    LanguageStore& languages_;
    AppAppearance& appearance_;
    std::unique_ptr<HistoryStore> history_;
    std::unique_ptr<RuleUpdater> ruleUpdater_;
    std::unique_ptr<PromotionStore> promotions_;
    std::unique_ptr<CleanupStore> cleanup_;
    std::unique_ptr<SystemCategoriesLoader> categories_;
    bool showWelcome_ = false;
};

}  // namespace tarnwick

#pragma once
// The world a window test or screenshot program runs in: a temporary home, settings in memory, the
// shipped text tables and rule set, and the application's stores over them, with a scan that answers
// at once from a canned result. Header-only, so only the tests that show windows link the stores.
#include "app/AppContext.h"
#include "app/AppAppearance.h"
#include "core/LanguageStore.h"
#include "core/OperationLog.h"
#include "platform/home/Defaults.h"
#include "platform/system/HelperServiceManager.h"
#include "platform/system/PlatformInfo.h"
#include "rules/RuleStore.h"
#include "support/TempHome.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <memory>

namespace tarnwick::test {

class GuiFixture {
public:
    // `language`: a picker code is chosen in the store; any other code is the system's preference.
    // `tables`: the folder of text tables the language store reads.
    explicit GuiFixture(const QString& language = QStringLiteral("en"),
                        const QString& tables = QStringLiteral(":/i18n"))
        : tablesFolder(tables)
    {
        setLanguage(language);
        languages = std::make_unique<LanguageStore>(LanguageStore::Configuration{tablesFolder, &defaults, &platform});
        QDir().mkpath(home.root() + QStringLiteral("/log"));
        log = std::make_unique<OperationLog>(home.root() + QStringLiteral("/log"),
                                             [] { return QDateTime::currentDateTime(); });
        appearance = std::make_unique<AppAppearance>(defaults);
    }

    void setLanguage(const QString& language)
    {
        const bool picked = LanguageStore::pickerLanguages().contains(language);
        platform.languages = {picked ? QStringLiteral("en-US") : language};
        const QString choice = picked ? language : LanguageStore::system;
        if (languages)
            languages->setSelectedLanguage(choice);
        else
            defaults.set(LanguageStore::appLanguageKey, choice);
    }

    // The shipped tables and a right-to-left one written into `folder`, which is returned: an Arabic table
    // with the English texts but for the home title, so a screen reads the same apart from its direction.
    static QString tablesWithArabic(const QString& folder)
    {
        for (const QString& name : QDir(QStringLiteral(":/i18n")).entryList({QStringLiteral("*.json")}, QDir::Files))
            QFile::copy(QStringLiteral(":/i18n/") + name, folder + u'/' + name);
        QFile english(QStringLiteral(":/i18n/en.json"));
        QJsonObject texts =
            english.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(english.readAll()).object() : QJsonObject();
        texts.insert(QStringLiteral("home.title"), QString::fromUtf8("نظّف جهازك"));
        QFile arabic(folder + QStringLiteral("/ar.json"));
        if (arabic.open(QIODevice::WriteOnly))
            arabic.write(QJsonDocument(texts).toJson());
        return folder;
    }

    // The stores' configuration: nothing reaches the network, the real disk or the helper.
    AppContext::Configuration contextConfiguration()
    {
        AppContext::Configuration c;
        c.defaults = &defaults;
        c.languages = languages.get();
        c.appearance = appearance.get();
        c.historyFile = home.root() + QStringLiteral("/history.json");
        c.historyOptions.log = [](const QString&, const QString&) {};
        c.historyOptions.diskReading = [this] { return disk; };
        c.rules.webHost = QUrl(QStringLiteral("https://127.0.0.1:9"));
        c.rules.store.defaults = &defaults;
        c.rules.store.rulesDirectory = home.root() + QStringLiteral("/rules");
        c.rules.store.log = [](const QString&, const QString&) {};
        c.rules.platform = &platform;
        c.promotions.webHost = QUrl(QStringLiteral("https://127.0.0.1:9"));
        c.promotions.defaults = &defaults;
        c.promotions.platform = &platform;
        c.promotions.cachePath = home.root() + QStringLiteral("/promotions.json");
        c.promotions.log = [](const QString&, const QString&) {};
        c.rulesLoader = [] { return RuleStore::loadBaseline(); };
        c.scanHandler = [this](const CleanupRuleSet&, const CleanupStore::Plan&, const ScanEngine::ProgressCallback&) {
            return cannedScan;
        };
        c.homeAuthorizer = [this] { return std::optional(home.home()); };
        c.fdaGranted = true;
        c.helperReady = false;
        c.cleanupServices.fullDiskAccessProbe = [] { return true; };
        c.cleanupServices.helperService = std::make_shared<FakeHelperServiceManager>();
        c.cleanupServices.languages = languages.get();
        c.cleanupServices.log = log.get();
        c.cleanupServices.platform = &platform;
        c.cleanupServices.standardDefaults = &defaults;
        c.cleanupServices.homeFolder = [this] { return home.home(); };
        c.cleanupServices.diskSnapshot = [this](const QString&) { return diskSpace; };
        c.cleanupServices.telemetry.defaults = std::shared_ptr<Defaults>(&defaults, [](Defaults*) {});
        c.cleanupState = &cleanupState;
        // The apps of the fixture home only, not the machine's Flatpak apps or packages. A measurement may run
        // on after the fixture: it holds nothing of it.
        c.categories = [measurements = categoryMeasurements, root = home.root(), homeFolder = home.home()] {
            ++*measurements;
            SystemCategoryRoots roots;
            roots.applications = root + QStringLiteral("/Applications");
            roots.home = homeFolder;
            return measureSystemCategories(roots);
        };
        return c;
    }

    // A result of one file written below the home where a rule looks, so that its item applies here.
    ScanEngine::ActionResult matched(const QString& actionID, const QString& itemID, const QString& relative,
                                     qint64 bytes)
    {
        ScanEngine::ActionResult result;
        result.id = actionID;
        result.itemId = itemID;
        ScanEngine::MatchedFile file;
        file.path = home.writeFile(relative, "x");
        file.url = QUrl::fromLocalFile(file.path);
        file.sizeBytes = file.reclaimableBytes = bytes;
        result.matches << file;
        return result;
    }

    QString tablesFolder;
    TempHome home;
    MemoryDefaults defaults;
    FakePlatformInfo platform;
    std::unique_ptr<LanguageStore> languages;
    std::unique_ptr<OperationLog> log;
    std::unique_ptr<AppAppearance> appearance;
    CleanupStateHolder cleanupState;  // what the cleanup store publishes; a test changes it as a flow would
    ScanEngine::WatchdogResult cannedScan;
    std::optional<DiskSpace::Snapshot> diskSpace =
        DiskSpace::Snapshot{120'000'000'000, 140'000'000'000, 500'000'000'000};
    std::optional<HistoryDiskReading> disk;
    std::shared_ptr<std::atomic<int>> categoryMeasurements = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tarnwick::test

#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "cleanup/CleanupStore.h"
#include "core/LanguageStore.h"
#include "core/OperationLog.h"
#include "apps/AppBundles.h"
#include "platform/home/Defaults.h"
#include "platform/system/HelperServiceManager.h"
#include "platform/system/PlatformInfo.h"
#include "platform/system/ProcessActivity.h"
#include "apps/RunningApps.h"
#include "rules/RuleAction.h"
#include "rules/RuleCategory.h"
#include "rules/RuleItem.h"
#include "support/ScratchMounts.h"
#include "support/TempHome.h"

inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace tarnwick::test {

inline RulePath homePath(const QString& value, qint64 level = 0)
{
    RulePath path;
    path.type = PathKind::abs;
    path.value = value;
    path.level = level;
    return path;
}

inline RuleAction action(const QString& id, QList<RulePath> paths = {}, bool recommend = true,
                         std::optional<PermissionTier> tier = std::nullopt, ActionType type = ActionType::dir)
{
    RuleAction made;
    made.id = id;
    made.titleKey = id + QStringLiteral(".title");
    made.type = type;
    made.recommend = recommend;
    made.requires_ = tier;
    made.paths = std::move(paths);
    return made;
}

inline RuleItem item(const QString& id, QList<RuleAction> actions, bool recommend = true,
                     PermissionTier tier = PermissionTier::user)
{
    RuleItem made;
    made.id = id;
    made.titleKey = id + QStringLiteral(".title");
    made.tipsKey = id + QStringLiteral(".tips");
    made.recommend = recommend;
    made.requires_ = tier;
    made.actions = std::move(actions);
    return made;
}

inline RuleCategory category(const QString& id, qint64 order, QList<RuleItem> items)
{
    RuleCategory made;
    made.id = id;
    made.titleKey = id;
    made.order = order;
    made.items = std::move(items);
    return made;
}

inline ScanEngine::ActionResult resultOf(const QString& actionID, const QString& itemID, QList<qint64> bytes,
                                         bool incomplete = false)
{
    ScanEngine::ActionResult made;
    made.id = actionID;
    made.itemId = itemID;
    made.isIncomplete = incomplete;
    int n = 0;
    for (qint64 each : bytes) {
        ScanEngine::MatchedFile file;
        file.path = QStringLiteral("/fixture/%1/%2").arg(actionID).arg(n++);
        file.sizeBytes = each;
        file.reclaimableBytes = each;
        made.matches.append(file);
    }
    return made;
}

// The store's own scan handler without the Trash of mounted volumes: the machine's disks are no business of a
// test (tests running beside it keep entries there).
inline CleanupStore::ScanHandler homeOnlyScanHandler()
{
    return
        [](const CleanupRuleSet& rules, const CleanupStore::Plan& plan, const ScanEngine::ProgressCallback& progress) {
            CleanupStore::Plan homeOnly;
            for (const auto& entry : plan)
                if (!CleanupRules::isMountedVolumeTrashAction(entry.second))
                    homeOnly.append(entry);
            return CleanupStore::defaultScanHandler(rules, homeOnly, progress);
        };
}

// Pumps the GUI thread's events until `done` holds or the time is up.
inline bool waitFor(const std::function<bool()>& done, int timeoutMs = 20000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A copy of a tiny program started from "<folder>/<name>.app/Contents/MacOS/", so the process list shows a
// bundle with this identifier. Killed when the object goes.
class RunningBundle {
public:
    RunningBundle(const QString& folder, const QString& bundleID)
    {
        const QString bundle = folder + QStringLiteral("/Fixture.app");
        QDir().mkpath(bundle + QStringLiteral("/Contents/MacOS"));
        QFile plist(bundle + QStringLiteral("/Contents/Info.plist"));
        EXPECT_TRUE(plist.open(QIODevice::WriteOnly));
        plist.write(QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>%1</string></dict></plist>)")
                        .arg(bundleID)
                        .toUtf8());
        plist.close();
        const QString program = bundle + QStringLiteral("/Contents/MacOS/fixture");
        EXPECT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
        QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadUser | QFile::ExeUser);
        process_.start(program, {QStringLiteral("600")});
        EXPECT_TRUE(process_.waitForStarted());
    }
    ~RunningBundle() { stop(); }
    void stop()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }

private:
    QProcess process_;
};

// One store over a fixture home, with every outside service its own: defaults, texts, operation log,
// installed apps, platform facts, helper status and the activity count.
class CleanupFixture : public ::testing::Test {
public:
    TempHome home;
    QTemporaryDir scratch;
    MemoryDefaults defaults;  // the injected defaults
    std::shared_ptr<MemoryDefaults> standard = std::make_shared<MemoryDefaults>();
    FakePlatformInfo platform;
    FakeInstalledApps installed;
    std::unique_ptr<LanguageStore> languages;
    std::unique_ptr<OperationLog> log;
    std::shared_ptr<FakeHelperServiceManager> helper = std::make_shared<FakeHelperServiceManager>();
    std::shared_ptr<ActivityCounts> activities = std::make_shared<ActivityCounts>();
    bool fdaProbe = true;
    int fdaProbeCalls = 0;
    std::optional<DiskSpace::Snapshot> disk = DiskSpace::Snapshot{5000, 6000, 100000};
    CleanupStore::Detector detector;

    void SetUp() override
    {
        platform.os = QStringLiteral("12");
        platform.languages = {QStringLiteral("en-US")};
        QDir().mkpath(scratch.filePath(QStringLiteral("i18n")));
        languages = std::make_unique<LanguageStore>(
            LanguageStore::Configuration{scratch.filePath(QStringLiteral("i18n")), standard.get(), &platform});
        QDir().mkpath(scratch.filePath(QStringLiteral("log")));
        log = std::make_unique<OperationLog>(scratch.filePath(QStringLiteral("log")),
                                             [] { return QDateTime::currentDateTime(); });
    }

    CleanupStore::Services services()
    {
        CleanupStore::Services s;
        s.fullDiskAccessProbe = [this] {
            ++fdaProbeCalls;
            return fdaProbe;
        };
        s.helperService = helper;
        s.languages = languages.get();
        s.log = log.get();
        s.installedApps = &installed;
        s.platform = &platform;
        s.standardDefaults = standard.get();
        s.detector = detector;
        s.homeFolder = [this] { return home.home(); };
        s.diskSnapshot = [this](const QString&) { return disk; };
        s.activities = activities;
        s.telemetry.defaults = standard;
        // Emptying the Trash looks at the Trashes of this test's own mounts only.
        s.mounts = mountsBelow({home.root()});
        return s;
    }

    // What the queries ask of this fixture's system.
    CleanupFacts facts() const { return CleanupFacts{&platform, &installed, &RunningApps::system(), languages.get()}; }

    // What a store over `rules` is built from here: the fixture's defaults and services.
    CleanupStore::Dependencies dependencies(CleanupRuleSet rules)
    {
        CleanupStore::Dependencies d;
        d.rulesLoader = [rules] { return rules; };
        d.defaults = &defaults;
        d.services = services();
        return d;
    }

    // A store whose state this fixture keeps for the test's life, so that `edit` can change it. The store's first
    // read of the installed apps has arrived: a test may change the fixture's apps afterwards without racing it.
    std::unique_ptr<CleanupStore> build(CleanupStore::Dependencies deps)
    {
        auto state = std::make_unique<CleanupStateHolder>();
        deps.state = state.get();
        auto store = std::make_unique<CleanupStore>(std::move(deps));
        EXPECT_TRUE(waitFor([&] { return store->state().installedApps != nullptr; }));
        states[store.get()] = std::move(state);
        return store;
    }

    std::unique_ptr<CleanupStore> makeStore(CleanupRuleSet rules, CleanupStore::ScanHandler handler = {},
                                            DistributionChannel channel = DistributionChannel::direct,
                                            std::optional<bool> fda = std::nullopt,
                                            std::optional<bool> helperReady = std::nullopt,
                                            HistoryStore* history = nullptr,
                                            CleanupStore::HomeAuthorizer authorizer = {})
    {
        CleanupStore::Dependencies d = dependencies(std::move(rules));
        d.scanHandler = std::move(handler);
        d.channel = channel;
        d.fdaGranted = fda;
        d.helperReady = helperReady;
        d.history = history;
        d.homeAuthorizer = std::move(authorizer);
        return build(std::move(d));
    }

    // Changes the state of a store built here as its flows do: one change, announced once.
    void edit(const CleanupStore& store, const std::function<void(CleanupState&)>& change)
    {
        states.at(&store)->update(change);
    }

    std::map<const CleanupStore*, std::unique_ptr<CleanupStateHolder>> states;

    QStringList logLines(const QString& category = QStringLiteral("scan")) const
    {
        QStringList lines;
        for (const auto& entry : log->entries()) {
            if (entry.category == category)
                lines.prepend(entry.message);
        }
        return lines;
    }
};

}  // namespace tarnwick::test

#pragma once
#include "cleanup/executor/HelperClient.h"
#include "platform/home/Defaults.h"
#include "apps/FlatpakInstallations.h"
#include "uninstaller/SystemPackages.h"
#include "platform/system/HelperServiceManager.h"
#include "core/LanguageStore.h"
#include "uninstaller/UninstallStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace tarnwick::test {

// Runs the event loop until `done` holds; false after `limit`.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15))
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A helper client of the home whose service is a fake that is not enabled, logging nowhere.
struct OfflineHelper {
    std::shared_ptr<FakeHelperServiceManager> services = std::make_shared<FakeHelperServiceManager>();
    MemoryDefaults defaults;
    std::unique_ptr<HelperClient> client;

    explicit OfflineHelper(const QString& home)
    {
        HelperClient::Configuration c;
        c.services = services;
        c.defaults = &defaults;
        c.home = home;
        c.log = [](const QString&, const QString&) {};
        client = std::make_unique<HelperClient>(c);
    }
};

// The inventory of what the home holds alone: no Flatpak installation, package manager or system folder.
inline std::function<QList<AppInventory::AppRecord>(const QString&)> homeInventory(const QString& home)
{
    return [home](const QString& language) {
        static const FakeFlatpakInstallations noFlatpaks;
        static const FakeSystemPackages noPackages = [] {
            FakeSystemPackages fake;
            fake.available = false;
            return fake;
        }();
        AppInventory::Options options;
        options.roots = {home + QStringLiteral("/Applications")};
        options.home = home;
        options.language = language;
        options.registryTool = QStringLiteral("/nonexistent/lsregister");
        options.linuxSources.flatpaks = &noFlatpaks;
        options.linuxSources.packages = &noPackages;
        options.linuxSources.systemApplicationFolders = {home + QStringLiteral("/no-system-folder")};
        options.linuxSources.searchPath = {QStringLiteral("/usr/bin"), QStringLiteral("/bin")};
        return AppInventory::installedApps(options);
    };
}

// The current language's text without fallback, as the uninstaller looks it up.
inline QString bundleText(const char* key)
{
    return LanguageStore::shared().bundle().text(QString::fromLatin1(key));
}

// Records each call; a path in `failing` fails with its text, every other file counts as moved.
struct FakeCleaner final : UninstallCleaner {
    std::atomic<int> cleanCalls{0}, helperCalls{0};
    QList<ScanEngine::MatchedFile> sent;
    QString trashDirectory;
    QMap<QString, QString> failing;

    CleanResult answer(const QList<ScanEngine::MatchedFile>& files)
    {
        sent.append(files);
        CleanResult out;
        for (const auto& f : files) {
            if (failing.contains(f.path)) {
                out.failures.insert(f.path, failing.value(f.path));
                continue;
            }
            ++out.cleanedCount;
            out.freedBytes += f.reclaimableBytes;
        }
        return out;
    }
    CleanResult clean(const QList<ScanEngine::MatchedFile>& files, const QString& trash) override
    {
        ++cleanCalls;
        trashDirectory = trash;
        return answer(files);
    }
    CleanResult trashViaHelper(const QList<ScanEngine::MatchedFile>& files, HelperClient&) override
    {
        ++helperCalls;
        return answer(files);
    }
};

}  // namespace tarnwick::test

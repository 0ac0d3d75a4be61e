#pragma once
#include "core/LanguageStore.h"
#include "platform/home/Defaults.h"
#include "platform/system/HelperServiceManager.h"
#include "platform/gui/Launcher.h"
#include "platform/system/PlatformInfo.h"

#include <QTemporaryDir>

#include <memory>

namespace tarnwick::test {

// A language store on the shipped tables (or on tables of the test's own), a fake service manager and a
// launcher that records what it was asked to open.
class GuideUiFixture {
public:
    explicit GuideUiFixture(const QString& language, const QString& tablesFolder = QStringLiteral(":/i18n"))
    {
        defaults.set(LanguageStore::appLanguageKey, language);
        platform.languages = {QStringLiteral("en-US")};
        LanguageStore::Configuration config;
        config.tablesFolder = tablesFolder;
        config.defaults = &defaults;
        config.platform = &platform;
        languages = std::make_unique<LanguageStore>(config);
    }

    MemoryDefaults defaults;
    FakePlatformInfo platform;
    FakeLauncher launcher;
    std::shared_ptr<FakeHelperServiceManager> services = std::make_shared<FakeHelperServiceManager>();
    std::unique_ptr<LanguageStore> languages;
};

}  // namespace tarnwick::test

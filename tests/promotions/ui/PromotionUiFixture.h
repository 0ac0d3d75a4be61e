#pragma once
#include "core/LanguageStore.h"
#include "platform/home/Defaults.h"
#include "platform/gui/Launcher.h"
#include "platform/system/PlatformInfo.h"
#include "platform/system/SecretStore.h"
#include "promotions/PromotionStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

namespace tarnwick::test {

// A promotion store on a given baseline and a language store on the shipped tables; events are recorded.
class PromotionUiFixture {
public:
    explicit PromotionUiFixture(const QString& language, const QJsonArray& items)
    {
        defaults.set(LanguageStore::appLanguageKey, language);
        platform.languages = {QStringLiteral("en-US")};
        LanguageStore::Configuration languageConfig;
        languageConfig.defaults = &defaults;
        languageConfig.platform = &platform;
        languages = std::make_unique<LanguageStore>(languageConfig);

        telemetryDefaults->set(QStringLiteral("telemetry.hasChosen"), true);
        telemetryDefaults->set(QStringLiteral("telemetry.optIn"), true);
        PromotionStore::Configuration c;
        c.baseline = PromotionConfig::decode(QJsonDocument(QJsonObject{{"version", "1"}, {"items", items}}).toJson());
        c.cachePath = dir.path() + QStringLiteral("/promotions.json");
        c.defaults = &defaults;
        c.platform = &platform;
        c.launcher = &launcher;
        c.telemetry.defaults = telemetryDefaults;
        c.telemetry.secrets = std::make_shared<MemorySecretStore>();
        c.sendEvent = [this](const QString& event, const QHash<QString, QString>& properties) {
            events.append({event, properties});
        };
        c.log = [](const QString&, const QString&) {};
        store = std::make_unique<PromotionStore>(c);
    }

    static QJsonObject item(const QString& id, const QString& en, const QString& zh, const QString& descEn = {},
                            const QString& descZh = {})
    {
        QJsonObject object{{"id", id},
                           {"title", QJsonObject{{"en", en}, {"zh-Hans", zh}}},
                           {"url", "https://updates.example.com/cleanup/" + id}};
        if (!descEn.isEmpty())
            object["desc"] = QJsonObject{{"en", descEn}, {"zh-Hans", descZh}};
        return object;
    }

    int impressions(const QString& id) const
    {
        int count = 0;
        for (const auto& [event, properties] : events)
            count += event == u"promo.impression" && properties.value(QStringLiteral("id")) == id;
        return count;
    }

    QTemporaryDir dir;
    MemoryDefaults defaults;
    std::shared_ptr<MemoryDefaults> telemetryDefaults = std::make_shared<MemoryDefaults>();
    FakePlatformInfo platform;
    FakeLauncher launcher;
    std::unique_ptr<LanguageStore> languages;
    std::unique_ptr<PromotionStore> store;
    QList<std::pair<QString, QHash<QString, QString>>> events;
};

}  // namespace tarnwick::test

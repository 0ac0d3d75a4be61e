#pragma once
#include "app/AppAppearance.h"
#include "app/AppContext.h"
#include "app/LaunchAtLogin.h"
#include "app/SettingsView.h"
#include "app/UpdateController.h"
#include "platform/system/SecretStore.h"
#include "core/Integrity.h"
#include "platform/data/Crypto.h"
#include "rules/RuleSetJson.h"
#include "support/GuiFixture.h"
#include "support/LoopbackHttpsServer.h"
#include "support/TestKeys.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <QTest>

#include <functional>
#include <memory>

namespace tarnwick::test {

// A widget below `root` by its object name.
template <typename T>
T* child(QWidget& root, const char* name)
{
    return root.findChild<T*>(QString::fromLatin1(name));
}

inline bool waitUntil(const std::function<bool()>& done, int ms = 20000)
{
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QTest::qWait(10);
    return done();
}

// Offers a signed rule set of `version` as "r.json" through the server's manifest.
inline void publishRules(LoopbackHttpsServer& server, const TestKeys& keys, const QString& version)
{
    const QByteArray rules = validRuleSet(version);
    const QJsonObject manifest{
        {"version", version},
        {"rollout", 100},
        {"files", QJsonObject{{"rules", QJsonObject{{"name", "r.json"},
                                                    {"sha256", SHA256Digest{sha256(rules)}.hexString()},
                                                    {"size", rules.size()}}}}},
        {"sig", keys.signBase64(rules)}};
    server.serve("/cleanup/rules/manifest.json", bytesOf(manifest));
    server.serve("/cleanup/rules/r.json", rules);
}

// A save chooser that answers as told and remembers what it was asked.
struct FakeChooser : SaveChooser {
    QString answer;
    QStringList asked;
    QString chooseSaveFile(const QString& proposedName, const QString& filter) override
    {
        asked << proposedName + u'|' + filter;
        return answer;
    }
};

// The stores over a temporary home, plus the pieces the settings reach beyond them.
struct SettingsWorld : test::GuiFixture {
    explicit SettingsWorld(const QString& language = QStringLiteral("en"),
                           const std::function<void(AppContext::Configuration&)>& edit = {},
                           const QString& tables = QStringLiteral(":/i18n"))
        : GuiFixture(language, tables)
    {
        AppContext::Configuration c = contextConfiguration();
        if (edit)
            edit(c);
        context = std::make_unique<AppContext>(std::move(c));
        UpdateController::Configuration u;
        u.defaults = &defaults;
        u.language = languages.get();
        u.webHost = QUrl(QStringLiteral("https://127.0.0.1:9"));
        u.defaultFeed = QUrl(QStringLiteral("https://127.0.0.1:9/feed.xml"));
        updates = std::make_unique<UpdateController>(u);
        // A program that exists: the entry's TryExec names it, and a session skips it when it is gone.
        login = std::make_unique<LaunchAtLogin>(home.root() + QStringLiteral("/autostart"),
                                                QCoreApplication::applicationFilePath());
    }

    SettingsServices services()
    {
        SettingsServices s;
        s.languages = languages.get();
        s.cleanup = &context->cleanup();
        s.history = &context->history();
        s.rules = &context->ruleUpdater();
        s.updates = updates.get();
        s.log = log.get();
        s.appearance = appearance.get();
        s.launchAtLogin = login.get();
        s.defaults = &defaults;
        s.secrets = &secrets;
        s.saveChooser = &chooser;
        s.homeFolder = home.home();
        s.version = QStringLiteral("2.1.0");
        s.build = QStringLiteral("143");
        return s;
    }

    // A fresh language store over what is stored now, as a restart would make it.
    void reopenLanguages()
    {
        languages = std::make_unique<LanguageStore>(LanguageStore::Configuration{tablesFolder, &defaults, &platform});
    }

    std::unique_ptr<AppContext> context;
    std::unique_ptr<UpdateController> updates;
    std::unique_ptr<LaunchAtLogin> login;
    MemorySecretStore secrets;
    FakeChooser chooser;
};

}  // namespace tarnwick::test

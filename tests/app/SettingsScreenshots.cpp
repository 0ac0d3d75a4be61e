// Saves pictures of every settings tab and its alerts, in English and Chinese, light and dark (and the General
// tab in Arabic), into the folder given as its argument, to be looked at.
#include "SettingsFixture.h"
#include "app/LogsTab.h"
#include "app/PrivacyTab.h"
#include "core/Integrity.h"
#include "core/ui/Theme.h"
#include "platform/data/Crypto.h"
#include "rules/RuleSetJson.h"
#include "support/CheckIndicator.h"
#include "support/LoopbackHttpsServer.h"
#include "support/Screenshots.h"
#include "support/TestKeys.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <cstdio>

using namespace tarnwick;
using test::waitUntil;

namespace {

// Set once by main from its argument, before the first call of save.
QString outputFolder;
// Counts pictures that could not be written, controls below contrast and alerts that did not open.
// The run goes on after each of them, and main turns a count above zero into exit status 1.
int failures = 0;

void save(QWidget& widget, const QString& name)
{
    widget.show();
    widget.raise();
    // Gives the event loop time to lay out and polish the widget after show, so the picture and
    // the contrast check see its settled state.
    QTest::qWait(80);
    if (!test::writeScreenshot(test::renderedWidget(widget), outputFolder, name))
        ++failures;
    // Every control reads against what it is drawn on.
    failures += test::reportControlsBelowContrast(widget, name);
}

// Polls for a message box below `root` for up to two seconds and returns null when none came,
// which the callers count as a failure.
QMessageBox* openAlert(QWidget& root)
{
    QMessageBox* alert = nullptr;
    waitUntil([&] { return (alert = root.findChild<QMessageBox*>()) != nullptr; }, 2000);
    return alert;
}

// The worlds made with it take its address, its certificate settings and its key, so it has to
// outlive them; main keeps one for the whole run.
struct RulesServer {
    test::LoopbackHttpsServer server;
    test::TestKeys keys;

    void publish(const QString& version) { test::publishRules(server, keys, version); }
};

std::unique_ptr<test::SettingsWorld> world(const QString& language, RulesServer* rules = nullptr)
{
    // The edit runs inside SettingsWorld's constructor, before the context is made from the
    // configuration. Without a server the fixture's own configuration stays as it is.
    return std::make_unique<test::SettingsWorld>(language, [rules](AppContext::Configuration& c) {
        if (!rules)
            return;
        c.rules.webHost = rules->server.baseURL();
        c.rules.sslConfiguration = rules->server.clientConfiguration();
        c.rules.store.publicKeyBase64 = rules->keys.publicKeyBase64();
        c.rules.appVersion = "1.0.0";
        // Older than the 2026.03.2 published later, so that check has something to offer and ends
        // in the updated state.
        c.rules.activeVersion = "2026.03.1";
    });
}

void fillLog(OperationLog& log)
{
    const char* lines[] = {"scan.finished 42 items, 3.2 GB", "clean.moved 18 files to the Trash",
                           "rules.updated 2026.03.2",        "update: check failed (network)",
                           "history.snapshot taken",         "helper.ready"};
    for (int i = 0; i < 40; ++i)
        log.append("scan", QString::fromLatin1(lines[i % 6]) + QStringLiteral(" #%1").arg(i));
}

// Each block makes a world of its own, so a cleared history or a filled log does not show in the
// next block's pictures. The rules server is the exception, shared by all calls.
void shootLanguage(const QString& language, bool dark, RulesServer& rules)
{
    const auto name = [&](const char* state) {
        return test::screenshotName(QString::fromLatin1(state), language, dark);
    };
    {
        auto w = world(language);
        SettingsView view(w->services());
        save(view, name("general"));
        view.tabs()->setCurrentIndex(4);
        save(view, name("about"));
    }
    {
        // The call before this one left a published manifest on the shared server, so the answer
        // is put back to 404 before the first check.
        rules.server.delay("/cleanup/rules/manifest.json", 0);
        rules.server.serveStatus("/cleanup/rules/manifest.json", 404);
        auto w = world(language, &rules);
        SettingsView view(w->services());
        view.tabs()->setCurrentIndex(1);
        save(view, name("updates-idle"));
        // Holds the manifest back so that the check is still running while save waits and draws
        // the checking state.
        rules.server.delay("/cleanup/rules/manifest.json", 3);
        view.findChild<QPushButton*>("settings.checkRules")->click();
        save(view, name("updates-checking"));
        waitUntil([&] { return w->context->ruleUpdater().state().kind != RuleUpdater::State::Kind::checking; });
        save(view, name("updates-failed"));
        rules.server.delay("/cleanup/rules/manifest.json", 0);
        rules.publish("2026.03.2");
        view.findChild<QPushButton*>("settings.checkRules")->click();
        waitUntil([&] { return w->context->ruleUpdater().state().kind == RuleUpdater::State::Kind::updated; });
        save(view, name("updates-updated"));
    }
    {
        auto w = world(language);
        const QString history = w->home.root() + "/history.json";
        QDir().mkpath(history + "/inside");  // a folder where the file should be: clearing fails
        SettingsView view(w->services());
        view.tabs()->setCurrentIndex(2);
        save(view, name("privacy"));
        view.findChild<QPushButton*>("history.clear")->click();
        if (QMessageBox* alert = openAlert(view)) {
            save(*alert, name("privacy-alert"));
            alert->findChild<QPushButton*>("history.clear.confirm")->click();
        } else {
            ++failures;
        }
        save(view, name("privacy-clearFailed"));
    }
    {
        auto w = world(language);
        SettingsView view(w->services());
        view.tabs()->setCurrentIndex(3);
        save(view, name("logs-empty"));
        fillLog(*w->log);
        save(view, name("logs-full"));
        view.findChild<QPushButton*>("settings.logs.copy")->click();
        save(view, name("logs-copied"));
        // The chooser answers with a path in a folder that does not exist, so the export cannot
        // write its file and the error alert opens.
        w->chooser.answer = w->home.root() + "/no-such-folder/Tarnwick-operation-log.txt";
        view.findChild<QPushButton*>("settings.logs.exportFile")->click();
        if (QMessageBox* alert = openAlert(view)) {
            save(*alert, name("logs-exportError"));
            alert->close();
            // Lets the event loop finish with the closed box. openAlert takes the first message
            // box it finds, which could otherwise be this one instead of the clear alert.
            QTest::qWait(20);
        } else {
            ++failures;
        }
        view.findChild<QPushButton*>("settings.logs.clear")->click();
        if (QMessageBox* alert = openAlert(view)) {
            save(*alert, name("logs-clearAlert"));
            alert->close();
        } else {
            ++failures;
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: settings_screenshots <folder>\n");
        return 2;
    }
    outputFolder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(outputFolder);
    RulesServer rules;
    if (!rules.server.isRunning()) {
        std::fprintf(stderr, "no loopback server: %s\n", qPrintable(rules.server.startError()));
        return 1;
    }
    for (const bool dark : {false, true}) {
        // Applied before the worlds and views of this round are made, so they start in the
        // appearance being pictured.
        Theme::apply(dark ? ColorScheme::dark : ColorScheme::light);
        for (const QString& language : {QStringLiteral("en"), QStringLiteral("zh-Hans")})
            shootLanguage(language, dark, rules);
        auto w = world(QStringLiteral("en"));
        // Arabic chosen without an Arabic table: the English texts, laid out as English.
        w->languages->setSelectedLanguage(QStringLiteral("ar"));
        {
            SettingsView view(w->services());
            save(view, test::screenshotName(QStringLiteral("general"), QStringLiteral("ar"), dark));
        }
    }
    return failures == 0 ? 0 : 1;
}

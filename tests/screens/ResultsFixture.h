/*
 * Sets up a results screen without running a scan. A test first calls storeOver(), which builds a
 * store and puts results, ticks and the results phase straight into its state, and then
 * makeView(), which needs that store. Clicks go through helpers that let queued work finish before
 * the test looks again.
 */
#pragma once
#include <QAbstractButton>
#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QTest>

#include <memory>

#include "cleanup/CleanupFixture.h"
#include "platform/gui/Launcher.h"
#include "screens/ResultsView.h"

namespace tarnwick::test {

// A store over hand-made rules and results, and a results screen over it with the shipped interface texts
// and a launcher that records what it was asked to open.
class ResultsFixture : public CleanupFixture {
public:
    // The order of these members matters: the stores below are given pointers to the fakes, and
    // members are destroyed in reverse, so the fakes must stay declared first.
    FakeRunningApps running;
    FakeLauncher launcher;
    MemoryDefaults uiDefaults;
    FakePlatformInfo uiPlatform;
    std::unique_ptr<LanguageStore> ui;
    std::unique_ptr<CleanupStore> store;
    int guidesOpened = 0;

    void SetUp() override
    {
        CleanupFixture::SetUp();
        uiPlatform.languages = {QStringLiteral("en-US")};
        ui = std::make_unique<LanguageStore>(
            LanguageStore::Configuration{QStringLiteral(":/i18n"), &uiDefaults, &uiPlatform});
        ui->setSelectedLanguage(QStringLiteral("en"));
    }

    // A second call replaces the store, so a view made over the earlier one must be gone by then.
    CleanupStore& storeOver(QList<RuleCategory> categories, QMap<QString, QString> texts,
                            QList<ScanEngine::ActionResult> results, QSet<QString> checked = {}, bool fda = true,
                            bool helperReady = true)
    {
        CleanupRuleSet rules = CleanupRuleSet::empty();
        rules.categories = std::move(categories);
        rules.i18n.insert(QStringLiteral("en"), texts);
        CleanupStore::Dependencies d = dependencies(rules);
        d.services.runningApps = &running;
        d.fdaGranted = fda;
        d.helperReady = helperReady;
        store = build(std::move(d));
        edit(*store, [&](CleanupState& s) {
            s.results = std::move(results);
            s.checked = std::move(checked);
            s.phase = CleanupStore::Phase::results;
        });
        return *store;
    }

    std::unique_ptr<ResultsView> makeView()
    {
        ResultsView::Options options;
        options.launcher = &launcher;
        options.languages = ui.get();
        options.fdaGuide = [this](std::function<void()>, QWidget* parent) {
            // Counts the request and hands back an empty dialog, so a test can tell that the guide
            // was asked for.
            ++guidesOpened;
            return new QDialog(parent);
        };
        auto view = std::make_unique<ResultsView>(*store, options);
        view->resize(900, 700);
        view->show();
        settle();
        return view;
    }

    void runningApp(const QString& bundleID)
    {
        RunningApp app;
        // The same for each app added; entries differ only in their bundle identifier.
        app.pid = 4242;
        app.bundleIdentifier = bundleID;
        running.apps.append(app);
    }

    // Runs the queued renders and deletions.
    static void settle()
    {
        // Handling one event can queue another render or deletion, hence several rounds. Deferred
        // deletions are sent by name because processEvents() alone does not run them outside an
        // event loop.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    template <class T = QWidget>
    static T* find(const QObject& root, const QString& name)
    {
        return root.findChild<T*>(name);
    }
    static QString textOf(const QObject& root, const QString& name)
    {
        auto* label = root.findChild<QLabel*>(name);
        // A missing label yields a text that names it, so a comparison fails readably instead of
        // crashing on null.
        return label ? label->text() : QStringLiteral("<missing %1>").arg(name);
    }
    static void click(QWidget* widget)
    {
        ASSERT_NE(widget, nullptr);
        // Near the left edge, since a wide checkbox reacts only over its box and label and its
        // centre may be empty.
        QTest::mouseClick(widget, Qt::LeftButton, {}, QPoint(2, widget->height() / 2));
        settle();
    }
};

// An item that applies everywhere without looking at the disk.
inline RuleItem applicable(RuleItem made, std::optional<QString> bundleID = {}, std::optional<QString> appPath = {})
{
    made.detect = DetectRule{bundleID, std::nullopt, appPath, 0};
    return made;
}

}  // namespace tarnwick::test

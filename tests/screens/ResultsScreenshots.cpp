// Shows the results screen in each of its states and the review sheet, in English and Chinese, light and
// dark, and saves a picture of each, to be looked at.
#include "support/CheckIndicator.h"
#include "support/Screenshots.h"
#include "ResultsFixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QTest>

#include <cstdio>

#include "core/ui/Theme.h"
#include "screens/CleanupReviewSheet.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Set once by main before the first picture; save reads it for each one.
QString outputFolder;
// Counts windows never shown, pictures not written and what the contrast check returns; above
// zero, main exits with 1.
int failures = 0;

// The fixture outside a test run.
struct Scene : ResultsFixture {
    // Google Test leaves TestBody pure virtual, so an empty body is what lets a Scene be created
    // directly. No test runner is involved, so shoot calls SetUp itself.
    void TestBody() override {}
};

using Texts = QMap<QString, QString>;

// A category's text is keyed by its bare id, an item's by id plus ".title" or ".tips". Of the
// actions, only the editor's two have titles here, as that is the one item built to show its
// actions.
const Texts english = {
    {"system", "System"},
    {"app", "Applications"},
    {"browser", "Browsers"},
    {"dev", "Developer Tools"},
    {"system.trash.title", "Trash"},
    {"system.trash.tips", "Files you already moved to the Trash."},
    {"system.logs.title", "System Logs"},
    {"system.logs.tips", "Old logs written by system services."},
    {"app.editor.title", "Editor Caches"},
    {"app.editor.tips", "Caches the editor rebuilds on its next start."},
    {"editor.cache.title", "Code caches"},
    {"editor.logs.title", "Crash reports"},
    {"app.chat.title", "Chat Attachments"},
    {"app.chat.tips", "Pictures and files received in chats."},
    {"browser.firefox.title", "Firefox Cache"},
    {"browser.chromium.title", "Chromium Cache"},
    {"dev.xcode.title", "Build Products"},
};
const Texts chinese = {
    {"system", "系统"},
    {"app", "应用程序"},
    {"browser", "浏览器"},
    {"dev", "开发工具"},
    {"system.trash.title", "回收站"},
    {"system.trash.tips", "已经移到回收站的文件。"},
    {"system.logs.title", "系统日志"},
    {"system.logs.tips", "系统服务写下的旧日志。"},
    {"app.editor.title", "编辑器缓存"},
    {"app.editor.tips", "编辑器下次启动时会重建这些缓存。"},
    {"editor.cache.title", "代码缓存"},
    {"editor.logs.title", "崩溃报告"},
    {"app.chat.title", "聊天附件"},
    {"app.chat.tips", "聊天中收到的图片和文件。"},
    {"browser.firefox.title", "Firefox 缓存"},
    {"browser.chromium.title", "Chromium 缓存"},
    {"dev.xcode.title", "构建产物"},
};

// Makes count matches of equal size, then gives each its own path under the fixture's home. The
// content size is 100 bytes below the size on disk, so 2500000 goes with 2499900; each must
// therefore stay above 100.
ScanEngine::ActionResult found(Scene& s, const QString& actionID, const QString& itemID, int count, qint64 each)
{
    ScanEngine::ActionResult r = resultOf(actionID, itemID, QList<qint64>(count, each));
    for (int i = 0; i < count; ++i) {
        auto& file = r.matches[i];
        file.path = s.home.path(QStringLiteral(".cache/%1/entry-%2.bin").arg(actionID).arg(i));
        file.logicalBytes = each - 100;
    }
    return r;
}

// Filled by position in shoot, so the order of the fields matters. The checked set holds action
// ids, not item ids.
struct Setup {
    bool empty = false;
    QStringList skipped;
    QSet<QString> checked;
};

// Puts a store into the scene that already stands at the results phase; no scan is run here. The
// view must be made afterwards, since it shows this store.
void build(Scene& s, const QString& language, const Setup& setup)
{
    RuleItem trash = applicable(item("system.trash", {action("trash.files")}));
    // With helperReady false below, this tier brings up the item's note about the helper; the chat
    // item's tier does the same for Full Disk Access.
    RuleItem logs = applicable(item("system.logs", {action("logs.old")}, true, PermissionTier::system));
    RuleItem editor = applicable(item("app.editor", {action("editor.cache"), action("editor.logs")}),
                                 QStringLiteral("com.example.editor"));
    // The editor item has two actions with results, so this flag gives it the multi form. Without
    // it there would be no action rows for shoot to open.
    editor.showActions = true;
    RuleItem chat = applicable(item("app.chat", {action("chat.files")}, true, PermissionTier::fda));
    RuleItem firefox = applicable(item("browser.firefox", {action("firefox.cache")}));
    RuleItem chromium = applicable(item("browser.chromium", {action("chromium.cache")}));
    RuleItem xcode = applicable(item("dev.xcode", {action("xcode.derived")}));

    CleanupRuleSet rules = CleanupRuleSet::empty();
    rules.categories = {category("system", 0, {trash, logs}), category("app", 1, {editor, chat}),
                        category("browser", 2, {firefox, chromium}), category("dev", 3, {xcode})};
    rules.i18n.insert("en", english);
    rules.i18n.insert("zh-Hans", chinese);
    CleanupStore::Dependencies deps = s.dependencies(rules);
    // A pointer into the scene, so the scene has to outlive the store's use of it.
    deps.services.runningApps = &s.running;
    deps.fdaGranted = false;
    deps.helperReady = false;
    s.languages->setSelectedLanguage(language);
    s.ui->setSelectedLanguage(language);
    s.store = s.build(std::move(deps));
    QList<ScanEngine::ActionResult> results;
    // An empty setup keeps the list empty but still reaches the results phase, which is how the
    // "empty" and "skipped" pictures come about.
    if (!setup.empty) {
        results = {found(s, "trash.files", "system.trash", 3, 120000000),
                   found(s, "logs.old", "system.logs", 4, 2500000),
                   found(s, "editor.cache", "app.editor", 12, 45000000),
                   found(s, "editor.logs", "app.editor", 2, 800000),
                   found(s, "chat.files", "app.chat", 5, 9000000),
                   found(s, "firefox.cache", "browser.firefox", 6, 52000000),
                   found(s, "chromium.cache", "browser.chromium", 3, 31000000),
                   found(s, "xcode.derived", "dev.xcode", 7, 180000000)};
        // Index 2 is the editor.cache entry above and must follow any reordering of that list. All
        // its matches have the same size and ties keep their order, so match 0 is the first row
        // drawn and the note is visible.
        results[2].matches[0].note =
            language == "en" ? QStringLiteral("Rebuilt on next launch") : QStringLiteral("下次启动时重建");
    }
    s.edit(*s.store, [&](CleanupState& next) {
        next.results = results;
        next.scanSkippedTitles = setup.skipped;
        next.checked = setup.checked;
        next.phase = CleanupStore::Phase::results;
    });
}

// Shows the window, lets it settle and writes its picture. One call can add several failures, as
// the contrast check runs even when writing failed.
void save(QWidget& window, const QString& name)
{
    window.show();
    window.raise();
    window.activateWindow();
    // Without an exposed window there is nothing to grab, so this counts one failure and skips
    // both the picture and the contrast check.
    if (!QTest::qWaitForWindowExposed(&window)) {
        std::fprintf(stderr, "%s: the window was never shown\n", qPrintable(name));
        ++failures;
        return;
    }
    QTest::qWait(120);
    Scene::settle();
    QTest::qWait(60);
    if (!writeScreenshot(grabbedWindow(window), outputFolder, name))
        ++failures;
    failures += reportControlsBelowContrast(window, name);
}

// Saves eight pictures for one language and appearance: six states of the results screen and two
// of the review sheet.
void shoot(const QString& language, bool dark)
{
    Theme::apply(dark ? ColorScheme::dark : ColorScheme::light);
    const QString lang = language == "en" ? "en" : "zh-Hans";
    // Leaves some categories partly selected: in browsers, Firefox's 6 × 52000000 = 312000000
    // bytes are ticked out of 405000000, Chromium's 93000000 being left out.
    const QSet<QString> partly = {"logs.old", "editor.cache", "editor.logs", "firefox.cache", "xcode.derived"};
    const struct {
        QString state;
        Setup setup;
    } states[] = {
        {"results", {false, {}, partly}},
        {"search-nomatch", {false, {}, partly}},
        {"only-selected", {false, {}, {"editor.cache", "firefox.cache"}}},
        {"empty", {true, {}, {}}},
        {"skipped", {true, {"System Logs", "Editor Caches"}, {}}},
        {"results-skipped", {false, {"Chat Attachments"}, partly}},
    };
    for (const auto& st : states) {
        // A new scene for each state keeps clicks and selections from carrying over. The view is
        // declared after it and so is destroyed first, while the store still exists.
        Scene s;
        s.SetUp();
        // The same id as the editor item's, so that item counts as running.
        s.runningApp("com.example.editor");
        build(s, lang, st.setup);
        auto view = s.makeView();
        view->resize(980, 760);
        Scene::settle();
        // Also matches "results-skipped", so both pictures get the same closed and opened rows.
        if (st.state.startsWith("results")) {
            // Categories start open, so this click closes the developer tools.
            QTest::mouseClick(s.find(*view, "results.categoryToggle.dev"), Qt::LeftButton, {}, QPoint(4, 8));
            Scene::settle();
            QTest::mouseClick(s.find(*view, "results.itemLine.app.editor"), Qt::LeftButton, {}, QPoint(300, 8));
            Scene::settle();
            // This chevron exists only once the click before has opened the item's action rows,
            // hence the settling in between.
            QTest::mouseClick(s.find(*view, "results.actionChevron.editor.cache"), Qt::LeftButton);
            Scene::settle();
        } else if (st.state == "search-nomatch") {
            // No title in either language contains this text, so the search finds nothing.
            s.find<QLineEdit>(*view, "results.search")->setText("zzz");
        } else if (st.state == "only-selected") {
            s.find<QCheckBox>(*view, "results.onlySelected")->setChecked(true);
        }
        save(*view, screenshotName(st.state, lang, dark));
    }
    for (const bool withTrash : {false, true}) {
        Scene s;
        s.SetUp();
        s.runningApp("com.example.editor");
        QSet<QString> checked = {"logs.old", "editor.cache", "editor.logs", "chat.files", "firefox.cache"};
        if (withTrash)
            checked.insert("trash.files");
        build(s, lang, {false, {}, checked});
        auto view = s.makeView();
        view->resize(980, 760);
        // Has to come before reviewSheet() is dereferenced below; only the sheet is saved, not the
        // view behind it.
        view->setShowConfirm(true);
        Scene::settle();
        save(*view->reviewSheet(), screenshotName(withTrash ? "review-trash" : "review", lang, dark));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Qt reads this variable when the application object is constructed, so it must be set
    // earlier. A value already present is kept, which allows a run on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: results_screenshots <output folder>\n");
        return 2;
    }
    outputFolder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(outputFolder);
    // Four rounds of eight make 32 pictures.
    for (const char* language : {"en", "zh-Hans"})
        for (const bool dark : {false, true})
            shoot(QString::fromLatin1(language), dark);
    // The count itself is not returned: POSIX keeps only the low eight bits of an exit status, so
    // 256 failures would read as success.
    return failures ? 1 : 0;
}

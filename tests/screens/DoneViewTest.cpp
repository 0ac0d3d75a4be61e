#include "ScreensFixture.h"
#include "core/ui/ButtonStyles.h"
#include "platform/Trash.h"
#include "screens/CycleLabels.h"
#include "screens/DoneView.h"
#include "support/TrashCli.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QListView>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QTextDocument>

#include <sys/stat.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

class DoneViewTest : public ScreensFixture {
public:
    DoneDependencies deps(bool withPromotions = false)
    {
        DoneDependencies d;
        d.languages = languages.get();
        d.promotions = withPromotions ? promotions.get() : nullptr;
        d.launcher = &launcher;
        return d;
    }

    // In the done phase after a clean of one file in which another failed.
    std::unique_ptr<CleanupStore> storeDoneWithAFailure()
    {
        RuleItem a = applying(item("a", {action("a.one")}));
        auto store = makeStore(rulesOf({category("c", 0, {a})}));
        edit(*store, [&](CleanupState& next) {
            next.results = {resultOf("a.one", "a", {10, 20})};
            next.checked = {"a.one"};
            next.lastClean.cleanFailures = {{"/fixture/a.one/1", "busy"}};
            next.lastClean.cleanedCount = 1;
            next.phase = CleanupStore::Phase::done;
        });
        return store;
    }

    // The rule of the user's Trash, as the shipped rule set has it.
    static RuleItem trashItem()
    {
        RulePath path;
        path.type = PathKind::abs;
        path.value = QStringLiteral("~/.local/share/Trash/files");
        path.level = 1;
        RuleAction entries = action("system.trash.user", {path}, false, std::nullopt, ActionType::file);
        entries.cleanHiddenFile = true;
        return applying(item("system.trash", {entries}, false));
    }

    // `count` real files below the home, matched by one action.
    ScanEngine::ActionResult filesOf(const QString& actionID, const QString& itemID, int count)
    {
        ScanEngine::ActionResult made;
        made.id = actionID;
        made.itemId = itemID;
        for (int i = 0; i < count; ++i) {
            const QString path = home.writeFile(actionID + QStringLiteral("/f%1").arg(i), QByteArray(3000, 'x'));
            struct stat st {};
            ::lstat(QFile::encodeName(path).constData(), &st);
            ScanEngine::MatchedFile file;
            file.path = path;
            file.url = QUrl::fromLocalFile(path);
            file.sizeBytes = file.reclaimableBytes = 3000;
            file.fileIdentity = ScanEngine::MatchedFile::FileIdentity{qint64(st.st_dev), quint64(st.st_ino)};
            made.matches << file;
        }
        return made;
    }

    // trash-list's view of the fixture home's Trash.
    QStringList trashList() const { return test::trashListedOriginals(home.home()); }
};

StyledButton::Kind kindOf(const QWidget& view, const QString& name)
{
    return child<StyledButton>(view, name)->kind();
}

QString symbolOf(const QWidget& view)
{
    return child(view, "done.symbol")->property("symbol").toString();
}

}  // namespace

// What the screen shows for each kind of ending.
TEST_F(DoneViewTest, elementsForEachEnding)
{
    using Kind = StyledButton::Kind;
    struct Case {
        const char* name;
        qint64 trashed;
        int cleaned;
        QHash<QString, QString> failures;
        std::optional<qint64> freeAfter;  // the free space before is 10000
        qint64 purgeable;
        qint64 emptied;
        qint64 lifetime;
        bool cancelled;
        QString symbol;
        QString title;
        QStringList shownNames;
        QStringList hiddenNames;
        Kind backHome;
    };
    const QStringList all = {"done.subtitle",      "done.cancelled",      "done.realReclaimed", "done.space",
                             "done.purgeableHint", "done.totalCleaned",   "done.trashArea",     "done.trashEmptied",
                             "done.failureArea",   "done.reviewFailures", "done.promotions"};
    const Case cases[] = {
        {"all in the Trash",
         3000,
         3,
         {},
         10000,
         0,
         0,
         3000,
         false,
         "checkmark.circle.fill",
         "Cleaning complete",
         {"done.space", "done.trashArea", "done.totalCleaned"},
         {},
         Kind::secondary},
        {"Trash emptied, gain covers it",
         3000,
         3,
         {},
         13000,
         0,
         3000,
         3000,
         false,
         "checkmark.circle.fill",
         "Cleaning complete",
         {"done.realReclaimed", "done.space", "done.trashEmptied", "done.totalCleaned"},
         {},
         Kind::brand},
        {"nothing counted, purgeable space",
         0,
         0,
         {{"/x", "busy"}},
         10000,
         500,
         0,
         0,
         false,
         "xmark.circle.fill",
         "Nothing could be cleaned",
         {"done.subtitle", "done.space", "done.purgeableHint", "done.failureArea", "done.reviewFailures"},
         {},
         Kind::brand},
        {"partial",
         2000,
         1,
         {{"/x", "busy"}},
         10000,
         0,
         0,
         2000,
         false,
         "exclamationmark.circle.fill",
         "Cleaning partly complete",
         {"done.subtitle", "done.space", "done.trashArea", "done.totalCleaned", "done.failureArea",
          "done.reviewFailures"},
         {},
         Kind::secondary},
        {"lifetime below this clean, space not measured",
         3000,
         3,
         {},
         std::nullopt,
         0,
         0,
         100,
         false,
         "checkmark.circle.fill",
         "Cleaning complete",
         {"done.trashArea"},
         {},
         Kind::secondary},
        {"cancelled after cleaning some",
         1000,
         1,
         {},
         10000,
         0,
         0,
         1000,
         true,
         "checkmark.circle.fill",
         "Cleaning complete",
         {"done.cancelled", "done.space", "done.trashArea", "done.totalCleaned"},
         {},
         Kind::secondary},
        {"negative gain counts as none",
         3000,
         3,
         {},
         5000,
         0,
         0,
         3000,
         false,
         "checkmark.circle.fill",
         "Cleaning complete",
         {"done.space", "done.trashArea", "done.totalCleaned"},
         {},
         Kind::secondary},
        {"Trash emptied, free space fell meanwhile",
         3000,
         3,
         {},
         9000,
         0,
         3000,
         3000,
         false,
         "checkmark.circle.fill",
         "Cleaning complete",
         {"done.space", "done.trashEmptied", "done.totalCleaned"},
         {},
         Kind::brand},
        {"full disk, nothing went to the Trash",
         0,
         0,
         {{"/x", "No space left on device"}},
         10000,
         0,
         0,
         0,
         false,
         "xmark.circle.fill",
         "Nothing could be cleaned",
         {"done.subtitle", "done.space", "done.failureArea", "done.reviewFailures"},
         {},
         Kind::brand},
    };
    auto store = makeStore(rulesOf({}));
    for (const Case& c : cases) {
        edit(*store, [&](CleanupState& next) {
            next.freeBytesBeforeScan = 10000;
            next.freeBytesAfterClean = c.freeAfter;
            next.lastClean.trashedBytes = c.trashed;
            next.lastClean.cleanedCount = c.cleaned;
            next.lastClean.cleanFailures = c.failures;
            next.purgeableAfterClean = c.purgeable;
            next.trashEmptiedBytes = c.emptied;
            next.totalCleanedBytes = c.lifetime;
            next.lastClean.cleanCancelled = c.cancelled;
        });
        DoneView view(*store, deps());
        view.resize(800, 900);
        view.show();
        EXPECT_EQ(symbolOf(view), c.symbol) << c.name;
        EXPECT_EQ(textOf(view, "done.title"), c.title) << c.name;
        for (const QString& name : all)
            EXPECT_EQ(shown(view, name), c.shownNames.contains(name)) << c.name << ": " << name.toStdString();
        EXPECT_EQ(kindOf(view, "done.backHome"), c.backHome) << c.name;
        EXPECT_EQ(kindOf(view, "done.openTrash"), Kind::secondary) << c.name;
        if (!c.failures.isEmpty()) {
            EXPECT_EQ(kindOf(view, "done.reviewFailures"), c.cleaned < 1 ? Kind::brand : Kind::secondary) << c.name;
        }
        EXPECT_EQ(textOf(view, "done.amount"), CycleLabels::sizeText(c.trashed)) << c.name;
        EXPECT_EQ(rawKeysShown(view), QStringList()) << c.name;
        EXPECT_EQ(labelsReadingMarkup(view), QStringList());
    }
    // Figures of the first two cases.
    edit(*store, [&](CleanupState& next) {
        next.lastClean.cleanFailures = {};
        next.freeBytesAfterClean = 10000;
        next.lastClean.trashedBytes = 3000;
    });
    DoneView before(*store, deps());
    EXPECT_EQ(textOf(before, "done.trashHint"), "The originals (2.9 KB) are in the Trash; empty it to free the space.");
    EXPECT_EQ(textOf(before, "done.space"), "9.8 KB free; the space returns once the Trash is emptied");
    edit(*store, [&](CleanupState& next) { next.freeBytesAfterClean = 13000; });
    EXPECT_EQ(textOf(before, "done.space"), "12.7 KB free now (2.9 KB more)");
    EXPECT_EQ(textOf(before, "done.realReclaimed"), "2.9 KB of disk space freed");
    // The texts say what was done: emptied while other writes took the space, or nothing in the Trash.
    edit(*store, [&](CleanupState& next) {
        next.freeBytesAfterClean = 9000;
        next.trashEmptiedBytes = 3000;
    });
    EXPECT_EQ(textOf(before, "done.space"), "8.8 KB free");
    EXPECT_EQ(textOf(before, "done.trashEmptied"), "Trash emptied: 2.9 KB freed");
    edit(*store, [&](CleanupState& next) {
        next.trashEmptiedBytes = 0;
        next.lastClean.trashedBytes = 0;
    });
    EXPECT_EQ(textOf(before, "done.space"), "8.8 KB free");
}

TEST_F(DoneViewTest, categoryLineNeedsTwoCategories)
{
    RuleItem a = applying(item("a", {action("a.one")}));
    RuleItem b = applying(item("b", {action("b.one")}));
    auto store = makeStore(rulesOf({category("second", 2, {b}), category("first", 1, {a})}));
    edit(*store, [&](CleanupState& next) { next.lastClean.freedBytesByCategory = {{"first", 2000}, {"second", 0}}; });
    DoneView one(*store, deps());
    one.show();
    EXPECT_FALSE(shown(one, "done.categories"));
    edit(*store, [&](CleanupState& next) { next.lastClean.freedBytesByCategory["second"] = 100005; });
    EXPECT_TRUE(shown(one, "done.categories"));
    EXPECT_EQ(textOf(one, "done.categories"), "first 2.0 KB  ·  second 0.1 MB");
    edit(*store, [&](CleanupState& next) { next.lastClean.freedBytesByCategory["second"] = 5; });
    EXPECT_EQ(textOf(one, "done.categories"), "first 2.0 KB  ·  second 5 B");
}

// Rows in plain string order of the raw paths, the home shown as "~", text from outside made harmless;
// the list folds away and back.
TEST_F(DoneViewTest, failureListOrderAndText)
{
    auto store = makeStore(rulesOf({}));
    const QString inHome = home.home() + "/Library/evil\u202Etxt.exe\nsecond line";
    edit(*store, [&](CleanupState& next) {
        next.lastClean.cleanFailures = {
            {"/b/x", "gone"}, {"/a", "busy"}, {"/b", "<b>bold</b>\nline two"}, {inHome, "r"}};
        next.lastClean.cleanedCount = 1;
    });
    DoneView view(*store, deps());
    view.show();
    const DoneFailureModel& model = view.failures();
    EXPECT_EQ(model.rawPaths(), QStringList({"/a", "/b", "/b/x", inHome}));
    const auto at = [&](int row, int role) { return model.data(model.index(row), role).toString(); };
    EXPECT_EQ(at(1, DoneFailureModel::reasonRole), "<b>bold</b>\nline two");
    EXPECT_EQ(at(3, DoneFailureModel::pathRole), QString("~/Library/evil\uFFFDtxt.exe\u240Asecond line"));
    EXPECT_EQ(at(2, DoneFailureModel::objectNameRole), "done.failure.2");
    EXPECT_EQ(textOf(view, "done.failures"), QString("Not cleaned\uFF1A4"));

    // Rows can be selected and copied as path and reason.
    auto* list = child<QListView>(view, "done.failureList");
    list->selectAll();
    list->setFocus();
    QTest::keySequence(list, QKeySequence::Copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              "/a\nbusy\n/b\n<b>bold</b>\nline two\n/b/x\ngone\n" + at(3, DoneFailureModel::pathRole) + "\nr");

    EXPECT_TRUE(view.showFailures());
    EXPECT_TRUE(shown(view, "done.failureList"));
    child<QAbstractButton>(view, "done.failures")->click();
    EXPECT_FALSE(view.showFailures());
    EXPECT_FALSE(shown(view, "done.failureList"));
    child<QAbstractButton>(view, "done.failures")->click();
    EXPECT_TRUE(shown(view, "done.failureList"));
}

// A row's tooltip shows a name or reason as written: markup in either is never rendered.
TEST_F(DoneViewTest, failureTooltipKeepsMarkupAsText)
{
    const struct {
        QString path, reason;
    } cases[] = {
        {"/x/<b>bold</b>", "busy"},
        {"/x/<img src=\"/etc/passwd\">", "<i>gone</i>"},
        {"/x/a&lt;b", "r"},
        {"/x/plain", "<b>reason</b>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        auto store = makeStore(rulesOf({}));
        edit(*store, [&](CleanupState& next) { next.lastClean.cleanFailures = {{c.path, c.reason}}; });
        DoneView view(*store, deps());
        const DoneFailureModel& model = view.failures();
        const QString tip = model.data(model.index(0), Qt::ToolTipRole).toString();
        // What a tooltip shows: rich text when it looks like markup, else the text itself.
        QTextDocument shown;
        if (Qt::mightBeRichText(tip))
            shown.setHtml(tip);
        else
            shown.setPlainText(tip);
        EXPECT_EQ(shown.toPlainText(), c.path + u'\n' + c.reason);
    }
}

// 5,000 failures with long, hostile names: all listed in order, the list's height bounded.
TEST_F(DoneViewTest, manyLongFailures)
{
    auto store = makeStore(rulesOf({}));
    QHash<QString, QString> failures;
    for (int i = 0; i < 5000; ++i) {
        const QString name = QStringLiteral("/data/%1/").arg(i, 4, 10, QChar(u'0')) + QString(4000, QChar(u'n')) +
                             QChar(u'\x07') + QChar(0x2067) + QStringLiteral("\n");
        failures.insert(name, QStringLiteral("reason\x01 %1\nmore").arg(i));
    }
    edit(*store, [&](CleanupState& next) { next.lastClean.cleanFailures = failures; });
    DoneView view(*store, deps());
    view.resize(900, 700);
    view.show();
    QCoreApplication::processEvents();
    const DoneFailureModel& model = view.failures();
    ASSERT_EQ(model.rowCount(), 5000);
    EXPECT_TRUE(std::is_sorted(model.rawPaths().begin(), model.rawPaths().end()));
    const QString first = model.data(model.index(0), DoneFailureModel::pathRole).toString();
    EXPECT_FALSE(first.contains(u'\n') || first.contains(QChar(0x2067)) || first.contains(u'\x07'));
    EXPECT_EQ(model.data(model.index(4999), DoneFailureModel::reasonRole).toString(), "reason\u2401 4999\nmore");
    EXPECT_LE(child(view, "done.failureList")->height(), 330);
    EXPECT_EQ(child<QListView>(view, "done.failureList")->layoutMode(), QListView::Batched);
}

TEST_F(DoneViewTest, buttonsChangePhaseAndOpenTheTrash)
{
    auto store = storeDoneWithAFailure();
    {
        DoneView view(*store, deps());
        view.show();
        view.openTrash();
        EXPECT_EQ(launcher.opened(), QList<QUrl>{QUrl::fromLocalFile(Trash::userTrashFolder(home.home()))});
        child<QAbstractButton>(view, "done.reviewFailures")->click();
        EXPECT_EQ(store->state().phase, CleanupStore::Phase::results);
    }
    edit(*store, [&](CleanupState& next) { next.phase = CleanupStore::Phase::done; });
    DoneView view(*store, deps());
    view.show();
    QApplication::setActiveWindow(&view);
    QTest::keyClick(child(view, "done.openTrash"), Qt::Key_Return);
    EXPECT_EQ(store->state().phase, CleanupStore::Phase::home);
}

// The desktop's Trash where its file manager opens it, else the folder; and when nothing opened, a sheet that
// says so and where the files are.
TEST_F(DoneViewTest, openTrashPrefersTheDesktopsTrashAndSaysWhenNothingOpened)
{
    auto store = makeStore(rulesOf({}));
    edit(*store, [&](CleanupState& next) { next.phase = CleanupStore::Phase::done; });
    const QString folder = Trash::userTrashFolder(home.home());
    const struct {
        bool handled, succeeds;
        QList<QUrl> opened;
    } cases[] = {
        {true, true, {Launcher::trashLocation}},
        {false, true, {QUrl::fromLocalFile(folder)}},
        {false, false, {QUrl::fromLocalFile(folder)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "handled " << c.handled << ", opens " << c.succeeds);
        FakeLauncher fake;
        fake.handlesTrashLocation = c.handled;
        fake.succeeds = c.succeeds;
        DoneView::Dependencies d = deps();
        d.launcher = &fake;
        QWidget window;
        auto* view = new DoneView(*store, d, &window);
        window.show();
        child<QAbstractButton>(*view, "done.openTrash")->click();
        EXPECT_EQ(fake.opened(), c.opened);
        auto* told = window.findChild<QMessageBox*>("launch.notOpened");
        ASSERT_EQ(bool(told), !c.succeeds);
        if (told) {
            EXPECT_TRUE(told->isVisible());
            EXPECT_EQ(told->text(), "No file manager could open the Trash.");
            EXPECT_TRUE(told->informativeText().contains(folder)) << told->informativeText().toStdString();
        }
    }
}

TEST_F(DoneViewTest, promotionCardOnlyWithVisibleItems)
{
    auto store = makeStore(rulesOf({}));
    DoneView view(*store, deps(true));
    view.show();
    EXPECT_TRUE(shown(view, "done.promotions"));
    promotions->dismiss("p1");
    EXPECT_FALSE(shown(view, "done.promotions"));
}

// A real clean into the fixture home's Trash, the screen showing the store's figures; the confirmation's
// cancel leaves the Trash as it is, its destructive choice empties it once.
TEST_F(DoneViewTest, realCleanThenEmptyTheTrashThroughTheConfirmation)
{
    if (QStandardPaths::findExecutable(QStringLiteral("trash-list")).isEmpty())
        GTEST_SKIP() << "trash-list is not installed";
    ASSERT_TRUE(Trash::ensureUserTrash(home.home()));
    RuleItem logs = applying(item("logs", {action("logs.a")}));
    auto store = makeStore(rulesOf({category("user", 0, {logs}), category("sys", 1, {trashItem()})}), {},
                           DistributionChannel::direct, true, false);
    const ScanEngine::ActionResult found = filesOf("logs.a", "logs", 3);
    edit(*store, [&](CleanupState& next) {
        next.results = {found};
        next.checked = {"logs.a"};
        next.phase = CleanupStore::Phase::results;
    });
    store->clean(true);
    ASSERT_TRUE(waitFor([&] { return store->state().phase == CleanupStore::Phase::done; }));
    ASSERT_EQ(store->state().lastClean.cleanFailures, (QHash<QString, QString>{}));
    QStringList originals;
    for (const auto& file : found.matches)
        originals << file.path;
    EXPECT_EQ(trashList(), originals);

    DoneView view(*store, deps());
    view.show();
    EXPECT_EQ(textOf(view, "done.amount"), CycleLabels::sizeText(store->state().lastClean.trashedBytes));
    EXPECT_EQ(textOf(view, "done.amount"), "8.8 KB");
    ASSERT_TRUE(shown(view, "done.emptyTrash"));

    // What the screen shows while the run is on, taken when it starts (it may end before the test looks).
    int emptyRuns = 0;
    bool spinnerShown = false;
    bool buttonEnabled = true;
    QString buttonText;
    bool emptying = store->state().emptyingTrash;
    QObject::connect(store.get(), &CleanupStore::stateChanged, &view, [&] {
        const bool started = !emptying && store->state().emptyingTrash;
        emptying = store->state().emptyingTrash;
        if (!started)
            return;
        ++emptyRuns;
        spinnerShown = shown(view, "done.emptying");
        buttonEnabled = child(view, "done.emptyTrash")->isEnabled();
        buttonText = textOf(view, "done.emptyTrash");
    });
    child<QAbstractButton>(view, "done.emptyTrash")->click();
    ASSERT_TRUE(view.confirmEmptyTrash());
    QMessageBox* box = view.confirmation();
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->text(), "Empty the Trash?");
    auto* confirm = box->findChild<QAbstractButton*>("done.emptyTrashConfirm");
    auto* cancel = box->findChild<QAbstractButton*>("common.cancel");
    ASSERT_TRUE(confirm && cancel);
    EXPECT_EQ(box->buttonRole(confirm), QMessageBox::DestructiveRole);
    EXPECT_EQ(box->buttonRole(cancel), QMessageBox::RejectRole);
    cancel->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(view.confirmEmptyTrash());
    EXPECT_EQ(emptyRuns, 0);
    EXPECT_EQ(trashList(), originals);

    child<QAbstractButton>(view, "done.emptyTrash")->click();
    view.confirmation()->findChild<QAbstractButton*>("done.emptyTrashConfirm")->click();
    EXPECT_FALSE(view.confirmEmptyTrash());
    EXPECT_EQ(emptyRuns, 1);
    EXPECT_TRUE(spinnerShown);
    EXPECT_FALSE(buttonEnabled);
    EXPECT_EQ(buttonText, "Emptying…");
    ASSERT_TRUE(waitFor([&] { return !store->state().emptyingTrash; }));
    EXPECT_EQ(emptyRuns, 1);
    EXPECT_EQ(trashList(), QStringList());
    EXPECT_GE(store->state().trashEmptiedBytes, 9000);  // the blocks the files took
    EXPECT_TRUE(child(view, "done.emptyTrash")->isEnabled());
    EXPECT_FALSE(shown(view, "done.emptying"));
}

TEST_F(DoneViewTest, noRawKeysInChinese)
{
    languages->setSelectedLanguage(QStringLiteral("zh-Hans"));
    auto store = makeStore(rulesOf({}));
    edit(*store, [&](CleanupState& next) {
        next.lastClean.trashedBytes = 3000;
        next.lastClean.cleanedCount = 1;
        next.lastClean.cleanFailures = {{"/x", "busy"}};
        next.freeBytesBeforeScan = 100;
        next.freeBytesAfterClean = 100;
        next.totalCleanedBytes = 5000;
        next.lastClean.cleanCancelled = true;
        next.emptyingTrash = true;
    });
    DoneView view(*store, deps(true));
    view.show();
    EXPECT_EQ(textOf(view, "done.title"), "部分清理完成");
    EXPECT_EQ(textOf(view, "done.failures"), QString("未能清理\uFF1A1"));
    EXPECT_EQ(rawKeysShown(view), QStringList());
    edit(*store, [&](CleanupState& next) { next.emptyingTrash = false; });
    child<QAbstractButton>(view, "done.emptyTrash")->click();
    QMessageBox* box = view.confirmation();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "清空回收站？");
    EXPECT_EQ(rawKeysShown(*box), QStringList());
}

// Every stop Tab reaches on the screen shows that it has the focus: a stop without a ring (the scroll area, the
// failure list without a frame) leaves Space and Return going nowhere visible.
TEST_F(DoneViewTest, everyTabStopDrawsItsFocus)
{
    auto store = storeDoneWithAFailure();
    edit(*store, [](CleanupState& next) { next.lastClean.trashedBytes = 30; });
    DoneView view(*store, deps(true));
    view.resize(900, 700);
    view.show();
    QApplication::setActiveWindow(&view);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    ASSERT_TRUE(shown(view, "done.failureList"));
    view.setFocus();
    QStringList stops;
    for (QWidget* focus = &view; stops.size() < 12;) {
        QTest::keyClick(focus, Qt::Key_Tab);
        focus = QApplication::focusWidget();
        ASSERT_TRUE(focus);
        if (stops.contains(focus->objectName()))
            break;
        stops << focus->objectName();
        // The stop drawn as the keyboard left it, and drawn again as if the mouse had put the focus there.
        const QImage shown = focus->grab().toImage();
        view.setAttribute(Qt::WA_KeyboardFocusChange, false);
        const QImage plain = focus->grab().toImage();
        view.setAttribute(Qt::WA_KeyboardFocusChange, true);
        EXPECT_NE(shown, plain) << focus->objectName().toStdString() << " shows no focus";
    }
    EXPECT_FALSE(stops.contains("done.scroll")) << "the scroll area is no stop of its own";
    EXPECT_TRUE(stops.contains("done.failureList")) << stops.join(' ').toStdString();
    EXPECT_TRUE(stops.contains("done.backHome")) << stops.join(' ').toStdString();
}

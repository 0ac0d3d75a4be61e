#include "ScreensFixture.h"
#include "core/ui/ButtonStyles.h"
#include "platform/fs/Trash.h"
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

#include <cerrno>
#include <cstring>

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

    // A store in the results phase with `found` selected, beside the rule of the user's Trash.
    std::unique_ptr<CleanupStore> readyToClean(const ScanEngine::ActionResult& found)
    {
        RuleItem logs = applying(item(found.itemId, {action(found.id)}));
        auto store = makeStore(rulesOf({category("user", 0, {logs}), category("sys", 1, {trashItem()})}), {},
                               DistributionChannel::direct, true, false);
        edit(*store, [&](CleanupState& next) {
            next.results = {found};
            next.checked = {found.id};
            next.phase = CleanupStore::Phase::results;
        });
        return store;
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

// What the screen shows for each kind of ending. Every figure is the clean's own: what it moved waits in the
// Trash, what it deleted and what emptying removed is freed; the free space is shown as it is, whatever other
// programs made of it.
TEST_F(DoneViewTest, elementsForEachEnding)
{
    using Kind = StyledButton::Kind;
    struct Case {
        const char* name;
        qint64 trashed;
        qint64 inTrash;  // of this clean, still in the Trash
        qint64 deleted;  // deleted outright by the clean
        qint64 emptied;  // removed by emptying the Trash
        int cleaned;
        QHash<QString, QString> failures;
        std::optional<qint64> freeAfter;
        qint64 purgeable;
        qint64 lifetime;
        bool cancelled;
        QString symbol;
        QString title;
        QStringList shownNames;
        Kind backHome;
    };
    const QStringList all = {"done.subtitle",      "done.cancelled",      "done.realReclaimed", "done.space",
                             "done.purgeableHint", "done.totalCleaned",   "done.trashArea",     "done.trashEmptied",
                             "done.failureArea",   "done.reviewFailures", "done.promotions"};
    const QString complete = "Cleaning complete";
    const Case cases[] = {
        {"all in the Trash", 3000, 3000, 0, 0, 3, {}, 10000, 0, 3000, false, "checkmark.circle.fill", complete,
         {"done.space", "done.trashArea", "done.totalCleaned"}, Kind::secondary},
        // Other programs freed far more meanwhile: still nothing freed by this clean, the offer stays.
        {"all in the Trash, free space grew", 3000, 3000, 0, 0, 3, {}, 900000000, 0, 3000, false,
         "checkmark.circle.fill", complete, {"done.space", "done.trashArea", "done.totalCleaned"}, Kind::secondary},
        {"Trash emptied", 3000, 0, 0, 3000, 3, {}, 1000, 0, 3000, false, "checkmark.circle.fill", complete,
         {"done.realReclaimed", "done.space", "done.trashEmptied", "done.totalCleaned"}, Kind::brand},
        {"deleted outright only", 3000, 0, 3000, 0, 3, {}, 10000, 0, 3000, false, "checkmark.circle.fill", complete,
         {"done.realReclaimed", "done.space", "done.totalCleaned"}, Kind::brand},
        {"part moved, part deleted", 5000, 3000, 2000, 0, 4, {}, 10000, 0, 5000, false, "checkmark.circle.fill",
         complete, {"done.realReclaimed", "done.space", "done.trashArea", "done.totalCleaned"}, Kind::secondary},
        {"nothing counted, purgeable space", 0, 0, 0, 0, 0, {{"/x", "busy"}}, 10000, 500, 0, false,
         "xmark.circle.fill", "Nothing could be cleaned",
         {"done.subtitle", "done.space", "done.purgeableHint", "done.failureArea", "done.reviewFailures"}, Kind::brand},
        {"partial", 2000, 2000, 0, 0, 1, {{"/x", "busy"}}, 10000, 0, 2000, false, "exclamationmark.circle.fill",
         "Cleaning partly complete",
         {"done.subtitle", "done.space", "done.trashArea", "done.totalCleaned", "done.failureArea",
          "done.reviewFailures"},
         Kind::secondary},
        {"lifetime below this clean, space not measured", 3000, 3000, 0, 0, 3, {}, std::nullopt, 0, 100, false,
         "checkmark.circle.fill", complete, {"done.trashArea"}, Kind::secondary},
        {"cancelled after cleaning some", 1000, 1000, 0, 0, 1, {}, 10000, 0, 1000, true, "checkmark.circle.fill",
         "Cleaning stopped", {"done.cancelled", "done.space", "done.trashArea", "done.totalCleaned"}, Kind::secondary},
        {"full disk, nothing went to the Trash", 0, 0, 0, 0, 0, {{"/x", "No space left on device"}}, 10000, 0, 0,
         false, "xmark.circle.fill", "Nothing could be cleaned",
         {"done.subtitle", "done.space", "done.failureArea", "done.reviewFailures"}, Kind::brand},
    };
    auto store = makeStore(rulesOf({}));
    const auto set = [&](const Case& c) {
        edit(*store, [&](CleanupState& next) {
            next.freeBytesAfterClean = c.freeAfter;
            next.lastClean.trashedBytes = c.trashed;
            next.lastClean.movedToTrashBytes = c.trashed - c.deleted;
            next.lastClean.deletedBytes = c.deleted;
            next.lastClean.emptiedBytes = c.emptied;
            next.lastClean.inTrash = c.inTrash > 0 ? QList<CleanRecord::InTrash>{{1, 7, c.inTrash}}
                                                   : QList<CleanRecord::InTrash>{};
            next.trashEmptiedBytes = c.emptied;
            next.lastClean.cleanedCount = c.cleaned;
            next.lastClean.cleanFailures = c.failures;
            next.purgeableAfterClean = c.purgeable;
            next.totalCleanedBytes = c.lifetime;
            next.lastClean.cleanCancelled = c.cancelled;
        });
    };
    for (const Case& c : cases) {
        set(c);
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

    // The figures: the Trash line names what waits there, the freed line what was deleted and emptied.
    set(cases[4]);
    DoneView view(*store, deps());
    EXPECT_EQ(textOf(view, "done.trashHint"), "The originals (2.9 KB) are in the Trash; empty it to free the space.");
    EXPECT_EQ(textOf(view, "done.realReclaimed"), "2.0 KB of disk space freed");
    EXPECT_EQ(textOf(view, "done.space"),
              "9.8 KB free now; what went to the Trash is freed once the Trash is emptied");
    // Emptying removed this clean's files and 1,000 bytes of older ones: all of it freed, said once.
    edit(*store, [&](CleanupState& next) {
        next.lastClean.inTrash.clear();
        next.lastClean.emptiedBytes = next.trashEmptiedBytes = 4000;
        next.freeBytesAfterClean = 7000;  // another program wrote meanwhile
    });
    EXPECT_EQ(textOf(view, "done.realReclaimed"), "5.9 KB of disk space freed");
    EXPECT_EQ(textOf(view, "done.trashEmptied"), "Trash emptied: 3.9 KB freed");
    EXPECT_EQ(textOf(view, "done.space"), "6.8 KB free now");
    EXPECT_FALSE(shown(view, "done.trashArea"));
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
    // Words from outside the tables are set in a sentence of the interface language.
    EXPECT_EQ(at(1, DoneFailureModel::reasonRole), "The system reported: <b>bold</b>\nline two");
    EXPECT_EQ(at(3, DoneFailureModel::pathRole), QString("~/Library/evil\uFFFDtxt.exe\u240Asecond line"));
    EXPECT_EQ(at(2, DoneFailureModel::objectNameRole), "done.failure.2");
    EXPECT_EQ(textOf(view, "done.failures"), QString("Not cleaned\uFF1A4"));

    // Rows can be selected and copied as path and reason.
    auto* list = child<QListView>(view, "done.failureList");
    list->selectAll();
    list->setFocus();
    QTest::keySequence(list, QKeySequence::Copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              "/a\nThe system reported: busy\n/b\nThe system reported: <b>bold</b>\nline two\n/b/x\n"
              "The system reported: gone\n" +
                  at(3, DoneFailureModel::pathRole) + "\nThe system reported: r");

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
        EXPECT_EQ(shown.toPlainText(), c.path + "\nThe system reported: " + c.reason);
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
    EXPECT_EQ(model.data(model.index(4999), DoneFailureModel::reasonRole).toString(),
              "The system reported: reason\u2401 4999\nmore");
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
    const ScanEngine::ActionResult found = filesOf("logs.a", "logs", 3);
    auto store = readyToClean(found);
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

// Another program frees 800 MB while the clean runs, and the Trash holds a file from before: the done screen
// says the clean freed nothing yet and names exactly what went to the Trash. Emptying frees what it removed,
// and a file the user restored from the Trash meanwhile keeps no offer open.
TEST_F(DoneViewTest, figuresAreTheCleansOwnWhateverTheFreeSpaceDoes)
{
    ASSERT_TRUE(Trash::ensureUserTrash(home.home()));
    const QString trash = Trash::userTrashFolder(home.home());
    home.writeFile(".local/share/Trash/files/older.bin", QByteArray(5000, 'o'));
    const ScanEngine::ActionResult found = filesOf("logs.a", "logs", 3);
    auto store = readyToClean(found);
    disk = DiskSpace::Snapshot{1'000'000'000, 1'000'000'000, 50'000'000'000};
    store->clean(true);
    disk->availableBytes += 800'000'000;
    disk->importantUsageBytes += 800'000'000;
    ASSERT_TRUE(waitFor([&] { return store->state().phase == CleanupStore::Phase::done; }));
    ASSERT_EQ(store->state().lastClean.cleanFailures, (QHash<QString, QString>{}));

    DoneView view(*store, deps());
    view.show();
    EXPECT_EQ(store->state().lastClean.freedBytes(), 0);
    EXPECT_EQ(store->state().lastClean.bytesInTrash(), 9000);
    EXPECT_FALSE(shown(view, "done.realReclaimed"));
    EXPECT_EQ(textOf(view, "done.trashHint"), "The originals (8.8 KB) are in the Trash; empty it to free the space.");
    EXPECT_EQ(textOf(view, "done.space"), CycleLabels::sizeText(*store->state().freeBytesAfterClean) +
                                              " free now; what went to the Trash is freed once the Trash is emptied");
    EXPECT_TRUE(shown(view, "done.emptyTrash"));
    EXPECT_EQ(kindOf(view, "done.backHome"), StyledButton::Kind::secondary);

    // The user takes one file back out of the Trash, then empties it.
    const QString restored = found.matches.first().path;
    ASSERT_TRUE(QFile::rename(trash + "/" + QFileInfo(restored).fileName(), restored));
    store->emptyTrash();
    ASSERT_TRUE(waitFor([&] { return !store->state().emptyingTrash; }));
    const qint64 emptied = store->state().trashEmptiedBytes;
    EXPECT_GT(emptied, 6000);  // two of this clean's files and the older one
    EXPECT_EQ(store->state().lastClean.freedBytes(), emptied);
    EXPECT_EQ(store->state().lastClean.bytesInTrash(), 0);
    EXPECT_FALSE(shown(view, "done.trashArea"));
    EXPECT_EQ(textOf(view, "done.trashEmptied"), "Trash emptied: " + CycleLabels::sizeText(emptied) + " freed");
    EXPECT_EQ(textOf(view, "done.realReclaimed"), CycleLabels::sizeText(emptied) + " of disk space freed");
    EXPECT_EQ(kindOf(view, "done.backHome"), StyledButton::Kind::brand);
    EXPECT_TRUE(QFileInfo::exists(restored));
}

// The Trash line follows the Trash: trash-cli restores one file of the clean while the screen is up, and the
// line says what is left; once nothing of the clean is there, the offer to empty it goes.
TEST_F(DoneViewTest, trashLineFollowsARestoreMadeElsewhere)
{
    if (QStandardPaths::findExecutable(QStringLiteral("trash-restore")).isEmpty())
        GTEST_SKIP() << "trash-cli is not installed";
    ASSERT_TRUE(Trash::ensureUserTrash(home.home()));
    const ScanEngine::ActionResult found = filesOf("logs.a", "logs", 2);
    auto store = readyToClean(found);
    store->clean(true);
    ASSERT_TRUE(waitFor([&] { return store->state().phase == CleanupStore::Phase::done; }));
    ASSERT_EQ(store->state().lastClean.cleanFailures, (QHash<QString, QString>{}));

    DoneView view(*store, deps());
    view.show();
    EXPECT_EQ(textOf(view, "done.trashHint"), "The originals (5.9 KB) are in the Trash; empty it to free the space.");

    const auto restore = [&](const QString& path) {
        trashTool(QStringLiteral("trash-restore"), home.home(), {path}, "0\n", home.home());
        ASSERT_TRUE(QFileInfo::exists(path));
    };
    restore(found.matches.at(0).path);
    EXPECT_TRUE(waitFor([&] {
        return textOf(view, "done.trashHint") == "The originals (2.9 KB) are in the Trash; empty it to free the space.";
    })) << textOf(view, "done.trashHint").toStdString();
    EXPECT_TRUE(shown(view, "done.emptyTrash"));
    EXPECT_EQ(kindOf(view, "done.backHome"), StyledButton::Kind::secondary);

    restore(found.matches.at(1).path);
    EXPECT_TRUE(waitFor([&] { return !shown(view, "done.trashArea"); }));
    EXPECT_FALSE(shown(view, "done.emptyTrash"));
    EXPECT_EQ(kindOf(view, "done.backHome"), StyledButton::Kind::brand);
    EXPECT_EQ(trashList(), QStringList());
}

// Each reason speaks the interface language: the system's error texts and the helper's replies in our words,
// anything else in a sentence of that language, the tables' own texts as they are; a language change says
// them again.
TEST_F(DoneViewTest, failureReasonsSpeakTheInterfaceLanguage)
{
    auto store = makeStore(rulesOf({}));
    const QString changed = languages->localized("clean.error.fileChanged");
    edit(*store, [&](CleanupState& next) {
        next.lastClean.cleanFailures = {{"/a", QString::fromLocal8Bit(std::strerror(EACCES))},
                                        {"/b", "path not allowed"},
                                        {"/c", "Input/output error on sector 7"},
                                        {"/d", changed}};
    });
    DoneView view(*store, deps());
    const DoneFailureModel& model = view.failures();
    const auto reasons = [&] {
        QStringList all;
        for (int row = 0; row < model.rowCount(); ++row)
            all << model.data(model.index(row), DoneFailureModel::reasonRole).toString();
        return all;
    };
    EXPECT_EQ(reasons(), QStringList({"Permission denied.", "The helper may not act on this path.",
                                      "The system reported: Input/output error on sector 7", changed}));
    languages->setSelectedLanguage(QStringLiteral("zh-Hans"));
    // The reason recorded in English is a text of ours: said again in Chinese.
    EXPECT_EQ(reasons(), QStringList({"没有权限。", "特权助手不能处理此路径。", "系统报告：Input/output error on sector 7",
                                      languages->localized("clean.error.fileChanged")}));
}

TEST_F(DoneViewTest, noRawKeysInChinese)
{
    languages->setSelectedLanguage(QStringLiteral("zh-Hans"));
    auto store = makeStore(rulesOf({}));
    edit(*store, [&](CleanupState& next) {
        next.lastClean.trashedBytes = 3000;
        next.lastClean.inTrash = {{1, 2, 3000}};
        next.lastClean.cleanedCount = 1;
        next.lastClean.cleanFailures = {{"/x", "busy"}};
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

/*
 * Drives the relocation panel the way a user would, on top of a real store with faked
 * surroundings, and checks what its widgets then say. Some tests hand made-up rows straight to the
 * store with presentRows; others let the store load and wait for it with settle. Widgets are
 * looked up by object name, so those names are a contract between the panel and these checks. In
 * each test the store is built before the panel, and so outlives it. The last test goes the whole
 * way, from a home folder full of app data to a move onto a loop disk and back.
 */
#include "relocation/ui/RelocationPanelView.h"

#include "core/ui/ButtonStyles.h"
#include "core/ui/ElidedLabel.h"
#include "core/ui/Theme.h"
#include "platform/home/Defaults.h"
#include "platform/gui/Launcher.h"
#include "scan/SizeAccountant.h"
#include "relocation/RelocationEngineFixtures.h"
#include "relocation/ui/RelocationWizardSheet.h"
#include "support/CheckIndicator.h"
#include "support/LoopDisk.h"
#include "support/ScriptedFolderChooser.h"
#include "support/TempHome.h"

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QScopeGuard>
#include <QScrollArea>
#include <QThread>
#include <QThreadPool>
#include <QToolButton>
#include <QVBoxLayout>

#include <atomic>

#include <gtest/gtest.h>

namespace tarnwick::test {
namespace {

using Kind = RelocationHealth::Kind;

// Expected wording is looked up by key instead of being written out, so the checks do not depend
// on the exact phrase a translation uses.
QString t(const char* key)
{
    return RelocationStore::text(QString::fromLatin1(key));
}

// Finds a catalog rule by id and returns a reference into the catalog's list, not a copy. An id
// the catalog lacks aborts the whole test program, since no rule could stand in for it.
const RelocationRule& rule(const char* id)
{
    for (const auto& r : RelocationCatalog::apps())
        if (r.id == QLatin1String(id))
            return r;
    std::abort();
}
// The same lookup as rule(), over the browser list, with the same abort on an unknown id.
const BrowserRule& browser(const char* id)
{
    for (const auto& r : RelocationCatalog::browsers())
        if (r.id == QLatin1String(id))
            return r;
    std::abort();
}

// A record with made-up paths, such as /home/someone/qq linked to /media/x/qq. Nothing is created
// on disk, so a test that needs a healthy move must replace both paths with real ones.
RelocationRecord record(const char* appID)
{
    RelocationRecord r;
    r.appID = QString::fromLatin1(appID);
    r.sourcePath = QStringLiteral("/home/someone/") + r.appID;
    r.targetPath = QStringLiteral("/media/x/") + r.appID;
    r.createdAt = QDateTime::currentDateTimeUtc();
    return r;
}

// Builds one app row. Health and record go together: passing a health also attaches a record,
// while a row without health stands for an app that has not been moved. Size defaults to 0 and the
// data folder to none, and the panel treats both of those specially.
RelocationStore::AppRow appRow(const char* id, std::optional<RelocationHealth> health = std::nullopt,
                               std::int64_t size = 0, std::optional<QString> data = std::nullopt)
{
    RelocationStore::AppRow row{rule(id), data, true, size, std::nullopt, health};
    if (health)
        row.record = record(id);
    return row;
}

// Holds what the stores of these tests borrow. The tests create their stores as locals, which are
// gone before the fixture's members, so the raw pointers handed out by context() stay valid for a
// store's whole life.
class Panel : public ::testing::Test {
protected:
    // Builds a fresh set of dependencies on each call, but with the same ledger path and home
    // within one test. A ledger saved through one call's path is therefore the one a store made
    // from another call loads. Installed apps are looked for in a temporary folder, which keeps
    // the machine's own apps out of the rows.
    RelocationStore::Dependencies context()
    {
        RelocationStore::Dependencies c;
        c.defaults = &defaults_;
        c.ledgerPath = home_.root() + QStringLiteral("/data/relocation-ledger.json");
        c.home = home_.home();
        c.installedApps = std::make_shared<FileSystemInstalledApps>(QStringList{home_.makeDir(QStringLiteral("Apps"))});
        c.launcher = &launcher_;
        return c;
    }
    // Searches the whole widget tree below the panel and gives null when no widget has both that
    // name and type W. The absence checks rely on that null. Hidden widgets are found too, so a
    // null means the widget is not in the tree at all.
    template <typename W = QWidget>
    W* find(const QWidget& panel, const QString& name)
    {
        return panel.findChild<W*>(name);
    }
    QString labelText(const QWidget& panel, const QString& name)
    {
        if (auto* e = find<ElidedLabel>(panel, name))
            return e->text();
        auto* l = find<QLabel>(panel, name);
        return l ? l->text() : QStringLiteral("<none>");
    }

    TempHome home_;
    MemoryDefaults defaults_;
    FakeLauncher launcher_;
    std::shared_ptr<ScriptedFolderChooser> chooser_ = std::make_shared<ScriptedFolderChooser>();
};

// The test never calls load() itself, so building and showing the panel has to start the first
// load.
TEST_F(Panel, FirstLoadShowsTheIndicatorThenTheEmptyState)
{
    RelocationStore store(context());
    RelocationPanelView panel(store, chooser_);
    panel.show();
    // Checked before settle runs, so the loading state must already be set when show() returns.
    // Once events are processed the load may finish and the indicator disappear.
    ASSERT_TRUE(store.state().isLoading);
    EXPECT_TRUE(find(panel, QStringLiteral("relocation.loading")));
    EXPECT_TRUE(find(panel, QStringLiteral("relocation.header.loading")));
    ASSERT_TRUE(settle([&] { return store.state().hasLoaded; }));
    EXPECT_FALSE(find(panel, QStringLiteral("relocation.loading")));
    EXPECT_TRUE(find(panel, QStringLiteral("relocation.empty")));
    EXPECT_TRUE(find(panel, QStringLiteral("relocation.refresh")));
}

TEST_F(Panel, OnlyBrowsersHaveNoAppsSectionAndTheTipComesLast)
{
    RelocationStore store(context());
    // An empty app list with one browser. The apps section has to be left out entirely, which puts
    // the browsers section at index 0 of the layout.
    store.presentRows({}, {{browser("firefox"), {std::nullopt, BrowserDownloadStatus::Source::unknown, false}}});
    RelocationPanelView panel(store, chooser_);
    EXPECT_FALSE(find(panel, QStringLiteral("relocation.section.apps")));
    auto* items = find(panel, QStringLiteral("relocation.list.items"));
    ASSERT_TRUE(items);
    auto* layout = static_cast<QVBoxLayout*>(items->layout());
    EXPECT_EQ(layout->itemAt(0)->widget()->objectName(), QStringLiteral("relocation.section.browsers"));
    // The last item is the stretch; the tip comes right before it.
    EXPECT_EQ(layout->itemAt(layout->count() - 2)->widget()->objectName(), QStringLiteral("relocation.tip"));
}

// Checks which buttons each row offers, the status text beside them and the notices above, with
// one row for each combination of health and record that matters here.
TEST_F(Panel, ActionsAndNoticesFollowStatusAndHealth)
{
    RelocationStore store(context());
    auto pending = appRow("qq", RelocationHealth::of(Kind::ok));
    // WeChat is given a data folder so that its migrate button, checked further down, can only be
    // off for want of a destination. The order of the rows matters too: wecom stands before
    // dingtalk, and the notices must follow.
    store.presentRows({appRow("wechat", std::nullopt, 0, home_.home() + QStringLiteral("/wx")), pending,
                       appRow("wecom", RelocationHealth::of(Kind::linkBroken)),
                       appRow("dingtalk", RelocationHealth::of(Kind::volumeMissing, QStringLiteral("Backup"))),
                       appRow("feishu", RelocationHealth::of(Kind::targetMissing)), appRow("telegram")},
                      {});
    RelocationPanelView panel(store, chooser_);
    // A broken link can be repaired in place, so wecom offers repair. A missing volume or target
    // leaves nothing to link to, so dingtalk and feishu offer retry instead. A row with a record
    // offers rollback whatever its health, and telegram only leads to its own settings.
    struct Case {
        const char* id;
        QStringList present, absent;
        const char* statusKey;
    } cases[] = {
        {"wechat", {"migrate"}, {"rollback", "repair", "retry"}, "relocation.status.migratable"},
        {"qq", {"rollback"}, {"migrate", "repair", "retry"}, "relocation.status.pendingVerification"},
        {"wecom", {"repair", "rollback"}, {"retry", "migrate"}, "relocation.status.needsRepair"},
        {"dingtalk", {"retry", "rollback"}, {"repair"}, "relocation.status.needsRepair"},
        {"feishu", {"retry", "rollback"}, {"repair"}, "relocation.status.needsRepair"},
        {"telegram", {"openSettings"}, {"migrate", "rollback"}, "relocation.status.nativeSetting"},
    };
    for (const Case& c : cases) {
        const QString id = QString::fromLatin1(c.id);
        // The two-argument arg() fills both places at once: "repair" and "wecom" give
        // "relocation.repair.wecom".
        for (const QString& action : c.present)
            EXPECT_TRUE(find(panel, QStringLiteral("relocation.%1.%2").arg(action, id)))
                << c.id << ' ' << action.toStdString();
        for (const QString& action : c.absent)
            EXPECT_FALSE(find(panel, QStringLiteral("relocation.%1.%2").arg(action, id)))
                << c.id << ' ' << action.toStdString();
        EXPECT_EQ(labelText(panel, QStringLiteral("relocation.status.%1.text").arg(id)), t(c.statusKey)) << c.id;
    }
    // No supported destination: the migrate button is off and the bar warns.
    EXPECT_FALSE(find(panel, QStringLiteral("relocation.migrate.wechat"))->isEnabled());
    EXPECT_TRUE(find(panel, QStringLiteral("relocation.destination.warning")));

    // Notices in row order; the volume's name for a missing disk, the app's name otherwise.
    EXPECT_FALSE(find(panel, QStringLiteral("relocation.notice.repair.qq")));
    EXPECT_TRUE(
        labelText(panel, QStringLiteral("relocation.notice.repair.dingtalk.text")).contains(QStringLiteral("Backup")));
    EXPECT_FALSE(labelText(panel, QStringLiteral("relocation.notice.repair.dingtalk.text"))
                     .contains(t("relocation.app.dingtalk")));
    EXPECT_TRUE(
        labelText(panel, QStringLiteral("relocation.notice.repair.wecom.text")).contains(t("relocation.app.wecom")));
    auto* wecomNotice = find(panel, QStringLiteral("relocation.notice.repair.wecom"));
    auto* dingNotice = find(panel, QStringLiteral("relocation.notice.repair.dingtalk"));
    ASSERT_TRUE(wecomNotice && dingNotice);
    // Position is compared inside the shared parent's layout, because object names say nothing
    // about the order in which the notices are stacked.
    auto* notices = wecomNotice->parentWidget()->layout();
    EXPECT_LT(notices->indexOf(wecomNotice), notices->indexOf(dingNotice));

    // Information and error notices close by clearing the store's texts.
    store.setMessage(QStringLiteral("done"));
    // Both texts are set while the panel already exists. It has to pick them up from the store's
    // change alone, as the test neither rebuilds the panel nor processes events before reading the
    // labels.
    store.setErrorMessage(QStringLiteral("failed"));
    EXPECT_EQ(labelText(panel, QStringLiteral("relocation.notice.message.text")), QStringLiteral("done"));
    find<QToolButton>(panel, QStringLiteral("relocation.notice.error.close"))->click();
    // The two notices are independent: closing the error clears only the error text, and the
    // message stays until its own button is clicked.
    EXPECT_FALSE(store.state().errorMessage);
    EXPECT_TRUE(store.state().message);
    find<QToolButton>(panel, QStringLiteral("relocation.notice.message.close"))->click();
    EXPECT_FALSE(store.state().message);
    EXPECT_FALSE(find(panel, QStringLiteral("relocation.notice.message")));
}

// Every control the panel draws, the notices' close buttons included, stands out from what it is drawn on by
// at least 3:1 in both appearances: as drawn, the pixels of its strokes against its commonest colour.
TEST_F(Panel, EveryControlReadsAgainstItsBackgroundInBothAppearances)
{
    RelocationStore store(context());
    store.presentRows({appRow("wechat", std::nullopt, 4096, home_.home() + QStringLiteral("/wx")),
                       appRow("qq", RelocationHealth::of(Kind::ok)),
                       appRow("wecom", RelocationHealth::of(Kind::linkBroken))},
                      {{browser("firefox"), {std::nullopt, BrowserDownloadStatus::Source::unknown, false}}});
    store.setMessage(QStringLiteral("Moved QQ to Backup."));
    store.setErrorMessage(QStringLiteral("The disk is full."));
    // The theme belongs to the whole application, so it is put back even when an ASSERT leaves the
    // test early. Otherwise later tests would run in the dark theme.
    const auto restore = qScopeGuard([] { Theme::apply(ColorScheme::light); });
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(scheme == ColorScheme::dark ? "dark" : "light");
        Theme::apply(scheme);
        QWidget window;
        // Taken after Theme::apply, so that the window behind the panel has the colours of the
        // scheme being measured.
        window.setPalette(QApplication::palette());
        auto* layout = new QVBoxLayout(&window);
        // Adding the panel to the layout makes the window its owner. Each round thus deletes its
        // own panel before the next scheme is applied, and before the store goes.
        auto* panel = new RelocationPanelView(store, chooser_);
        layout->addWidget(panel);
        window.resize(720, 1200);
        // The window is never shown, so its layout is activated by hand. Without that the panel
        // would not yet have the size it is to be measured at.
        window.layout()->activate();
        QApplication::processEvents();
        ASSERT_TRUE(find(*panel, QStringLiteral("relocation.notice.message.close")));
        int measured = 0;
        EXPECT_EQ(test::controlsBelowContrast(*panel, window, 3.0, &measured), QStringList());
        // An empty list of failures would also come from measuring nothing, so a minimum number of
        // measured controls is required.
        EXPECT_GE(measured, 6);
    }
}

TEST_F(Panel, ClosingARepairNoticeChecksHealthAgain)
{
    // The ledger knows a healthy move of WeCom: its folder is a link to a target that exists.
    const QString target = home_.root() + QStringLiteral("/external/wecom");
    ASSERT_TRUE(QDir().mkpath(target));
    const QString source = home_.home() + QStringLiteral("/wecom-data");
    // QFile::link takes the existing target first and the new link's name second, so the app's
    // folder becomes the link and the external folder the real one.
    ASSERT_TRUE(QFile::link(target, source));
    RelocationRecord moved = record("wecom");
    moved.sourcePath = source;
    moved.targetPath = target;
    // The ledger has to be written before the store loads, since that load is how the record gets
    // into the store.
    ASSERT_TRUE(RelocationLedger(context().ledgerPath).save({moved}));

    // The rows still show the broken state seen before the user fixed it.
    RelocationStore store(context());
    store.load(false);
    ASSERT_TRUE(settle([&] { return store.state().hasLoaded; }));
    ASSERT_EQ(store.records().size(), 1u);
    // Replaces the loaded rows with a stale one, but leaves the store's records alone. The row's
    // own record points at made-up paths, so an "ok" after the click can only come from checking
    // the ledger's record.
    store.presentRows({appRow("wecom", RelocationHealth::of(Kind::linkBroken))}, {});
    RelocationPanelView panel(store, chooser_);
    auto* close = find<QToolButton>(panel, QStringLiteral("relocation.notice.repair.wecom.close"));
    ASSERT_TRUE(close);
    close->click();
    // There is no settle here: one pass of the event loop has to be enough for the new health to
    // arrive and the notice to go.
    QApplication::processEvents();
    EXPECT_FALSE(find(panel, QStringLiteral("relocation.notice.repair.wecom")));
    ASSERT_TRUE(store.state().appRows[0].health);
    EXPECT_EQ(store.state().appRows[0].health->kind, Kind::ok);
    EXPECT_EQ(labelText(panel, QStringLiteral("relocation.status.wecom.text")),
              t("relocation.status.pendingVerification"));
}

TEST_F(Panel, SizesPathsAndBrowserBadges)
{
    RelocationStore store(context());
    const QString inHome = home_.home() + QStringLiteral("/Library/QQ");
    // Each row covers a different case: a path outside the home with size 0, a path inside the
    // home with a small size, and a large size with no data folder at all.
    store.presentRows(
        {appRow("wechat", std::nullopt, 0, QStringLiteral("/srv/wechat")), appRow("qq", std::nullopt, 512, inHome),
         appRow("wecom", std::nullopt, 2'500'000)},
        {{browser("chrome"), {QStringLiteral("/media/disk/dl"), BrowserDownloadStatus::Source::configured, true}},
         {browser("firefox"), {std::nullopt, BrowserDownloadStatus::Source::defaultLocation, false}},
         {browser("safari"), {std::nullopt, BrowserDownloadStatus::Source::unknown, false}}});
    RelocationPanelView panel(store, chooser_);
    // Size 0 is shown as a dash, not as zero bytes, even though this row has a data folder.
    EXPECT_EQ(labelText(panel, QStringLiteral("relocation.size.wechat")), QStringLiteral("—"));
    EXPECT_EQ(labelText(panel, QStringLiteral("relocation.size.qq")), SizeAccountant::format(512).text());
    // Only the number and the space after it are fixed here; the wording of the unit is left to
    // format().
    EXPECT_TRUE(labelText(panel, QStringLiteral("relocation.size.qq")).startsWith(QStringLiteral("512 ")));
    // Units are decimal: 2,500,000 / 1,000,000 is 2.5, while dividing by 1024 twice would give
    // about 2.38.
    EXPECT_EQ(labelText(panel, QStringLiteral("relocation.size.wecom")), QStringLiteral("2.5 MB"));
    EXPECT_EQ(labelText(panel, QStringLiteral("relocation.path.qq")), QStringLiteral("~/Library/QQ"));
    EXPECT_EQ(labelText(panel, QStringLiteral("relocation.path.wechat")), QStringLiteral("/srv/wechat"));
    // Without a data folder the row has no path line at all, not an empty one.
    EXPECT_FALSE(find(panel, QStringLiteral("relocation.path.wecom")));
    // Only a path that continues past the home with a slash is shortened. The bare home stays
    // whole, and the home with a trailing slash becomes "~" with that slash dropped.
    EXPECT_EQ(RelocationPanelView::abbreviatedPath(home_.home()), home_.home());
    EXPECT_EQ(RelocationPanelView::abbreviatedPath(home_.home() + u'/'), QStringLiteral("~"));
    // A migrate button without a data folder starts nothing, so it is off.
    EXPECT_FALSE(find(panel, QStringLiteral("relocation.migrate.wecom"))->isEnabled());

    // A browser that already saves to an external disk needs no instruction, the other two do.
    // Neither of them has a path in its row: the default location is spelled out as ~/Downloads,
    // and an unknown one is replaced by a sentence saying so.
    struct Case {
        const char* id;
        const char* badge;
        QString path;
        bool instruction;
    } cases[] = {
        {"chrome", "relocation.status.onExternal", QStringLiteral("/media/disk/dl"), false},
        {"firefox", "relocation.browser.badge.systemDisk", QStringLiteral("~/Downloads"), true},
        {"safari", "relocation.browser.badge.unknown", t("relocation.browser.unknown"), true},
    };
    for (const Case& c : cases) {
        const QString id = QString::fromLatin1(c.id);
        EXPECT_EQ(labelText(panel, QStringLiteral("relocation.browser.badge.%1.text").arg(id)), t(c.badge)) << c.id;
        EXPECT_EQ(labelText(panel, QStringLiteral("relocation.browser.path.%1").arg(id)), c.path) << c.id;
        EXPECT_EQ(bool(find(panel, QStringLiteral("relocation.browser.instruction.") + id)), c.instruction) << c.id;
    }
    // Chrome's settings page is no web link: the browser itself is asked for (and not found here).
    find<QAbstractButton>(panel, QStringLiteral("relocation.browser.openSettings.chrome"))->click();
    EXPECT_TRUE(launcher_.opened().isEmpty());
}

// A path too long for its row is cut in the middle, so the folder's own name at its end stays visible.
TEST_F(Panel, ALongPathLineIsCutInTheMiddle)
{
    RelocationStore store(context());
    const QString deep =
        home_.home() + QStringLiteral("/Library/Containers/com.tencent.xinWeChat/Data/Library/"
                                      "Application Support/com.tencent.xinWeChat/2.0b4.0.9/xwechat_files");
    // The same deep path goes to an app row and a browser row, since each draws its path in a
    // label of its own.
    store.presentRows({appRow("wechat", std::nullopt, 0, deep)},
                      {{browser("chrome"), {deep, BrowserDownloadStatus::Source::configured, false}}});
    RelocationPanelView panel(store, chooser_);
    panel.resize(420, 600);
    // The labels know their real width only after the panel is shown and laid out, and what they
    // cut depends on that width.
    panel.show();
    QApplication::processEvents();
    for (const QString& name :
         {QStringLiteral("relocation.path.wechat"), QStringLiteral("relocation.browser.path.chrome")}) {
        SCOPED_TRACE(name.toStdString());
        auto* path = find<ElidedLabel>(panel, name);
        ASSERT_TRUE(path);
        const QString shown = path->shownText();
        EXPECT_FALSE(shown.contains(u'\n'));
        EXPECT_TRUE(shown.contains(QStringLiteral("…"))) << shown.toStdString();
        // The home must be shortened to "~" before the cut, otherwise the start of the line would
        // be spent on the home's full path.
        EXPECT_TRUE(shown.startsWith(QStringLiteral("~/Lib"))) << shown.toStdString();
        EXPECT_TRUE(shown.endsWith(QStringLiteral("xwechat_files"))) << shown.toStdString();
        // Measured with the label's own font: the shortened text has to fit the space inside the
        // label, or the end of the folder's name would be clipped in spite of the ellipsis.
        EXPECT_LE(QFontMetrics(path->font()).horizontalAdvance(shown), path->contentsRect().width());
    }
}

TEST_F(Panel, PercentagesAndPhaseLabels)
{
    // Halves round up: 0.125 is exactly 12.5 percent and shows as 13%. Rounding to the nearest
    // also means that 0.996 already reads 100% before the work is done, while 0.994 stays at 99%.
    struct Case {
        double progress;
        const char* shown;
    } cases[] = {{0, "0%"}, {0.125, "13%"}, {0.994, "99%"}, {0.996, "100%"}, {1, "100%"}};
    for (const Case& c : cases)
        EXPECT_EQ(RelocationPanelView::percentText(c.progress), QLatin1String(c.shown)) << c.progress;
    // Before a phase is known the label already speaks of copying, so it is not left blank.
    EXPECT_EQ(RelocationPanelView::phaseLabel(std::nullopt), t("relocation.phase.copying"));
    EXPECT_EQ(RelocationPanelView::phaseLabel(RelocationPhase::linking), t("relocation.phase.linking"));
}

TEST_F(Panel, RollbackConfirmation)
{
    RelocationStore store(context());
    RelocationPanelView panel(store, chooser_);
    // This id is in no catalog, so there is no app name to show and the dialog has to fall back on
    // the id itself.
    RelocationRecord unknown = record("zzz-app");
    panel.requestRollback(unknown);
    ASSERT_EQ(panel.pendingRollback(), unknown);
    auto* dialog = find<QMessageBox>(panel, QStringLiteral("relocation.rollback.dialog"));
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->informativeText().contains(QStringLiteral("zzz-app")));
    // The confirming button carries the destructive role, which marks it as the one that changes
    // something and lets the platform's style place it accordingly.
    EXPECT_EQ(dialog->buttonRole(find<QAbstractButton>(*dialog, QStringLiteral("relocation.rollback.confirm"))),
              QMessageBox::DestructiveRole);
    find<QAbstractButton>(*dialog, QStringLiteral("relocation.rollback.cancel"))->click();
    EXPECT_FALSE(panel.pendingRollback());
    EXPECT_FALSE(store.state().isWorking);

    // Other work began before the confirmation: nothing more starts, and the request is gone.
    panel.requestRollback(unknown);
    RelocationRecord other = record("qq");
    // Serves only to make the store busy. The record's paths are made up, but the store counts as
    // working from the call until the result is delivered.
    store.rollback(other);
    ASSERT_TRUE(store.state().isWorking);
    int changes = 0;
    // Connected only after the other rollback has begun, so the signals of its start are not
    // counted. The count is read before settle for the same reason: finishing that work may signal
    // too.
    QObject::connect(&store, &RelocationStore::changed, [&] { ++changes; });
    panel.confirmRollback();
    EXPECT_FALSE(panel.pendingRollback());
    EXPECT_EQ(changes, 0);
    // Waits for the other rollback, so the test does not end with work still running.
    ASSERT_TRUE(settle([&] { return !store.state().isWorking; }));
}

// The destination label: a volume's root by its full path, a folder below it by the volume's name.
TEST_F(Panel, DestinationLabelAtAVolumeRootAndBelowIt)
{
    QString why;
    auto disk = LoopDisk::create({.sizeBytes = 16LL << 20, .uuid = {}, .label = {}, .mountOptions = {}}, &why);
    // Where a loop disk cannot be made, the test is skipped with the reason instead of failing.
    if (!disk)
        GTEST_SKIP() << why.toStdString();
    auto mounts = std::make_shared<DeclaredMountInfo>();
    mounts->mountPoint = disk->mountPoint();
    mounts->declaredUuid = QStringLiteral("7D3C1E42-90AB-4C5D-8E1F-23456789ABCD");
    auto c = context();
    c.environment.mounts = mounts;
    QDir().mkpath(disk->mountPoint() + QStringLiteral("/sub"));
    // One answer for each click below, in order: a cancelled dialog, the volume's root, then a
    // folder under it. That folder has to exist by the time it is chosen.
    chooser_->answers = {std::nullopt, disk->mountPoint(), disk->mountPoint() + QStringLiteral("/sub")};
    RelocationStore store(c);
    RelocationPanelView panel(store, chooser_);
    EXPECT_EQ(labelText(panel, QStringLiteral("relocation.destination.label")), t("deepclean.noDestination"));
    // Asked under its title at the home while there is none; cancelled, nothing changes.
    find<QAbstractButton>(panel, QStringLiteral("relocation.destination.choose"))->click();
    EXPECT_EQ(chooser_->lastTitle, t("transfer.destinationMessage"));
    EXPECT_EQ(chooser_->lastStartPath, home_.home());
    EXPECT_EQ(labelText(panel, QStringLiteral("relocation.destination.label")), t("deepclean.noDestination"));
    find<QAbstractButton>(panel, QStringLiteral("relocation.destination.choose"))->click();
    EXPECT_EQ(labelText(panel, QStringLiteral("relocation.destination.label")), disk->mountPoint());
    EXPECT_FALSE(find(panel, QStringLiteral("relocation.destination.warning")));
    find<QAbstractButton>(panel, QStringLiteral("relocation.destination.choose"))->click();
    EXPECT_EQ(chooser_->lastStartPath, disk->mountPoint()) << "the next ask opens at the destination";
    // No label is declared for this volume, so its name is the last part of the mount point. The
    // chosen "sub" does not appear in the label.
    EXPECT_EQ(labelText(panel, QStringLiteral("relocation.destination.label")),
              QFileInfo(disk->mountPoint()).fileName());
}

// A plain Linux desktop: a native chat app and two browsers found through the installed-app inventory, their
// folders measured and read, and the chat app's folder moved to an external disk and back.
TEST_F(Panel, LinuxHomeListsItsAppsAndBrowsersAndMovesTheChatAppsFolder)
{
    QString why;
    auto disk = LoopDisk::create(
        {.sizeBytes = 96LL << 20, .uuid = {}, .label = QStringLiteral("T7"), .mountOptions = {}}, &why);
    if (!disk)
        GTEST_SKIP() << why.toStdString();
    auto mounts = std::make_shared<DeclaredMountInfo>();
    mounts->mountPoint = disk->mountPoint();
    mounts->declaredUuid = QStringLiteral("3c1d2f7e-9b44-4c1a-8d5e-0a9f6b2c7d11");
    mounts->declaredLabel = QStringLiteral("T7");
    const QString destination = disk->mountPoint() + QStringLiteral("/moved");
    const QString downloads = disk->mountPoint() + QStringLiteral("/Downloads");
    ASSERT_TRUE(QDir().mkpath(destination));
    ASSERT_TRUE(QDir().mkpath(downloads));

    // QQ's native Linux build, Debian's Chromium saving to the external disk, and Firefox as a Flatpak saving to
    // the XDG download folder.
    TempHome& home = home_;
    const QString qqData = home.path(QStringLiteral(".config/QQ"));
    buildDataTree(qqData, 40, false);
    // Taken before anything moves, so the same listing can be compared with the data on the disk
    // and again with the data brought back.
    const Manifest before = manifest(qqData);
    // The path is pasted into the JSON as it is, giving {"download": {"default_directory": "<mount
    // point>/Downloads"}}. That works as long as the mount point contains no quote or backslash.
    home.writeFile(QStringLiteral(".config/chromium/Default/Preferences"),
                   R"({"download": {"default_directory": ")" + QFile::encodeName(downloads) + R"("}})");
    home.writeFile(QStringLiteral(".var/app/org.mozilla.firefox/.mozilla/firefox/profiles.ini"),
                   "[Profile0]\nName=default\nIsRelative=1\nPath=x1.default-release\n");
    // A folderList of 1 tells Firefox to use the user's download folder, so the answer has to come
    // from user-dirs.dirs. "Fetched" differs from the usual "Downloads", which shows that this
    // file was really read.
    home.writeFile(QStringLiteral(".var/app/org.mozilla.firefox/.mozilla/firefox/x1.default-release/prefs.js"),
                   "user_pref(\"browser.download.folderList\", 1);\n");
    home.writeFile(QStringLiteral(".config/user-dirs.dirs"), "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");

    auto inventory = std::make_shared<FakeInstalledApps>();
    inventory->pathsByIdentifier[QStringLiteral("qq")] = {QStringLiteral("/usr/share/applications/qq.desktop")};
    inventory->pathsByIdentifier[QStringLiteral("chromium")] = {
        QStringLiteral("/usr/share/applications/chromium.desktop")};
    // The Flatpak is listed under its full application id, yet the row expected below has the rule
    // id "firefox": the catalog has to connect the two.
    inventory->pathsByIdentifier[QStringLiteral("org.mozilla.firefox")] = {
        QStringLiteral("/var/lib/flatpak/app/org.mozilla.firefox")};

    // The inventory is read on the load's worker; the panel's icons and buttons ask what the load read.
    struct WatchedApps final : InstalledApps {
        explicit WatchedApps(std::shared_ptr<const InstalledApps> real) : real(std::move(real)) {}
        QStringList bundleIdentifiersUnder(const QString& root) const override
        {
            note();
            return real->bundleIdentifiersUnder(root);
        }
        QStringList applicationPaths(const QString& id) const override
        {
            note();
            return real->applicationPaths(id);
        }
        QHash<QString, QStringList> applicationPathsByIdentifier() const override
        {
            note();
            return real->applicationPathsByIdentifier();
        }
        // Adds one only when the caller runs on the application's thread; calls from workers add
        // nothing. The counter is mutable because the interface is const, and atomic because
        // several threads may call in.
        void note() const { guiReads += QThread::currentThread() == qApp->thread() ? 1 : 0; }
        std::shared_ptr<const InstalledApps> real;
        mutable std::atomic<int> guiReads{0};
    };
    const auto watched = std::make_shared<WatchedApps>(inventory);

    chooser_->answers = {destination};
    RelocationStore::Dependencies linux = context();
    linux.installedApps = watched;
    linux.environment.mounts = mounts;
    // A faked list of running apps, so that a QQ open on the machine running the test plays no
    // part in the move.
    linux.environment.runningApps = std::make_shared<FakeRunningApps>();
    RelocationStore store(linux);

    RelocationPanelView panel(store, chooser_);
    panel.show();
    ASSERT_TRUE(settle([&] { return store.state().hasLoaded; }));

    ASSERT_EQ(store.state().appRows.size(), 1u);
    EXPECT_EQ(store.state().appRows[0].rule.id, QStringLiteral("qq"));
    EXPECT_EQ(store.state().appRows[0].dataURL, qqData);
    const qint64 size = SizeAccountant::measure(qqData).allocatedBytes;
    // A size of 0 would be drawn as a dash, so the label check that follows makes sense only for a
    // tree that takes up space.
    ASSERT_GT(size, 0);
    EXPECT_EQ(labelText(panel, QStringLiteral("relocation.size.qq")), SizeAccountant::format(size).text());
    EXPECT_EQ(labelText(panel, QStringLiteral("relocation.path.qq")), QStringLiteral("~/.config/QQ"));
    EXPECT_EQ(labelText(panel, QStringLiteral("relocation.status.qq.text")), t("relocation.status.migratable"));

    ASSERT_EQ(store.state().browserRows.size(), 2u);
    EXPECT_EQ(store.state().browserRows[0].rule.id, QStringLiteral("chromium"));
    EXPECT_EQ(store.state().browserRows[1].rule.id, QStringLiteral("firefox"));
    EXPECT_EQ(labelText(panel, QStringLiteral("relocation.browser.path.chromium")), downloads);
    EXPECT_EQ(labelText(panel, QStringLiteral("relocation.browser.badge.chromium.text")),
              t("relocation.status.onExternal"));
    EXPECT_EQ(labelText(panel, QStringLiteral("relocation.browser.path.firefox")), QStringLiteral("~/Fetched"));
    EXPECT_EQ(labelText(panel, QStringLiteral("relocation.browser.badge.firefox.text")),
              t("relocation.browser.badge.systemDisk"));

    // The move, as the user makes it: the disk, the migrate button, the wizard.
    find<QAbstractButton>(panel, QStringLiteral("relocation.destination.choose"))->click();
    ASSERT_TRUE(store.destinationSupported());
    find<QAbstractButton>(panel, QStringLiteral("relocation.migrate.qq"))->click();
    auto* sheet = panel.findChild<RelocationWizardSheet*>(QStringLiteral("relocation.wizard"));
    ASSERT_TRUE(sheet);
    // The box is ticked before start is clicked. click() does nothing on a disabled button, so if
    // start were still off, there would be no wizardRecord below.
    sheet->findChild<QCheckBox*>(QStringLiteral("relocation.wizard.acknowledge"))->setChecked(true);
    find<QAbstractButton>(*sheet, QStringLiteral("relocation.wizard.start"))->click();
    ASSERT_TRUE(settle([&] { return !store.state().isWorking; }));
    ASSERT_TRUE(store.state().wizardRecord) << store.state().wizardError.value_or(QString()).toStdString();
    // Copied out, because the rollback that follows changes the store's state while the paths are
    // still needed for comparison.
    const RelocationRecord record = *store.state().wizardRecord;
    EXPECT_EQ(record.sourcePath, qqData);
    EXPECT_TRUE(record.targetPath.startsWith(destination + u'/'));
    // After the move the old path is a link to the copy on the disk, so the app still finds its
    // data where it looks for it.
    EXPECT_EQ(RelocationEngine::pathKind(qqData), RelocationEngine::ItemKind::symlink);
    EXPECT_EQ(QFileInfo(qqData).symLinkTarget(), record.targetPath);
    EXPECT_EQ(manifest(record.targetPath), before);

    // And back.
    find<QAbstractButton>(*sheet, QStringLiteral("relocation.wizard.rollback"))->click();
    ASSERT_TRUE(settle([&] { return !store.state().isWorking && store.state().hasLoaded; }));
    // The message after << is evaluated only when the check fails, and then errorMessage has a
    // value, so dereferencing it there is sound.
    EXPECT_FALSE(store.state().errorMessage) << store.state().errorMessage->toStdString();
    // A real directory has to be back in place; a link that merely leads to the same contents
    // would not do.
    EXPECT_EQ(RelocationEngine::pathKind(qqData), RelocationEngine::ItemKind::directory);
    EXPECT_EQ(manifest(qqData), before);
    EXPECT_TRUE(store.records().empty());
    // Read at the very end, so it covers the load, the drawing of the panel, the move and the way
    // back.
    EXPECT_EQ(watched->guiReads, 0);
}

}  // namespace
}  // namespace tarnwick::test

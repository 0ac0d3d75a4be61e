/*
 * Drives the home screen and its storage widgets and checks the text, visibility and geometry they
 * end up with. The HomeViewTest fixture builds the screen's dependencies over its own state, so a
 * test sets the disk, language or defaults first, then creates a HomeView and finds its widgets by
 * object name. Category sizes arrive later: the screen's load creates a promise and deliver()
 * completes it, so a load must have run before deliver() is called. Some tests skip the screen and
 * call StorageBar or StorageCard directly to pin the arithmetic, including clamping near the
 * qint64 limit.
 */
#include "ScreensFixture.h"
#include "screens/HomeView.h"
#include "screens/StorageBar.h"
#include "screens/StorageCard.h"
#include "scan/SizeAccountant.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPointer>
#include <QPromise>
#include <QTest>

#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

constexpr qint64 GB = 1000000000;

class HomeViewTest : public ScreensFixture {
public:
    // Counts calls to diskSnapshot, so a test can tell a fresh read from a figure the view kept.
    int snapshotReads = 0;
    // Empty until a view asks for categories. deliver() dereferences it without a check, so
    // calling that before a load is undefined behaviour.
    std::optional<QPromise<SystemCategories>> categories;
    // Records the parent passed on each deep clean request, which shows both how often it was
    // opened and over which window.
    QList<QWidget*> deepCleanParents;

    // Returns a fresh set for each view, and tests override single members of their copy before
    // building it. The lambdas capture this and the pointers are borrowed from the fixture, so a
    // view made from it must not outlive the test object.
    HomeDependencies deps()
    {
        HomeDependencies d;
        d.languages = languages.get();
        d.promotions = promotions.get();
        d.defaults = standard.get();
        d.homeFolder = [this] { return home.home(); };
        // The folder argument is ignored. The fixture's disk is read at call time, so changing or
        // resetting it affects the next read of a view that already exists.
        d.diskSnapshot = [this](const QString&) {
            ++snapshotReads;
            return disk;
        };
        // The markup in the name is deliberate: a label that interpreted rich text would lose the
        // tags and show "Data disk".
        d.volumeName = [](const QString&) { return QStringLiteral("Data <b>disk</b>"); };
        d.loadCategories = [this] {
            // Each load replaces the promise, and destroying an unfinished QPromise cancels its
            // future. deliver() therefore reaches the latest load only, which matters when two
            // views are alive in one test.
            categories.emplace();
            categories->start();
            return categories->future();
        };
        d.openDeepClean = [this](QWidget* parent) { deepCleanParents << parent; };
        d.fdaGuide.probe = [] { return false; };
        // Short timings let the guide notice a grant and close itself within milliseconds, far
        // inside the waits used by the tests.
        d.fdaGuide.timing.pollInterval = std::chrono::milliseconds(20);
        d.fdaGuide.timing.dismissDelay = std::chrono::milliseconds(10);
        return d;
    }

    // Completes the latest load, then runs the event loop once so that a continuation queued to
    // the GUI thread has updated the view before the caller checks it. It works once per load,
    // since a finished promise takes no further results.
    void deliver(SystemCategories value)
    {
        categories->addResult(value);
        categories->finish();
        QCoreApplication::processEvents();
    }
};

// Keeps the table rows short. From the expected values, used space is total minus important and
// purgeable space is important minus available: 100, 150 and 500 GB give 350 used and 50
// purgeable, with the cleanable part taken out of the used one.
StorageBreakdown breakdown(qint64 available, qint64 important, qint64 total, qint64 cleanable)
{
    return StorageBreakdown(available, important, total, cleanable);
}

}  // namespace

TEST(StorageBar, segmentWidthsTable)
{
    struct Case {
        const char* name;
        StorageBreakdown parts;
        qreal width;
        QList<qreal> widths;
    };
    // Each part with bytes gets its share of the width less 1.5, never below 0. In the worked
    // example 20 of 500 GB over 600 is 24, so 22.5; the other used 330 GB gives 396, so 394.5.
    // Empty parts get no entry, and a lone part still loses the 1.5. In the sliver case 1 of 1000
    // over 100 is 0.1, which becomes 0 but keeps its entry.
    const Case cases[] = {
        {"worked example", breakdown(100 * GB, 150 * GB, 500 * GB, 20 * GB), 600, {22.5, 394.5, 58.5, 118.5}},
        {"all free: one part", breakdown(500 * GB, 500 * GB, 500 * GB, 0), 600, {598.5}},
        {"all used, nothing cleanable", breakdown(0, 0, 1000, 0), 300, {298.5}},
        {"a sliver narrower than the gap", breakdown(999, 999, 1000, 1), 100, {0, 98.4}},
        {"empty volume", breakdown(0, 0, 0, 0), 600, {}},
        {"no width", breakdown(100, 150, 500, 20), 0, {0, 0, 0, 0}},
        {"near the int64 limit",
         breakdown(0, 0, std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max()),
         200,
         {198.5}},
    };
    for (const Case& c : cases) {
        const QList<qreal> widths = StorageBar::segmentWidths(c.parts, c.width);
        // A fatal check, because the loop below indexes both lists by the same position.
        ASSERT_EQ(widths.size(), c.widths.size()) << c.name;
        for (qsizetype i = 0; i < widths.size(); ++i)
            EXPECT_NEAR(widths[i], c.widths[i], 1e-9) << c.name << " part " << i;
    }
}

// The card's own inputs: the cleanable part from the history, cut to the used space, a negative one as none.
TEST_F(HomeViewTest, storageCardCleanablePart)
{
    // Used space is 500 - 150 = 350 GB in each row. 20 GB cleanable leaves 330; -5 GB counts as 0
    // and leaves 350; 900 GB is cut to 350, which leaves nothing, so the used entry disappears as
    // well.
    const struct {
        qint64 cleanable;
        QString shown;  // empty: no cleanable entry
        QString used;
    } cases[] = {
        {20 * GB, "20.0 GB", "330.0 GB"},
        {-5 * GB, {}, "350.0 GB"},
        {900 * GB, "350.0 GB", {}},
        {std::numeric_limits<qint64>::max(), "350.0 GB", {}},
    };
    for (const auto& c : cases) {
        StorageCard card;
        card.show({DiskSpace::Snapshot{100 * GB, 150 * GB, 500 * GB}, c.cleanable, std::nullopt, "Data"},
                  languages->bundle());
        EXPECT_EQ(shown(card, "home.storage.legend.cleanable"), !c.shown.isEmpty()) << c.cleanable;
        // A hidden entry must also have no text left. The unset strings in the table are null, and
        // QString treats null and empty as equal.
        EXPECT_EQ(textOf(card, "home.storage.legend.cleanable.size"), c.shown) << c.cleanable;
        EXPECT_EQ(shown(card, "home.storage.legend.used"), !c.used.isEmpty()) << c.cleanable;
        EXPECT_EQ(textOf(card, "home.storage.legend.used.size"), c.used) << c.cleanable;
        EXPECT_EQ(textOf(card, "home.storage.legend.cleanable.label"), c.shown.isEmpty() ? "" : "Cleanable");
    }
}

// The remainder is used space less the three categories: 350 - 30 - 5 - 15 = 300 GB. The cleanable
// 20 GB is not subtracted, as it is part of the used space.
TEST(StorageCard, otherUsedSpaceNeverNegative)
{
    const StorageBreakdown parts = breakdown(100 * GB, 150 * GB, 500 * GB, 20 * GB);
    EXPECT_EQ(StorageCard::otherUsedBytes(parts, {30 * GB, 5 * GB, 15 * GB}), 300 * GB);
    EXPECT_EQ(StorageCard::otherUsedBytes(parts, {300 * GB, 50 * GB, 15 * GB}), 0);
    constexpr qint64 huge = std::numeric_limits<qint64>::max();
    // Adding three maximum values in qint64 would overflow, so the result must reach 0 without
    // forming that sum.
    EXPECT_EQ(StorageCard::otherUsedBytes(parts, {huge, huge, huge}), 0);
    // A negative category counts as 0; subtracting it as it stands would give 355 GB.
    EXPECT_EQ(StorageCard::otherUsedBytes(parts, {-5 * GB, 0, 0}), 350 * GB);
}

// A volume's label comes from the disk: it shows on one line and cannot reorder the card's text.
TEST_F(HomeViewTest, storageCardVolumeNameStaysOneLine)
{
    disk = DiskSpace::Snapshot{100 * GB, 150 * GB, 500 * GB};
    const QString names[] = {"USB\nSTICK\nTHREE", "\u202Eabc", "tab\there\r"};
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        auto store = makeStore(rulesOf({}));
        HomeDependencies d = deps();
        d.volumeName = [name](const QString&) { return name; };
        HomeView view(*store, d);
        view.resize(720, 900);
        view.show();
        const auto* label = child<QLabel>(view, "home.storage.volume");
        ASSERT_TRUE(label);
        for (const QChar c : label->text()) {
            // Control characters such as newline, tab and carriage return lie below 0x20, and
            // U+202E is the right-to-left override. The checks read the label's own text, so these
            // must be gone before it is set.
            EXPECT_GE(c.unicode(), 0x20);
            EXPECT_NE(c.unicode(), 0x202E);
        }
        // Anything under two line spacings means one line of text, while leaving room for the
        // label's margins.
        EXPECT_LT(label->height(), 2 * label->fontMetrics().lineSpacing());
    }
}

// The worked example on the card: title, legend in segment order, hint and categories line.
TEST_F(HomeViewTest, storageCardShowsTheWorkedExample)
{
    // Gives 500 - 150 = 350 GB used, 150 - 100 = 50 GB purgeable and 100 GB free.
    disk = DiskSpace::Snapshot{100 * GB, 150 * GB, 500 * GB};
    auto store = makeStore(rulesOf({}));
    HomeView view(*store, deps());
    view.resize(720, 900);
    view.show();
    const QWidget* card = child(view, "home.storage");
    ASSERT_TRUE(card && card->isVisible());
    EXPECT_EQ(textOf(view, "home.storage.volume"), "Data <b>disk</b>");
    EXPECT_EQ(child<QLabel>(view, "home.storage.volume")->textFormat(), Qt::PlainText);
    EXPECT_EQ(textOf(view, "home.storage.used"), "350.0 GB of 500.0 GB used");
    // Nothing cleanable is known without a history: the bar starts with the used part.
    EXPECT_FALSE(shown(view, "home.storage.legend.cleanable"));
    EXPECT_EQ(textOf(view, "home.storage.legend.used.size"), "350.0 GB");
    EXPECT_EQ(textOf(view, "home.storage.legend.purgeable.size"), "50.0 GB");
    EXPECT_EQ(textOf(view, "home.storage.legend.free.size"), "100.0 GB");
    EXPECT_TRUE(textOf(view, "home.storage.purgeableHint").contains("50.0 GB"));
    EXPECT_TRUE(shown(view, "home.storage.purgeableHint"));

    // Until the loader delivers there is no categories line; then the rest of the used space.
    EXPECT_FALSE(shown(view, "home.storage.categories"));
    deliver({30 * GB, 5 * GB, 15 * GB});
    EXPECT_TRUE(shown(view, "home.storage.categories"));
    // Other is what the three categories leave of the used space: 350 - 30 - 5 - 15 = 300 GB.
    EXPECT_EQ(textOf(view, "home.storage.categories"),
              "Apps 30.0 GB · Developer 5.0 GB · System 15.0 GB · Other 300.0 GB");
    EXPECT_EQ(child<FittedLabel>(view, "home.storage.categories")->minimumScaleFactor(), 0.8);
}

// The categories line of a fixture home: the developer part is what du counts over the same developer folders
// (each inode once, folders included, as the card measures allocated space); a system on another volume is left
// out.
TEST_F(HomeViewTest, categoriesLineMatchesDuOverTheDeveloperFolders)
{
    // The odd sizes make a missed or doubly counted folder change the total. Allocated space is
    // compared, not these lengths, so the test holds whatever the block size of the file system.
    home.writeFile(QStringLiteral(".cache/pip/http/a/b/wheel"), QByteArray(210 * 1024, 'p'));
    home.writeFile(QStringLiteral(".npm/_cacache/content-v2/sha512/ab/cd"), QByteArray(333 * 1024, 'n'));
    home.writeFile(QStringLiteral(".npm/_logs/debug.log"), QByteArray(12 * 1024, 'l'));
    home.writeFile(QStringLiteral("go/pkg/mod/cache/download/x.zip"), QByteArray(150 * 1024, 'g'));
    home.writeFile(QStringLiteral(".cache/go-build/00/obj"), QByteArray(47 * 1024, 'o'));
    home.writeFile(QStringLiteral("Library/Developer/Xcode/DerivedData/p/q"), QByteArray(99 * 1024, 'x'));
    // Not developer data, and a hard link between two developer folders that counts once.
    home.writeFile(QStringLiteral(".cache/thumbnails/large/t.png"), QByteArray(900 * 1024, 't'));
    ASSERT_EQ(::link(QFile::encodeName(home.path(QStringLiteral(".cache/pip/http/a/b/wheel"))).constData(),
                     QFile::encodeName(home.path(QStringLiteral(".npm/linked-wheel"))).constData()),
              0);

    SystemCategoryRoots roots;
    // This folder is not created here, so applications are expected to measure as 0.
    roots.applications = home.root() + QStringLiteral("/Applications");
    roots.home = home.home();
    roots.system = {};
    // Using the home folder as the root file system puts both on one volume, which keeps the
    // System entry in the first line expected below.
    roots.rootFileSystem = home.home();
    const SystemCategories measured = measureSystemCategories(roots);

    QStringList folders;
    for (const QString& folder : developerFolders())
        if (QFileInfo::exists(home.path(folder)))
            folders << home.path(folder);
    // Guards the comparison itself: if a fixture file no longer fell under a listed folder, both
    // sides would shrink together and still agree.
    ASSERT_EQ(folders.size(), 5);
    QProcess du;
    // A single du run takes all the folders, because it skips repeated inodes only within one run.
    // -B1 reports allocated space in bytes and -c adds a grand total, kept by tail. The extra "sh"
    // fills $0, so the folders start at $1 and "$@" passes them unsplit.
    du.start(QStringLiteral("/bin/sh"),
             QStringList{QStringLiteral("-c"),
                         QStringLiteral("du -s -c -B1 \"$@\" | tail -n 1"),
                         QStringLiteral("sh")} +
                 folders);
    ASSERT_TRUE(du.waitForFinished(30000));
    bool ok = false;
    // du separates size and name with a tab. No output leaves an empty string, which fails the
    // conversion and clears ok.
    const qint64 duBytes = QString::fromLatin1(du.readAllStandardOutput()).section(u'\t', 0, 0).toLongLong(&ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(measured.developerBytes, duBytes);

    // Available equals important, so there is no purgeable space and 500 - 100 = 400 GB is used.
    disk = DiskSpace::Snapshot{100 * GB, 100 * GB, 500 * GB};
    auto store = makeStore(rulesOf({}));
    HomeView view(*store, deps());
    view.show();
    deliver(measured);
    EXPECT_EQ(textOf(view, "home.storage.categories"),
              QStringLiteral("Apps 0.0 MB · Developer %1 · System 0.0 MB · Other %2")
                  .arg(SizeAccountant::format(duBytes).text(), SizeAccountant::format(400 * GB - duBytes).text()));

    // The same home on a disk that does not hold the root file system.
    SystemCategories elsewhere = measured;
    elsewhere.applicationsBytes = 30 * GB;
    elsewhere.systemOnHomeVolume = false;
    // The first view is still alive, but this one's load replaces the promise, so the delivery
    // below goes here. Other starts from 400 - 30 = 370 GB.
    HomeView other(*store, deps());
    other.show();
    deliver(elsewhere);
    EXPECT_EQ(textOf(other, "home.storage.categories"),
              QStringLiteral("Apps 30.0 GB · Developer %1 · Other %2")
                  .arg(SizeAccountant::format(duBytes).text(), SizeAccountant::format(370 * GB - duBytes).text()));
}

TEST_F(HomeViewTest, storageCardCases)
{
    struct Case {
        const char* name;
        std::optional<DiskSpace::Snapshot> snapshot;
        std::optional<SystemCategories> categories;
        bool card;
        bool hint;
        bool line;
        QString other;
    };
    constexpr qint64 max = std::numeric_limits<qint64>::max();
    // Covers when the card, the purgeable hint and the categories line appear. Categories of 450
    // GB against 400 GB used leave Other at 0, not -50. All-zero categories give no line at all,
    // and an important figure below the available one gives no purgeable part, not a negative one.
    const Case cases[] = {
        {"unreadable", std::nullopt, std::nullopt, false, false, false, {}},
        {"total 0", DiskSpace::Snapshot{0, 0, 0}, std::nullopt, false, false, false, {}},
        {"no purgeable space",
         DiskSpace::Snapshot{100 * GB, 100 * GB, 500 * GB},
         SystemCategories{0, 0, 0},
         true,
         false,
         false,
         {}},
        {"categories above the used space", DiskSpace::Snapshot{100 * GB, 100 * GB, 500 * GB},
         SystemCategories{300 * GB, 100 * GB, 50 * GB}, true, false, true, "Other 0.0 MB"},
        {"sizes near the limit", DiskSpace::Snapshot{max, max, max}, SystemCategories{max, max, max}, true, false, true,
         "Other 0.0 MB"},
        {"important below available",
         DiskSpace::Snapshot{200 * GB, 100 * GB, 500 * GB},
         std::nullopt,
         true,
         false,
         false,
         {}},
    };
    auto store = makeStore(rulesOf({}));
    for (const Case& c : cases) {
        disk = c.snapshot;
        HomeView view(*store, deps());
        view.show();
        if (c.categories)
            deliver(*c.categories);
        EXPECT_EQ(shown(view, "home.storage"), c.card) << c.name;
        // Without a card there is nothing further to check.
        if (!c.card)
            continue;
        EXPECT_EQ(shown(view, "home.storage.purgeableHint"), c.hint) << c.name;
        EXPECT_FALSE(shown(view, "home.storage.legend.purgeable")) << c.name;
        EXPECT_EQ(shown(view, "home.storage.categories"), c.line) << c.name;
        if (c.line)
            EXPECT_TRUE(textOf(view, "home.storage.categories").endsWith(c.other)) << c.name;
    }
}

// A loader that never delivers leaves no categories line, and a screen gone before it delivers is not touched.
TEST_F(HomeViewTest, categoriesLoaderThatNeverDeliversOrDeliversLate)
{
    auto store = makeStore(rulesOf({}));
    {
        HomeView view(*store, deps());
        view.show();
        // Lets the event loop run, so a line that appeared without a delivery would be caught.
        QTest::qWait(20);
        EXPECT_FALSE(view.systemCategories());
        EXPECT_FALSE(shown(view, "home.storage.categories"));
    }
    // The fixture owns the promise, so it can still finish after the view is destroyed. A
    // continuation that still used the view would touch freed memory here.
    deliver({1, 2, 3});  // after the screen went
}

// The figures are read at creation, on showing and on each activation; a home that went hides the card.
TEST_F(HomeViewTest, diskFiguresAreReadAgain)
{
    auto store = makeStore(rulesOf({}));
    HomeView view(*store, deps());
    EXPECT_EQ(snapshotReads, 1);
    view.show();
    EXPECT_EQ(snapshotReads, 2);
    EXPECT_TRUE(shown(view, "home.storage"));
    disk.reset();
    // Emitting the signal directly imitates activation without depending on the window system. The
    // disk was reset just before, so the hidden card proves that the new figure was used and not
    // only read.
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(snapshotReads, 3);
    EXPECT_FALSE(shown(view, "home.storage"));
    emit qApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_EQ(snapshotReads, 3);
}

// The real reader on a home removed under the screen.
TEST_F(HomeViewTest, removedHomeHidesTheCard)
{
    QTemporaryDir gone;
    const QString folder = gone.filePath("home");
    QDir().mkpath(folder);
    auto store = makeStore(rulesOf({}));
    HomeDependencies d = deps();
    // Clears the fixture's reader, so the view has to examine the folder returned by homeFolder.
    d.diskSnapshot = {};
    d.homeFolder = [folder] { return folder; };
    HomeView view(*store, d);
    view.show();
    EXPECT_TRUE(shown(view, "home.storage"));
    QDir(folder).removeRecursively();
    view.refreshDisk();
    EXPECT_FALSE(view.diskSnapshot());
    EXPECT_FALSE(shown(view, "home.storage"));
}

TEST_F(HomeViewTest, categoryRowsAndFullDiskAccessCard)
{
    // Access is required in two places here: on the item for mail, and on a single action for
    // notes. Only the item-level kind adds to the count on the card.
    RuleItem fdaItem = applying(item("mail", {action("mail.caches")}, true, PermissionTier::fda));
    RuleItem actionLevel = applying(item("notes", {action("notes.a", {}, true, PermissionTier::fda)}));
    RuleItem plain = applying(item("logs", {action("logs.a")}));
    RuleItem notHere = item("old", {action("old.a")});
    // This item does not apply on the test machine, so its category keeps a row but reads "0
    // items".
    notHere.detect = DetectRule{QStringLiteral("com.example.absent"), std::nullopt, std::nullopt, 0};
    notHere.maxOS = QStringLiteral("1.0");

    struct Case {
        const char* name;
        QList<RuleCategory> categories;
        bool fdaGranted;
        int fdaCount;
        QList<std::pair<QString, QString>> rows;  // id, count text
    };
    // The number given to a category sets its place: apps with 1 comes before user with 2,
    // although the rule set lists user first.
    const Case cases[] = {
        {"empty rule set", {}, false, 0, {}},
        {"item-level fda without access",
         {category("user", 2, {plain, fdaItem}), category("apps", 1, {notHere})},
         false,
         1,
         {{"apps", "0 items"}, {"user", "2 items"}}},
        {"item-level fda with access", {category("user", 2, {plain, fdaItem})}, true, 0, {{"user", "2 items"}}},
        {"action-level fda is not counted", {category("user", 2, {actionLevel})}, false, 0, {{"user", "1 items"}}},
    };
    for (const Case& c : cases) {
        auto store = makeStore(rulesOf(c.categories), {}, DistributionChannel::direct, c.fdaGranted);
        HomeView view(*store, deps());
        view.show();
        EXPECT_EQ(view.fdaRequiredItemCount(), c.fdaCount) << c.name;
        EXPECT_EQ(shown(view, "home.fdaCard"), c.fdaCount >= 1) << c.name;
        if (c.fdaCount >= 1)
            EXPECT_EQ(textOf(view, "home.fdaSummary"),
                      QStringLiteral("%1 items need access to your home folder to be scanned").arg(c.fdaCount));
        // Each row adds 30 to a fixed 4, so two rows make 64 and an empty rule set leaves 4.
        EXPECT_EQ(child(view, "home.categories")->height(), int(c.rows.size()) * 30 + 4) << c.name;
        QStringList order;
        // Direct children come back in the order the parent holds them, so the comparison catches
        // a wrong order as well as a missing or extra row.
        for (const QWidget* row : child(view, "home.categories")->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            order << row->objectName();
        QStringList expected;
        for (const auto& [id, count] : c.rows) {
            expected << "home.category." + id;
            EXPECT_EQ(textOf(view, "home.category." + id + ".count"), count) << c.name;
            EXPECT_EQ(textOf(view, "home.category." + id + ".title"), id) << c.name;
        }
        EXPECT_EQ(order, expected) << c.name;
        EXPECT_TRUE(shown(view, "home.deepRelease"));
    }
}

// The card disappears at the next permission refresh that finds access.
TEST_F(HomeViewTest, fdaCardFollowsThePermissionRefresh)
{
    fdaProbe = false;
    auto store =
        makeStore(rulesOf({category("user", 0, {applying(item("mail", {action("m")}, true, PermissionTier::fda))})}));
    HomeView view(*store, deps());
    view.show();
    EXPECT_TRUE(shown(view, "home.fdaCard"));
    fdaProbe = true;
    // Only the store is told to look again; the view has to follow from the store's change by
    // itself.
    store->refreshPermissions();
    EXPECT_FALSE(shown(view, "home.fdaCard"));
}

TEST_F(HomeViewTest, eitherCloseOfTheGuideClearsItsFlag)
{
    auto store =
        makeStore(rulesOf({category("user", 0, {applying(item("mail", {action("m")}, true, PermissionTier::fda))})}),
                  {}, DistributionChannel::direct, false);
    bool granted = false;
    HomeDependencies d = deps();
    // Feeds the guide alone. The store was made without access, so the card stays clickable after
    // the guide has seen the grant.
    d.fdaGuide.probe = [&granted] { return granted; };
    HomeView view(*store, d);
    view.show();

    QTest::mouseClick(child<QAbstractButton>(view, "home.fdaCard"), Qt::LeftButton);
    ASSERT_TRUE(view.showFDAGuide());
    ASSERT_TRUE(view.fdaGuide()->isVisible());
    auto* later = view.fdaGuide()->findChild<QAbstractButton*>("fda.later");
    ASSERT_TRUE(later);
    // The first way to close: the user puts it off. Were the flag left set, the next click could
    // not be told from a guide still open.
    later->click();
    EXPECT_FALSE(view.showFDAGuide());

    QTest::mouseClick(child<QAbstractButton>(view, "home.fdaCard"), Qt::LeftButton);
    ASSERT_TRUE(view.showFDAGuide());
    granted = true;
    // The second way: polling sees the grant and the guide closes itself after its delay, so the
    // test has to wait.
    EXPECT_TRUE(waitFor([&] { return !view.showFDAGuide(); }, 5000));
    QTest::mouseClick(child<QAbstractButton>(view, "home.fdaCard"), Qt::LeftButton);
    EXPECT_TRUE(view.showFDAGuide());
}

TEST_F(HomeViewTest, promotionCardGatedByTheFirstClean)
{
    auto store = makeStore(rulesOf({}));
    {
        HomeView view(*store, deps());
        view.show();
        EXPECT_FALSE(shown(view, "home.promotions"));
    }
    // Set after the first view is gone, so this covers a view created with the flag already
    // stored, not one that watches it change.
    standard->set(HomeView::hasCompletedFirstCleanKey, true);
    HomeView view(*store, deps());
    view.show();
    EXPECT_TRUE(shown(view, "home.promotions"));
    // The live view must hide the card on its own once its promotion is dismissed.
    promotions->dismiss("p1");
    EXPECT_FALSE(shown(view, "home.promotions"));
}

TEST_F(HomeViewTest, returnScansAndDeepCleanOpensOverTheWindow)
{
    // Atomic because the scan callback may run off the GUI thread. It is declared before the store
    // so that it outlives it.
    std::atomic<int> scans = 0;
    auto store =
        makeStore(rulesOf({category("user", 0, {applying(item("logs", {action("logs.a")}))})}),
                  [&scans](const CleanupRuleSet&, const CleanupStore::Plan&, const ScanEngine::ProgressCallback&) {
                      ++scans;
                      return ScanEngine::WatchdogResult{};
                  });
    HomeView view(*store, deps());
    view.show();
    QApplication::setActiveWindow(&view);
    auto* scan = child<QAbstractButton>(view, "home.scan");
    EXPECT_TRUE(scan->isEnabled());
    EXPECT_GE(scan->width(), 240);

    QTest::mouseClick(child<QAbstractButton>(view, "home.deepRelease"), Qt::LeftButton);
    EXPECT_EQ(deepCleanParents, QList<QWidget*>{view.window()});

    // The key goes to the deep clean button on purpose: Return must start a scan even when another
    // button receives it. The phase is checked at once, before the event loop can deliver the
    // result.
    QTest::keyClick(child(view, "home.deepRelease"), Qt::Key_Return);
    EXPECT_EQ(store->state().phase, CleanupStore::Phase::scanning);
    ASSERT_TRUE(waitFor([&] { return store->state().phase == CleanupStore::Phase::results; }));
    EXPECT_EQ(scans, 1);
}

// Each opening makes a new window, modal to the main window, gone once closed.
TEST_F(HomeViewTest, deepCleanOpensAFreshWindowModalWindow)
{
    auto store = makeStore(rulesOf({}));
    QList<QPointer<QWidget>> made;
    HomeDependencies d = deps();
    // The factory returns a plain child widget, so becoming a separate window, being modal, being
    // shown and being deleted on close must all come from windowModalOpener.
    d.openDeepClean = HomeView::windowModalOpener([&made](QWidget* parent) {
        auto* window = new QWidget(parent);
        made << window;
        return window;
    });
    QWidget mainWindow;
    // Owned by mainWindow through its parent, and so not deleted here.
    auto* view = new HomeView(*store, d, &mainWindow);
    mainWindow.show();
    for (int i = 0; i < 2; ++i) {
        QTest::mouseClick(child<QAbstractButton>(*view, "home.deepRelease"), Qt::LeftButton);
        ASSERT_EQ(made.size(), i + 1);
        QWidget* window = made.last();
        EXPECT_TRUE(window->isWindow());
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->windowModality(), Qt::WindowModal);
        EXPECT_EQ(window->parentWidget(), &mainWindow);
        window->close();
        // Deletion on close is posted as a DeferredDelete event, which an ordinary processEvents()
        // call may leave pending. Sending it explicitly lets the QPointer show that the window is
        // gone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(made.last().isNull());
    }
}

TEST_F(HomeViewTest, noRawKeysInEitherLanguage)
{
    // The disk, the first-clean flag and the missing access together bring up the purgeable hint,
    // the promotions and the access card, so their texts are covered too.
    disk = DiskSpace::Snapshot{100 * GB, 150 * GB, 500 * GB};
    standard->set(HomeView::hasCompletedFirstCleanKey, true);
    auto store =
        makeStore(rulesOf({category("user", 0, {applying(item("mail", {action("m")}, true, PermissionTier::fda))})}),
                  {}, DistributionChannel::direct, false);
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("zh-Hans")}) {
        // Chosen before the view is built, so its texts are created in this language from the
        // start.
        languages->setSelectedLanguage(language);
        HomeView view(*store, deps());
        view.show();
        deliver({30 * GB, 5 * GB, 15 * GB});
        EXPECT_TRUE(shown(view, "home.fdaCard"));
        EXPECT_EQ(rawKeysShown(view), QStringList()) << language.toStdString();
        // The volume name carries tags, so a label that would read it as markup is reported here.
        EXPECT_EQ(labelsReadingMarkup(view), QStringList());
    }
}

/*
 * Checks the uninstaller window from the outside: widgets are found by object name, clicked, and
 * compared with the store's state and the translated texts. Some tests run on real fixture apps
 * through UninstallerUiFixture, others hand a FootprintWindow a ready list of entries and so skip
 * the disk. Work in the store is asynchronous, so the usual order is act, wait for a phase or for
 * idle, settle, then look widgets up again, because a rebuild replaces rows. Gates that a test
 * closes are opened again before it ends, so that held scans and listings can finish.
 */
#include "UninstallerViewTestSupport.h"

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::test;
using namespace tarnwick::uninstallerviewtest;

// The way a user goes, by the controls' identifiers only: find the app, open it, uninstall, confirm, go back.
// Everything is real: inventory, footprint scan, clean executor and the freedesktop Trash.
TEST(UninstallerViewTest, IdentifierFlowUninstallsIntoTheTrash)
{
    // The result is checked with an independent tool rather than with the window's own account, so
    // the test is skipped where that tool is missing.
    const QString trashList = QStandardPaths::findExecutable("trash-list");
    if (trashList.isEmpty())
        GTEST_SKIP() << "trash-list is not installed";
    UninstallerUiFixture f;
    const QString app = f.addApp("Editor", "com.example.editor", "2.1");
    f.addApp("Viewer", "com.example.viewer");
    f.home.writeFile("Library/Caches/com.example.editor/cache.db", QByteArray(5000, 'c'));
    const QString cache = f.home.path("Library/Caches/com.example.editor");
    const QString prefs = f.home.writeFile("Library/Preferences/com.example.editor.plist");
    auto view = f.openMeasured();
    // Both apps have to be listed before the search, or the missing Viewer row further down would
    // prove nothing.
    ASSERT_EQ(view->store().state().apps.size(), 2);

    auto* search = find<QLineEdit>(*view, "uninstall.search");
    ASSERT_TRUE(search);
    QTest::keyClicks(search, "edit");
    settle();
    EXPECT_EQ(view->store().state().query, "edit");
    EXPECT_TRUE(find(*view, "uninstall.app.com.example.editor"));
    EXPECT_FALSE(find(*view, "uninstall.app.com.example.viewer"));

    ASSERT_TRUE(click(*view, "uninstall.app.com.example.editor"));
    // Selecting an app starts a scan, and the lines exist only after it has led to the footprint
    // phase.
    ASSERT_TRUE(waitUntil([&] { return view->store().state().phase == Phase::footprint; }));
    settle();
    // The bundle, the cache folder and the preferences file are found by the real scan from the
    // app's identifier, each with a line of its own. All three are ticked by default, so the next
    // click takes them together.
    ASSERT_TRUE(line(*view, app) && line(*view, cache) && line(*view, prefs));
    EXPECT_EQ(find<QAbstractButton>(*view, "uninstall.execute")->text(), t("uninstall.uninstall"));

    ASSERT_TRUE(click(*view, "uninstall.execute"));
    QMessageBox* box = visibleBox(*view, "uninstall.confirm.dialog");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), fmt("uninstall.confirm.title", {QStringLiteral("Editor")}));
    ASSERT_TRUE(click(*box, "uninstall.confirm"));
    ASSERT_TRUE(waitUntil([&] { return view->store().state().phase == Phase::done; }));
    settle();
    EXPECT_EQ(labelText(view.get(), "uninstall.result.title"), t("uninstall.done.title"));

    QProcess list;
    list.start(trashList, {});
    ASSERT_TRUE(list.waitForFinished(20000));
    const QString listed = QString::fromUtf8(list.readAllStandardOutput());
    for (const QString& path : {app, cache, prefs}) {
        // The leading space and the trailing newline make the whole path match. Without them a
        // longer path that merely contains this one, such as a file inside the cache folder, would
        // pass too.
        EXPECT_TRUE(listed.contains(' ' + path + '\n')) << path.toStdString() << "\n" << listed.toStdString();
        EXPECT_FALSE(QFile::exists(path));
    }

    ASSERT_TRUE(click(*view, "uninstall.done.back"));
    EXPECT_EQ(view->store().state().phase, Phase::apps);
    // The list has to drop the removed app by itself on the way back; the test asks for no reload.
    EXPECT_FALSE(find(*view, "uninstall.app.com.example.editor"));
}

// Calls the two text functions directly on hand-made records, with no window. A dash stands for
// nothing to show, a leading sign for a size that is at least this much, and a plain size for a
// complete measurement.
TEST(UninstallerViewTest, RowSizeTextsAndTooltips)
{
    UninstallerUiFixture f;  // English texts
    struct Case {
        const char* name;
        qint64 appBytes, dataBytes, sizeBytes;
        bool known;
        QString text, tooltip;
    };
    // The negative case is also marked as not known, so it shows that a size of zero or less wins
    // over the lower-bound sign. The breakdown needs a data part: 2,000,000 for the bundle and
    // 500,000 for data give 2,500,000 with a tooltip, while the bundle alone gives none.
    const Case cases[] = {
        {"nothing measured", 0, 0, 0, true, "\u2014", {}},
        {"negative", 0, 0, -5, false, "\u2014", {}},
        {"lower bound", 1'000'000, 0, 1'000'000, false, "\u2265" + size(1'000'000), t("uninstall.sizeLowerBound")},
        {"bundle only", 2'000'000, 0, 2'000'000, true, size(2'000'000), {}},
        {"bundle and data", 2'000'000, 500'000, 2'500'000, true, size(2'500'000),
         fmt("uninstall.sizeBreakdown", {size(2'000'000), size(500'000)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record r;
        r.appBytes = c.appBytes;
        r.dataBytes = c.dataBytes;
        r.sizeBytes = c.sizeBytes;
        r.sizeKnown = c.known;
        EXPECT_EQ(UninstallerView::rowSizeText(r), c.text);
        EXPECT_EQ(UninstallerView::rowSizeTooltip(r), c.tooltip);
    }
}

TEST(UninstallerViewTest, RowShowsVersionPathLastUsedAndFollowsTheLanguage)
{
    UninstallerUiFixture f;
    f.addApp("Editor", "com.example.editor", "");
    f.addApp("Viewer", "com.example.viewer", "3.2");
    const QDateTime now = QDateTime::currentDateTime();
    // Replaces the last-used time of the scanned records so the row text does not depend on what
    // the disk reports: Viewer gets the present moment, Editor none. It has to be set before
    // openMeasured(), which copies it.
    f.adjustApps = [now](QList<Record>& records) {
        for (Record& r : records)
            r.lastUsedAt =
                r.bundleID == QLatin1String("com.example.viewer") ? std::optional<QDateTime>(now) : std::nullopt;
    };
    auto view = f.openMeasured();
    QWidget* editor = find(*view, "uninstall.app.com.example.editor");
    QWidget* viewer = find(*view, "uninstall.app.com.example.viewer");
    ASSERT_TRUE(editor && viewer);
    // An empty version and a missing date leave the label out altogether instead of adding an
    // empty one.
    EXPECT_FALSE(editor->findChild<QLabel*>("version"));
    EXPECT_FALSE(editor->findChild<QLabel*>("lastUsed"));
    // The home folder is shortened to a tilde, so the text does not contain the temporary path.
    EXPECT_EQ(labelText(editor, "path"), "~/Applications/Editor.app");
    EXPECT_EQ(labelText(viewer, "version"), "3.2");
    const QString english = labelText(viewer, "lastUsed");
    EXPECT_EQ(english, fmt("uninstall.lastUsed", {UninstallerView::relativeDateText(now)}));
    EXPECT_TRUE(english.contains("today", Qt::CaseInsensitive)) << english.toStdString();

    // Taken after the English text has been made, so the difference below counts just what the
    // change of language causes.
    const int builds = UninstallerView::relativeDateFormatterBuilds();
    LanguageStore::shared().setSelectedLanguage("zh-Hans");
    settle();
    // The change of language rebuilds the rows, so the earlier pointer must not be used any more.
    viewer = find(*view, "uninstall.app.com.example.viewer");
    ASSERT_TRUE(viewer);
    const QString chinese = labelText(viewer, "lastUsed");
    EXPECT_TRUE(chinese.contains(QStringLiteral("今天"))) << chinese.toStdString();
    // One new formatter for the new language, however many rows and calls ask for a date.
    EXPECT_EQ(UninstallerView::relativeDateFormatterBuilds(), builds + 1);
    // Apps are listed at this point; the label is read for its text alone, to show that the list's
    // fixed parts follow the language as well.
    EXPECT_EQ(labelText(view.get(), "uninstall.empty"), QStringLiteral("未找到应用"));
    // The same language again reuses the formatter.
    (void)UninstallerView::relativeDateText(now);
    EXPECT_EQ(UninstallerView::relativeDateFormatterBuilds(), builds + 1);
    // The language store is shared by the whole process, so English is put back for whatever runs
    // next.
    LanguageStore::shared().setSelectedLanguage("en");
}

// Walks through three states that normally pass too quickly to see: loading, measuring and
// finished, then measuring again after access is granted. Two separate gates hold the inventory
// and the scans, so each state stays until the test lets it go.
TEST(UninstallerViewTest, LoadingShowsNoHintAndMeasuringDisablesRows)
{
    UninstallerUiFixture f;
    f.fdaGranted = false;
    f.addApp("Editor", "com.example.editor");
    f.addApp("Viewer", "com.example.viewer");
    // Both gates are created before open(), since options() copies the pointers; a gate set
    // afterwards would hold nothing.
    f.inventoryGate = std::make_shared<Gate>();
    f.scanGate = std::make_shared<Gate>();
    auto view = f.open();
    settle();
    EXPECT_TRUE(find(*view, "uninstall.loading")->isVisible());
    // Access is already missing here, but the hint waits until loading is over.
    EXPECT_FALSE(find(*view, "uninstall.fdaHint")->isVisible());
    EXPECT_FALSE(find(*view, "uninstall.bottomProgress"));

    // Lets the inventory through while the scans are still held, which leaves the window with a
    // list of apps whose sizes are unknown.
    f.inventoryGate->open = true;
    ASSERT_TRUE(waitUntil([&] { return !view->store().state().apps.isEmpty(); }));
    settle();
    EXPECT_TRUE(find(*view, "uninstall.fdaHint")->isVisible());
    EXPECT_TRUE(find(*view, "uninstall.measuringBanner")->isVisible());
    // The expected text is built from the counts in the state instead of fixed numbers, so the
    // check is about the banner agreeing with the store.
    EXPECT_EQ(
        labelText(find(*view, "uninstall.measuringBanner"), QString()),
        UninstallInventoryFlow::measuringLabel(view->store().state().measuredCount,
                                               view->store().state().totalToMeasure));
    EXPECT_TRUE(find(*view, "uninstall.bottomProgress"));
    QWidget* row = find(*view, "uninstall.app.com.example.editor");
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->isEnabled());
    // The faded look comes from a graphics effect on the row, which must be gone again once the
    // row is enabled; both ends are checked in this test.
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(row->graphicsEffect());
    ASSERT_TRUE(effect);
    EXPECT_DOUBLE_EQ(effect->opacity(), 0.6);
    // click() refuses a disabled button, and the phase stays as it was, so no app can be opened
    // before measuring ends.
    EXPECT_FALSE(click(*view, "uninstall.app.com.example.editor"));
    EXPECT_EQ(view->store().state().phase, Phase::apps);
    // The search still works while measuring.
    QTest::keyClicks(find<QLineEdit>(*view, "uninstall.search"), "view");
    settle();
    EXPECT_FALSE(find(*view, "uninstall.app.com.example.editor"));
    EXPECT_TRUE(find(*view, "uninstall.app.com.example.viewer"));

    f.scanGate->open = true;
    ASSERT_TRUE(waitUntil([&] { return view->store().isIdle() && view->store().state().measuringFinished(); }));
    settle();
    EXPECT_FALSE(find(*view, "uninstall.measuringBanner")->isVisible());
    // The search text is still "view", so Viewer is the row to look at; Editor has none.
    row = find(*view, "uninstall.app.com.example.viewer");
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->isEnabled());
    EXPECT_FALSE(row->graphicsEffect());

    // Access granted meanwhile: the application's next activation drops the hint and measures again.
    f.fdaGranted = true;
    // The signal is emitted by hand because a test run cannot count on real window focus. Leaving
    // the application must change nothing: the hint stays even though access has been granted by
    // now.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    settle();
    EXPECT_TRUE(find(*view, "uninstall.fdaHint")->isVisible());
    // Closed again before the activation, so that the new measuring started by it stays visible
    // for the checks below.
    f.scanGate->open = false;
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    settle();
    EXPECT_TRUE(view->store().state().fdaGranted);
    EXPECT_FALSE(find(*view, "uninstall.fdaHint")->isVisible());
    EXPECT_TRUE(find(*view, "uninstall.measuringBanner")->isVisible());
    EXPECT_FALSE(find(*view, "uninstall.app.com.example.viewer")->isEnabled());
    // Lets the held scans finish; the wait that follows keeps the view and the fixture alive until
    // the store has no work left.
    f.scanGate->open = true;
    ASSERT_TRUE(waitUntil([&] { return view->store().isIdle(); }));
}

// The clear button goes by the raw text in the field, the list by the trimmed text. Three spaces
// show the difference: the button appears, yet both apps stay listed.
TEST(UninstallerViewTest, SearchTrimsAndClears)
{
    UninstallerUiFixture f;
    f.addApp("Editor", "com.example.editor");
    f.addApp("Viewer", "com.example.viewer");
    auto view = f.openMeasured();
    auto* search = find<QLineEdit>(*view, "uninstall.search");
    auto* clear = find<QToolButton>(*view, "uninstall.search.clear");
    EXPECT_FALSE(clear->isVisible());
    struct Case {
        const char* typed;
        bool editor, viewer, empty;
    };
    // The cases cover blanks alone, blanks around a word in capitals, a match in the bundle
    // identifier instead of the name, and no match at all.
    const Case cases[] = {
        {"   ", true, true, false},
        {"  VIEW ", false, true, false},
        {"com.example.edit", true, false, false},
        {"zzz", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // Empties the field first, since keyClicks() adds to what is there; otherwise the second
        // case would search for the first one's blanks as well.
        search->clear();
        QTest::keyClicks(search, c.typed);
        settle();
        EXPECT_TRUE(clear->isVisible());
        EXPECT_EQ(bool(find(*view, "uninstall.app.com.example.editor")), c.editor);
        EXPECT_EQ(bool(find(*view, "uninstall.app.com.example.viewer")), c.viewer);
        EXPECT_EQ(find(*view, "uninstall.empty")->isVisible(), c.empty);
        // Apps there are: a search that finds none is not told where apps were looked for.
        EXPECT_FALSE(find(*view, "uninstall.empty.sources")->isVisible());
        EXPECT_FALSE(find(*view, "uninstall.empty.noPackageKit")->isVisible());
    }
    ASSERT_TRUE(click(*view, "uninstall.search.clear"));
    // The button has to reset the store's query and the field together, or the list and the
    // visible text would disagree.
    EXPECT_EQ(view->store().state().query, "");
    EXPECT_EQ(search->text(), "");
    EXPECT_FALSE(clear->isVisible());
    EXPECT_TRUE(find(*view, "uninstall.app.com.example.editor") && find(*view, "uninstall.app.com.example.viewer"));
    EXPECT_EQ(labelText(view.get(), "uninstall.appsTotal"), fmt("uninstall.appsTotal", {2}));
}

// No app at all: the window says where it looked, and that PackageKit did not answer when it did not.
TEST(UninstallerViewTest, NoAppsSaysWhereItLookedAndWhetherPackageKitAnswered)
{
    // A new fixture and window per round, so that nothing shown in the first round can carry over
    // into the second.
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "PackageKit answered" : "PackageKit silent");
        UninstallerUiFixture f;
        UninstallerView::Options options = f.options();
        // Replaces the fixture's inventory with an empty listing that carries a report. The report
        // tells the window whether the package service answered, which an empty list alone cannot
        // say.
        options.store.inventory = [answered](const QString&) {
            return AppInventory::Listing({}, AppInventory::Report{.packageManagerAnswered = answered});
        };
        // Built by hand because open() would make its own options and lose the replacement. It is
        // declared after the fixture and so destroyed before it, which the pointers in the options
        // need.
        UninstallerView view([] {}, options);
        view.show();
        ASSERT_TRUE(waitUntil([&] { return view.store().isIdle() && !view.store().state().isLoadingApps; }));
        settle();
        EXPECT_TRUE(find(view, "uninstall.empty")->isVisible());
        EXPECT_TRUE(find(view, "uninstall.empty.sources")->isVisible());
        EXPECT_EQ(labelText(&view, "uninstall.empty.sources"), t("uninstall.empty.sources"));
        // The line above compares the label with the same lookup it is made from. A literal word
        // also shows that real text came out.
        EXPECT_TRUE(labelText(&view, "uninstall.empty.sources").contains("Flatpak"));
        // The two parts are independent: the places searched are named in both rounds, the remark
        // about the service just when it was silent.
        EXPECT_EQ(find(view, "uninstall.empty.noPackageKit")->isVisible(), !answered);
        EXPECT_TRUE(labelText(&view, "uninstall.empty.noPackageKit").contains("PackageKit"));
    }
}

// Rows learn which apps run from one look at the process list per build, and a running bundle shows its badge.
TEST(UninstallerViewTest, RunningBadgeFromOneProcessListing)
{
    UninstallerUiFixture f;
    f.runningApps = nullptr;  // the machine's real process list
    // An identifier of this test's own: other tests running at the same time start fixture apps of their own.
    const QString id = QStringLiteral("com.example.runningbadge%1").arg(QCoreApplication::applicationPid());
    const QString editor = f.addApp("Editor", id, "1.0", {}, "Editor");
    for (int i = 0; i < 2; ++i)
        f.addApp(QStringLiteral("Tool %1").arg(i, 2, 10, QChar(u'0')), QStringLiteral("com.example.tool%1").arg(i));
    const QString exe = editor + "/Contents/MacOS/Editor";
    // QFile::copy() does not overwrite an existing file, so the executable that came with the
    // fixture bundle has to go first.
    QFile::remove(exe);
    ASSERT_TRUE(QFile::copy(TARNWICK_UNINSTALL_FIXTURE_APP, exe));
    // The copy must be executable for its owner, or the process below could not start.
    QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcess process;
    process.start(exe, {});
    // Output from the program proves that it is up before the window takes its look at the process
    // list. Waiting for the start alone would say less.
    ASSERT_TRUE(process.waitForReadyRead(5000));

    auto view = f.openMeasured();
    QWidget* row = find(*view, "uninstall.app." + id);
    ASSERT_TRUE(row);
    QWidget* badge = row->findChild<QWidget*>("running");
    ASSERT_TRUE(badge);
    EXPECT_EQ(badge->toolTip(), t("uninstall.runningHint"));
    // The counterpart: an app from the same folder that was not started has no badge.
    EXPECT_FALSE(find(*view, "uninstall.app.com.example.tool0")->findChild<QWidget*>("running"));

    process.kill();
    // Waits for the process to be gone before the rebuild, because a process that is still listed
    // would keep its badge.
    process.waitForFinished(5000);
    view->store().setQuery("");  // any change rebuilds the rows
    settle();
    EXPECT_FALSE(find(*view, "uninstall.app." + id)->findChild<QWidget*>("running"));

    // With a counting process list: one listing for a whole rebuild of many rows.
    UninstallerUiFixture g;
    for (int i = 0; i < 6; ++i)
        g.addApp(QStringLiteral("App %1").arg(i, 2, 10, QChar(u'0')), QStringLiteral("com.example.app%1").arg(i));
    auto running = std::make_shared<FakeRunningApps>();
    // The two path fields are empty, so the badge for app3 cannot come from a bundle or executable
    // path.
    running->apps = {RunningApp{42, "com.example.app3", "App 03", {}, {}}};
    g.runningApps = running;
    auto second = g.openMeasured();
    // Opening the window has already caused some listings, so the test counts from here and not
    // from zero.
    const int before = running->listCalls;
    // A single blank differs from the empty query and so counts as a change, but it is trimmed for
    // matching. All six rows are therefore rebuilt, and the count still rises by one.
    second->store().setQuery(" ");
    settle();
    EXPECT_EQ(running->listCalls, before + 1);
    EXPECT_TRUE(find(*second, "uninstall.app.com.example.app3")->findChild<QWidget*>("running"));
    EXPECT_FALSE(find(*second, "uninstall.app.com.example.app4")->findChild<QWidget*>("running"));
}

// Checks how entries are grouped under headings. Entries of one kind share a section unless one
// lies in a desktop place and the other does not; the total is the sum of the sizes, or a dash if
// one size is not fully known or the sum is zero.
TEST(UninstallerViewTest, SectionsTotalsAndSharedBadge)
{
    const QString root = "/tmp/none";
    // Works on its own copy of the entry, so it can wrap a call to entry() inside the table.
    const auto onDesktop = [](FootprintEntry e) {
        e.desktopPlace = true;
        return e;
    };
    struct Case {
        const char* name;
        QList<FootprintEntry> entries;
        QStringList sections;  // "desktop." in front: the kind found in a Linux desktop's folders
        QStringList titles;    // English
        QStringList totals;
        bool note;
    };
    // In the first case the two caches of 5 and 7 make one section of 12, and the group container
    // alone brings up the note without being flagged as shared. In the second the 7 is a lower
    // bound, so no total is given, although the 5 is known.
    const Case cases[] = {
        {"three kinds in display order",
         {entry("<app>", FootprintKind::appBundle, 5, true, false, true), entry(root + "/c1", FootprintKind::caches, 5),
          entry(root + "/c2", FootprintKind::caches, 7), entry(root + "/g", FootprintKind::groupContainers, 9)},
         {"appBundle", "caches", "groupContainers"},
         {"Application", "Caches", "Group Containers"},
         {size(5), size(12), size(9)},
         true},
        {"a lower bound hides the total",
         {entry(root + "/c1", FootprintKind::caches, 5), entry(root + "/c2", FootprintKind::caches, 7, false)},
         {"caches"},
         {"Caches"},
         {"\u2014"},
         false},
        {"known but empty",
         {entry(root + "/l1", FootprintKind::logs, 0), entry(root + "/l2", FootprintKind::logs, 0)},
         {"logs"},
         {"Logs"},
         {"\u2014"},
         false},
        // The XDG folders and ~/.var/app go by the desktop's names, a Library folder of the same kind by its own.
        {"desktop places beside a Library folder",
         {entry(root + "/Library/Application Support/x", FootprintKind::appSupport, 3),
          onDesktop(entry(root + "/.local/share/x", FootprintKind::appSupport, 4)),
          onDesktop(entry(root + "/.config/x", FootprintKind::preferences, 5)),
          onDesktop(entry(root + "/.local/state/x", FootprintKind::savedState, 6)),
          onDesktop(entry(root + "/.var/app/x", FootprintKind::containers, 7)),
          onDesktop(entry(root + "/.config/autostart/x.desktop", FootprintKind::backgroundItems, 8))},
         {"appSupport", "desktop.appSupport", "desktop.preferences", "desktop.savedState", "desktop.containers",
          "desktop.backgroundItems"},
         {"Application Support", "Data", "Settings", "State", "Sandbox data", "Autostart and services"},
         {size(3), size(4), size(5), size(6), size(7), size(8)},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FootprintWindow w(c.entries);
        // Asks for the groups directly as well as through the window, so that a wrong order can be
        // told from a wrong heading.
        const auto groups = UninstallerView::kindGroups(*w.store().state().footprint);
        ASSERT_EQ(groups.size(), c.sections.size());
        for (qsizetype i = 0; i < groups.size(); ++i) {
            // Rebuilds the section's identifier from kind and place. Without the prefix,
            // application support in a Library folder and in the desktop's data folder would have
            // the same name and could not be found separately.
            EXPECT_EQ((groups[i].desktopPlace ? "desktop." : "") + rawValue(groups[i].kind), c.sections[i]);
            QWidget* header = find(*w.view, "uninstall.section." + c.sections[i]);
            ASSERT_TRUE(header);
            EXPECT_EQ(labelText(header, "title"), c.titles[i]);
            EXPECT_EQ(labelText(header, "total"), c.totals[i]);
            EXPECT_EQ(bool(header->findChild<QWidget*>("shared")), c.sections[i] == "groupContainers");
        }
        auto* list = find<LazyColumn>(*w.view, "uninstall.footprintList");
        // The list builds its widgets lazily, so the last one is requested by index instead of
        // being searched for by name. Checking the last position also shows that nothing comes
        // after the note.
        ASSERT_TRUE(list);
        // The note on shared folders closes the list only where one is listed.
        EXPECT_EQ(list->builtWidget(list->count() - 1)->objectName() == "uninstall.sharedNote", c.note);
    }

    // An item another listed app would claim too carries the badge on its own line, and starts unticked.
    FootprintEntry both = entry(root + "/shared", FootprintKind::caches, 5);
    // Here the flag sits on one entry of an ordinary kind. It brings up the badge and the note for
    // that entry, and keeps it out of the default selection, while its neighbour of the same kind
    // stays ticked.
    both.shared = true;
    FootprintWindow w({entry(root + "/own", FootprintKind::caches, 5), both});
    ASSERT_TRUE(line(*w.view, root + "/shared"));
    EXPECT_TRUE(find(*w.view, "uninstall.sharedNote"));
    EXPECT_TRUE(line(*w.view, root + "/shared")->findChild<QWidget*>("shared"));
    EXPECT_FALSE(line(*w.view, root + "/own")->findChild<QWidget*>("shared"));
    EXPECT_EQ(checkboxSymbol(*w.view, root + "/shared"), "square");
    EXPECT_EQ(checkboxSymbol(*w.view, root + "/own"), "checkmark.square.fill");
}

// The sizes are chosen so that every sum tells which items are in it: 3000 for the bundle, 1000
// for the folder and 2000 for the file, whose size is a lower bound.
TEST(UninstallerViewTest, LinesBoxesAndBottomBarFollowTheSelection)
{
    const QString dir = "/tmp/none";
    const FootprintEntry folder = entry(dir + "/Support", FootprintKind::appSupport, 1000, true, false, true);
    const FootprintEntry file = entry(dir + "/prefs.plist", FootprintKind::preferences, 2000, false);
    FootprintWindow w({entry("<app>", FootprintKind::appBundle, 3000, true, false, true), folder, file});
    const QString app = w.appPath;

    // No chevron on the bundle or a file; both keep the square so names line up.
    EXPECT_TRUE(line(*w.view, app)->findChild<QWidget*>("noDisclosure"));
    EXPECT_TRUE(line(*w.view, file.path)->findChild<QWidget*>("noDisclosure"));
    EXPECT_TRUE(line(*w.view, folder.path)->findChild<QToolButton*>("disclosure"));
    // The line shows a dash for a size that is a lower bound, while the bottom bar still adds the
    // 2000 and marks the sum with a plus.
    EXPECT_EQ(labelText(line(*w.view, file.path), "size"), "\u2014");
    EXPECT_EQ(labelText(line(*w.view, folder.path), "size"), size(1000));
    EXPECT_EQ(labelText(line(*w.view, folder.path), "name"), "Support");

    // Both helpers look their widget up at every call, because a change of the selection may
    // replace it.
    auto summary = [&] { return labelText(w.view.get(), "uninstall.selected"); };
    auto execute = [&] { return find<QAbstractButton>(*w.view, "uninstall.execute"); };
    struct Step {
        const char* name;
        std::function<void()> act;
        QStringList boxes;  // app, folder, file
        QString summary, button;
        bool enabled;
    };
    // The steps build on one another, so their order matters. All three give 6000 with a plus;
    // without the bundle 3000 with a plus remains, and the button speaks of leftovers; without the
    // file it is 1000 and the plus goes, as the unknown size is no longer included. With nothing
    // selected the button is disabled.
    const Step steps[] = {
        {"default: everything",
         [] {},
         {"checkmark.square.fill", "checkmark.square.fill", "checkmark.square.fill"},
         fmt("uninstall.selected", {3, size(6000) + "+"}),
         t("uninstall.uninstall"),
         true},
        {"untick the bundle",
         [&] { line(*w.view, app)->findChild<QToolButton*>("checkbox")->click(); },
         {"square", "checkmark.square.fill", "checkmark.square.fill"},
         fmt("uninstall.selected", {2, size(3000) + "+"}),
         t("uninstall.cleanLeftovers"),
         true},
        {"untick the file",
         [&] { line(*w.view, file.path)->findChild<QToolButton*>("checkbox")->click(); },
         {"square", "checkmark.square.fill", "square"},
         fmt("uninstall.selected", {1, size(1000)}),
         t("uninstall.cleanLeftovers"),
         true},
        {"deselect all",
         [&] { find<QAbstractButton>(*w.view, "uninstall.deselectAll")->click(); },
         {"square", "square", "square"},
         fmt("uninstall.selected", {0, size(0)}),
         t("uninstall.cleanLeftovers"),
         false},
        {"select all",
         [&] { find<QAbstractButton>(*w.view, "uninstall.selectAll")->click(); },
         {"checkmark.square.fill", "checkmark.square.fill", "checkmark.square.fill"},
         fmt("uninstall.selected", {3, size(6000) + "+"}),
         t("uninstall.uninstall"),
         true},
    };
    // After each step the boxes, the summary and the button are checked together, since all three
    // are views of the same selection.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        s.act();
        settle();
        EXPECT_EQ(checkboxSymbol(*w.view, app), s.boxes[0]);
        EXPECT_EQ(checkboxSymbol(*w.view, folder.path), s.boxes[1]);
        EXPECT_EQ(checkboxSymbol(*w.view, file.path), s.boxes[2]);
        EXPECT_EQ(summary(), s.summary);
        ASSERT_TRUE(execute());
        EXPECT_EQ(execute()->text(), s.button);
        EXPECT_EQ(execute()->isEnabled(), s.enabled);
    }

    // Reveal hands the path to the file manager.
    line(*w.view, file.path)->findChild<QToolButton*>("reveal")->click();
    ASSERT_EQ(w.f.launcher.shown().size(), 1);
    // One request with one file address: the entry itself is passed on, not the folder it lies in.
    EXPECT_EQ(w.f.launcher.shown().first(), QList<QUrl>{QUrl::fromLocalFile(file.path)});
}

// Two states that could be mixed up: a scan that did not finish and a scan that found nothing. The
// first offers a retry and hides what was found, the second says that there is nothing.
TEST(UninstallerViewTest, IncompleteAndEmptyFootprints)
{
    {
        // The second argument marks the footprint as incomplete. Its one entry must not be shown
        // or removable, because a partial list could pass for the whole.
        FootprintWindow w({entry("/tmp/none/c", FootprintKind::caches, 5)}, false);
        EXPECT_TRUE(find(*w.view, "uninstall.scanIncomplete")->isVisible());
        EXPECT_FALSE(line(*w.view, "/tmp/none/c"));
        EXPECT_FALSE(find<QAbstractButton>(*w.view, "uninstall.execute")->isEnabled());
        ASSERT_TRUE(click(*w.view, "uninstall.retryScan"));
        // click() also runs events, so a quick scan may already be over here; both phases are
        // accepted, and the wait below settles the matter.
        EXPECT_TRUE(w.store().state().phase == Phase::scanning || w.store().state().phase == Phase::footprint);
        ASSERT_TRUE(waitUntil([&] { return w.store().state().phase == Phase::footprint; }));
    }
    {
        FootprintWindow w({});
        EXPECT_TRUE(find(*w.view, "uninstall.footprintEmpty")->isVisible());
        EXPECT_FALSE(find(*w.view, "uninstall.scanIncomplete")->isVisible());
        EXPECT_FALSE(find(*w.view, "uninstall.sharedNote"));
    }
    // A real scan that runs out of time.
    UninstallerUiFixture f;
    f.addApp("Editor", "com.example.editor");
    auto view = f.openMeasured();
    // Set after the first window was opened, so that window measured without a gate. The options
    // made below pick up both the closed gate and the short timeout for the second window.
    f.scanGate = std::make_shared<Gate>();
    f.scanTimeout = std::chrono::milliseconds(50);
    auto options = f.options();
    auto slow = std::make_unique<UninstallerView>([] {}, options);
    slow->show();
    // The store becomes idle although the gate is closed, because scans are given up after 50 ms.
    ASSERT_TRUE(waitUntil([&] { return slow->store().isIdle() && !slow->store().state().apps.isEmpty(); }));
    slow->store().selectApp(slow->store().state().apps.value(0));
    ASSERT_TRUE(waitUntil([&] { return slow->store().state().phase == Phase::footprint; }));
    settle();
    EXPECT_TRUE(find(*slow, "uninstall.scanIncomplete")->isVisible());
    // The callbacks that were given up may still be waiting in the gate; opening it lets them
    // return before the fixture goes.
    f.scanGate->open = true;
    ASSERT_TRUE(waitUntil([&] { return slow->store().isIdle(); }));
}

// Opens a folder and then a folder inside it, with the listing held back each time, so the loading
// row can be seen at both levels. It then checks the order of the lines and how the box of a
// parent follows its children.
TEST(UninstallerViewTest, ExpansionAndLoadingRowsAtTwoDepths)
{
    UninstallerUiFixture f;
    f.addApp("Editor", "com.example.editor");
    const QString top = f.home.path("Library/Application Support/Editor");
    // With 100,000 bytes against 20 in the subfolder, the order of the children by size is beyond
    // doubt, whatever the disk adds per file.
    f.home.writeFile("Library/Application Support/Editor/a.txt", QByteArray(100'000, 'a'));
    f.home.writeFile("Library/Application Support/Editor/sub/deep.txt", QByteArray(20, 'd'));
    // Set before the window opens, because options() installs the held listing just when a gate
    // exists.
    f.listGate = std::make_shared<Gate>();
    auto view = f.openMeasured();
    view->store().selectApp(view->store().state().apps.value(0));
    ASSERT_TRUE(waitUntil([&] { return view->store().state().phase == Phase::footprint; }));
    settle();
    ASSERT_TRUE(line(*view, top));

    // A failed assertion in here leaves this lambda and not the test, so the checks after each
    // call have to notice a folder that did not open.
    auto expand = [&](const QString& path) {
        auto* chevron = line(*view, path)->findChild<QToolButton*>("disclosure");
        ASSERT_TRUE(chevron);
        chevron->click();
        settle();
    };
    // The left margin grows by 16 per level from a base of 4, which gives the 4, 20 and 36 checked
    // below.
    auto indent = [&](const QString& path) { return line(*view, path)->layout()->contentsMargins().left(); };

    expand(top);
    EXPECT_TRUE(find(*view, "uninstall.loadingItems." + top));
    EXPECT_FALSE(line(*view, top + "/a.txt"));
    // The arrow already offers to collapse while the children are still loading, so opening counts
    // from the click and not from the arrival of the list.
    EXPECT_EQ(line(*view, top)->findChild<QToolButton*>("disclosure")->toolTip(), t("uninstall.collapse"));
    f.listGate->open = true;
    ASSERT_TRUE(waitUntil([&] { return view->store().state().loadingPaths.isEmpty(); }));
    settle();
    EXPECT_FALSE(find(*view, "uninstall.loadingItems." + top));
    ASSERT_TRUE(line(*view, top + "/a.txt") && line(*view, top + "/sub"));
    EXPECT_EQ(indent(top), 4);
    EXPECT_EQ(indent(top + "/sub"), 20);
    EXPECT_EQ(line(*view, top + "/sub")->property("depth").toInt(), 1);

    // The same gate is closed again, which holds the listing of the subfolder while the first
    // level stays as it was.
    f.listGate->open = false;
    expand(top + "/sub");
    EXPECT_TRUE(find(*view, "uninstall.loadingItems." + top + "/sub"));
    f.listGate->open = true;
    ASSERT_TRUE(waitUntil([&] { return view->store().state().loadingPaths.isEmpty(); }));
    settle();
    ASSERT_TRUE(line(*view, top + "/sub/deep.txt"));
    EXPECT_EQ(indent(top + "/sub/deep.txt"), 36);

    // Lines follow depth first: the folder, its larger child first, then the folder with the grandchild under it.
    QList<UninstallerView::FootprintRow> rows;
    // Starts at the top folder with depth 0 and fills the list with it and its open descendants,
    // without going through widgets.
    view->appendRows(view->store().state().entryIndex.value(top), 0, rows);
    QStringList order;
    for (const auto& r : rows)
        order << r.entry.path.mid(top.size()) + ':' + QString::number(r.depth);
    EXPECT_EQ(order, (QStringList{":0", "/a.txt:1", "/sub:1", "/sub/deep.txt:2"}));

    // Unticking a child leaves the folder partial.
    line(*view, top + "/a.txt")->findChild<QToolButton*>("checkbox")->click();
    settle();
    // The folder is neither ticked nor unticked now: one child is out, the subfolder is still in.
    // The tooltip explains this third symbol, and a plain box has none.
    EXPECT_EQ(checkboxSymbol(*view, top), "minus.square.fill");
    EXPECT_EQ(line(*view, top)->findChild<QToolButton*>("checkbox")->toolTip(), t("uninstall.partial"));
    EXPECT_EQ(line(*view, top + "/a.txt")->findChild<QToolButton*>("checkbox")->toolTip(), "");

    expand(top);  // collapses both levels
    EXPECT_FALSE(line(*view, top + "/sub"));
    // The grandchild has to go with its parent, even though the subfolder was open in its own
    // right.
    EXPECT_FALSE(line(*view, top + "/sub/deep.txt"));
    ASSERT_TRUE(waitUntil([&] { return view->store().isIdle(); }));
}

// Compares the title and the lines of the question with the selection behind it, once through the
// view's functions and once in the dialog that is really shown. Each case ends with cancel, which
// must leave the phase and the selection alone.
TEST(UninstallerViewTest, ConfirmationTitleAndMessageLines)
{
    const QString d = "/tmp/none";
    struct Case {
        const char* name;
        QList<FootprintEntry> entries;
        bool bundleSelected;
        bool helperReady;
        QString title;
        QStringList lines;
    };
    // The title depends on whether the bundle is selected, the count and size on what is. The
    // first case gives 2 items and 1000 + 2000 = 3000; without the bundle there is 1 item of 2000,
    // with a plus because that size is a lower bound; the last gives 2000 + 10 = 2010 and a second
    // line for the one item that needs the helper.
    const Case cases[] = {
        {"bundle and leftovers",
         {entry("<app>", FootprintKind::appBundle, 1000, true, false, true),
          entry(d + "/c", FootprintKind::caches, 2000)},
         true,
         false,
         fmt("uninstall.confirm.title", {"Editor"}),
         {fmt("uninstall.confirm.message", {2, size(3000)})}},
        {"leftovers only",
         {entry("<app>", FootprintKind::appBundle, 1000, true, false, true),
          entry(d + "/c", FootprintKind::caches, 2000, false)},
         false,
         false,
         t("uninstall.confirmLeftovers.title"),
         {fmt("uninstall.confirm.message", {1, size(2000) + "+"})}},
        {"admin items with the helper ready",
         {entry(d + "/c", FootprintKind::caches, 2000), entry(d + "/s", FootprintKind::appSupport, 10, true, true)},
         false,
         true,
         t("uninstall.confirmLeftovers.title"),
         {fmt("uninstall.confirm.message", {2, size(2010)}), fmt("uninstall.confirm.adminNote", {1})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FootprintWindow w(c.entries);
        if (c.helperReady) {
            // Changing the fake service is not enough, the store has to be asked to look again.
            // Without a ready helper the button would bring up the helper dialog instead of the
            // confirmation.
            w.f.services->current = HelperServiceStatus::enabled;
            w.store().refreshPermissions();
            ASSERT_TRUE(waitUntil([&] { return w.store().state().helperReady; }));
        }
        if (!c.bundleSelected) {
            // The selection is copied, changed and set back as a whole. In the last case there is
            // no bundle to take out, so the step leaves the selection as it was.
            FootprintSelection s = w.store().state().selection;
            s.paths.remove(w.appPath);
            w.store().setSelection(s);
        }
        settle();
        EXPECT_EQ(w.view->confirmationTitle(), c.title);
        EXPECT_EQ(w.view->confirmationMessage(), c.lines.join('\n'));
        ASSERT_TRUE(click(*w.view, "uninstall.execute"));
        QMessageBox* box = visibleBox(*w.view, "uninstall.confirm.dialog");
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text(), c.title);
        EXPECT_EQ(box->informativeText(), c.lines.join('\n'));
        const FootprintSelection before = w.store().state().selection;
        ASSERT_TRUE(click(*box, "uninstall.confirm.cancel"));
        EXPECT_FALSE(w.view->showConfirm());
        EXPECT_EQ(w.store().state().phase, Phase::footprint);
        EXPECT_EQ(w.store().state().selection, before);
    }

    // A running app adds its warning, even when only leftovers are selected.
    UninstallerUiFixture f;
    auto running = std::make_shared<FakeRunningApps>();
    f.runningApps = running;
    const QString app = f.addApp("Editor", "com.example.editor");
    // The running app is given with the path of the fixture bundle, which exists although the
    // footprint below does not contain it.
    running->apps = {RunningApp{7, "com.example.editor", "Editor", app, app + "/Contents/MacOS/Editor"}};
    auto options = f.options();
    // A fixed footprint with one cache and no bundle, so the warning cannot depend on the bundle
    // being selected.
    options.store.footprintScanner = fixedFootprint({entry(d + "/c", FootprintKind::caches, 2000)});
    UninstallerView view([] {}, options);
    ASSERT_TRUE(openFirstApp(view));
    EXPECT_EQ(view.confirmationMessage(),
              "1 item (2.0 KB) will be moved to the Trash.\n" + t("uninstall.confirm.runningWarning"));
    EXPECT_TRUE(find(view, "uninstall.runningHint"));
}

// With items that need the helper and no helper ready, the uninstall button leads to a different
// dialog. The test takes the way through it twice, first cancelling and then enabling, and checks
// that the confirmation appears only after a further click.
TEST(UninstallerViewTest, HelperPromptInsteadOfConfirmation)
{
    const QString d = "/tmp/none";
    // One entry is ordinary and two need the helper, so the hint has to say 2, not 3.
    FootprintWindow w({entry(d + "/c", FootprintKind::caches, 2000),
                       entry(d + "/s", FootprintKind::appSupport, 10, true, true),
                       entry(d + "/t", FootprintKind::appSupport, 10, true, true)});
    // Banner with the number of top-level items that need the helper.
    QWidget* banner = find(*w.view, "uninstall.helperBanner");
    ASSERT_TRUE(banner);
    EXPECT_EQ(labelText(banner, "message"), fmt("uninstall.helperHint", {2}));
    EXPECT_TRUE(line(*w.view, d + "/s")->findChild<QLabel*>("lock"));
    EXPECT_EQ(line(*w.view, d + "/s")->findChild<QLabel*>("lock")->toolTip(), t("results.helperNeeded"));
    EXPECT_FALSE(line(*w.view, d + "/c")->findChild<QLabel*>("lock"));

    // Cancelling changes nothing.
    ASSERT_TRUE(click(*w.view, "uninstall.execute"));
    EXPECT_FALSE(visibleBox(*w.view, "uninstall.confirm.dialog"));
    QMessageBox* box = visibleBox(*w.view, "uninstall.helper.dialog");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), t("uninstall.helper.title"));
    EXPECT_EQ(box->informativeText(), fmt("uninstall.helper.message", {2}));
    const FootprintSelection before = w.store().state().selection;
    ASSERT_TRUE(click(*box, "uninstall.helper.cancel"));
    EXPECT_FALSE(w.view->showHelperPrompt());
    // No call at all reached the service, so cancelling did not even begin a registration.
    EXPECT_TRUE(w.f.services->calls.isEmpty());
    EXPECT_EQ(w.store().state().selection, before);
    EXPECT_EQ(w.store().state().phase, Phase::footprint);

    // Enabling registers the helper and opens its guide; the confirmation does not follow by itself. The
    // registration waits for approval until the test gives it, so the guide cannot have closed already.
    w.f.services->enableOnRegister = false;
    ASSERT_TRUE(click(*w.view, "uninstall.execute"));
    box = visibleBox(*w.view, "uninstall.helper.dialog");
    ASSERT_TRUE(box);
    ASSERT_TRUE(click(*box, "uninstall.helper.enable"));
    // Registration runs in the background; the guide is checked once the store reports that it has
    // ended.
    ASSERT_TRUE(waitUntil([&] { return !w.store().enablingHelper(); }));
    settle();
    EXPECT_TRUE(w.f.services->calls.contains("register"));
    EXPECT_TRUE(w.view->showHelperGuide());
    EXPECT_FALSE(visibleBox(*w.view, "uninstall.confirm.dialog"));
    // The guide sees the helper enabled and closes; the store refreshes, the banner goes.
    w.f.services->current = HelperServiceStatus::enabled;
    ASSERT_TRUE(waitUntil([&] { return !w.view->showHelperGuide(); }));
    settle();
    EXPECT_TRUE(w.store().state().helperReady);
    EXPECT_FALSE(find(*w.view, "uninstall.helperBanner"));
    ASSERT_TRUE(click(*w.view, "uninstall.execute"));
    EXPECT_TRUE(visibleBox(*w.view, "uninstall.confirm.dialog"));
    // The same two items that caused the helper dialog now appear as a note in the ordinary
    // question.
    EXPECT_TRUE(w.view->confirmationMessage().endsWith(fmt("uninstall.confirm.adminNote", {2})));

    // The banner's button takes the same way: register, then the guide.
    FootprintWindow b({entry(d + "/s", FootprintKind::appSupport, 10, true, true)});
    QWidget* helperBanner = find(*b.view, "uninstall.helperBanner");
    ASSERT_TRUE(helperBanner);
    helperBanner->findChild<QAbstractButton*>("action")->click();
    settle();
    EXPECT_TRUE(b.f.services->calls.contains("register"));
    EXPECT_TRUE(b.view->showHelperGuide());
    ASSERT_TRUE(waitUntil([&] { return !b.view->showHelperGuide(); }));
}

// Runs the uninstall with a fake cleaner that fails for chosen paths, and checks title, icon,
// reasons and counts on the result page. Failures are mapped from path to message, so one table
// covers complete, partial and entirely failed runs.
TEST(UninstallerViewTest, ResultTitlesReasonsAndCounts)
{
    const QString d = "/tmp/none";
    struct Case {
        const char* name;
        bool bundle;
        QMap<QString, QString> failing;
        QString title;
        bool succeeded;
        QStringList reasons;
    };
    // The helper's message is taken from the text table, because the window recognises this reason
    // and treats it apart from the others.
    const QString helperRequired = UninstallerView::text("clean.error.helperRequired");
    const auto said = [](const QString& words) { return "The system reported: " + words; };
    // At most two reasons are shown, in alphabetical order: of zeta, alpha and mid, the last two
    // remain. The helper's message does not count among them, so in the last case alpha and zeta
    // are both shown, and the helper gets its own line and button.
    const Case cases[] = {
        {"removed, no failures", true, {}, t("uninstall.done.title"), true, {}},
        {"leftovers, no failures", false, {}, t("done.title"), true, {}},
        // The reasons are the system's words, set in a sentence of the interface language.
        {"removed, failures", true, {{d + "/c", "zeta"}}, t("uninstall.done.partialTitle"), false, {said("zeta")}},
        {"kept, three reasons",
         false,
         {{d + "/c", "zeta"}, {d + "/s", "alpha"}, {d + "/t", "mid"}},
         t("uninstall.done.failedTitle"),
         false,
         {said("alpha"), said("mid")}},
        {"kept, two reasons and the helper",
         false,
         {{d + "/c", "zeta"}, {d + "/s", "alpha"}, {d + "/t", helperRequired}},
         t("uninstall.done.failedTitle"),
         false,
         {said("alpha"), said("zeta")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto cleaner = std::make_shared<FakeCleaner>();
        cleaner->failing = c.failing;
        FootprintWindow w({entry("<app>", FootprintKind::appBundle, 1000, true, false, true),
                           entry(d + "/c", FootprintKind::caches, 2000), entry(d + "/s", FootprintKind::appSupport, 10),
                           entry(d + "/t", FootprintKind::appSupport, 10)},
                          true, cleaner);
        // The bundle is ticked by default, so the cases about leftovers have to take it out before
        // the button is pressed.
        if (!c.bundle) {
            FootprintSelection s = w.store().state().selection;
            s.paths.remove(w.appPath);
            w.store().setSelection(s);
            settle();
        }
        ASSERT_TRUE(click(*w.view, "uninstall.execute"));
        ASSERT_TRUE(click(*visibleBox(*w.view, "uninstall.confirm.dialog"), "uninstall.confirm"));
        ASSERT_TRUE(waitUntil([&] { return w.store().state().phase == Phase::done; }));
        settle();
        EXPECT_EQ(w.view->resultSucceeded(), c.succeeded);
        EXPECT_EQ(labelText(w.view.get(), "uninstall.result.title"), c.title);
        EXPECT_EQ(find<QLabel>(*w.view, "uninstall.result.icon")->property("symbol").toString(),
                  c.succeeded ? "checkmark.circle.fill" : "exclamationmark.triangle.fill");
        QStringList shown;
        // Collects all labels of that name in the order in which they are found, so the comparison
        // covers number and order along with the words.
        for (auto* label : w.view->findChildren<QLabel*>("uninstall.result.reason"))
            shown << label->text();
        EXPECT_EQ(shown, c.reasons);
        // Four items with the bundle and three without, less the failed ones: 4 - 1 = 3 in the
        // partial case, 3 - 3 = 0 where all the leftovers fail.
        const int moved = (c.bundle ? 4 : 3) - int(c.failing.size());
        EXPECT_EQ(labelText(w.view.get(), "uninstall.result.message"),
                  moved > 0 ? fmt("uninstall.done.msg", {moved, size(w.store().state().resultBytes)}) : "<none>");
        EXPECT_EQ(bool(find(*w.view, "uninstall.result.trustNote")), moved > 0);
        EXPECT_EQ(labelText(w.view.get(), "uninstall.result.failures"),
                  c.failing.isEmpty() ? "<none>" : fmt("uninstall.done.failures", {qint64(c.failing.size())}));
        // The button to enable the helper depends on the reason and not on the number of failures:
        // three ordinary failures do not bring it up.
        const bool helper = c.failing.values().contains(helperRequired);
        EXPECT_EQ(bool(find(*w.view, "uninstall.result.enableHelper")), helper);
        if (helper) {
            EXPECT_EQ(labelText(w.view.get(), "uninstall.result.helperRequired"),
                      fmt("uninstall.done.helperRequired", {1}));
            // From the result page the way is the same as from the banner: register, open the
            // guide, and close it once the helper is enabled.
            ASSERT_TRUE(click(*w.view, "uninstall.result.enableHelper"));
            EXPECT_TRUE(w.f.services->calls.contains("register"));
            EXPECT_TRUE(w.view->showHelperGuide());
            ASSERT_TRUE(waitUntil([&] { return !w.view->showHelperGuide(); }));
        }
    }

    // Nothing moved at all: neither the count nor the trust note.
    auto cleaner = std::make_shared<FakeCleaner>();
    // The footprint has a single entry and it fails, so 1 - 1 = 0 items are moved, this time
    // without a bundle in the list at all.
    cleaner->failing = {{d + "/c", "zeta"}};
    FootprintWindow w({entry(d + "/c", FootprintKind::caches, 2000)}, true, cleaner);
    ASSERT_TRUE(click(*w.view, "uninstall.execute"));
    ASSERT_TRUE(click(*visibleBox(*w.view, "uninstall.confirm.dialog"), "uninstall.confirm"));
    ASSERT_TRUE(waitUntil([&] { return w.store().state().phase == Phase::done; }));
    settle();
    EXPECT_FALSE(find(*w.view, "uninstall.result.message"));
    EXPECT_FALSE(find(*w.view, "uninstall.result.trustNote"));
}

/*
 * Drives the uninstaller window on fixture apps and checks what it shows: confirmation and result
 * texts, the bottom bar and its keys, the access guide, icons, odd names and versions, long lists
 * and the Chinese texts. A test first puts its fakes, gates and adjusting hooks into the fixture,
 * then builds the view and moves it from the app list over the footprint to the result. Work
 * behind the store ends in its own time, so tests wait for a phase, an idle store or a text, and
 * call settle() where widgets have to catch up before they are read.
 */
#include "UninstallerViewTestSupport.h"
#include "support/OneLanguage.h"

#include <QTextLayout>

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::test;
using namespace tarnwick::uninstallerviewtest;
using tarnwick::test::OneLanguage;

namespace {

// Removes without asking anything of the system.
struct QuietRemover final : AppRemover {
    // Both steps succeed, so a run gets to its result and the texts differ only by the kind of the
    // app's source.
    std::expected<void, Error> prepare(const Record&) const override { return {}; }
    std::expected<void, Error> remove(const Record&) const override { return {}; }
};

// Others need the package: the answer comes a moment after the footprint is shown.
struct NeededPackageRemover final : AppRemover {
    // Holds the worker inside dependents() until the test opens it. It is shared, so the test can
    // open it through its own pointer to the remover.
    std::shared_ptr<Gate> answer = std::make_shared<Gate>();
    std::expected<void, Error> prepare(const Record&) const override
    {
        // Names one package only, while dependents() names two. The test expects both in the
        // warning, so a text built from this error alone would not match.
        return std::unexpected(Error{Error::Kind::packageNeeded, {}, {"atlas-plugin"}});
    }
    std::expected<void, Error> remove(const Record&) const override { return {}; }
    QStringList dependents(const Record&) const override
    {
        // Blocks the calling thread, so the footprint can be on screen while this answer is still
        // out.
        answer->wait();
        return {"atlas-plugin", "atlas-extra"};
    }
};

}  // namespace

// A package's row is named by the package and marked as asking for an administrator; that other packages need
// it is said in the confirmation, also in one that opened before the answer came.
TEST(UninstallerViewTest, APackageOthersNeedIsSaidInTheConfirmation)
{
    UninstallerUiFixture f;
    f.addApp("Atlas", "atlas");
    auto remover = std::make_shared<NeededPackageRemover>();
    f.remover = remover;
    // Whatever fails on the way, the worker asking for the answer is let go.
    const std::unique_ptr<Gate, void (*)(Gate*)> release(remover->answer.get(), [](Gate* g) { g->open = true; });
    f.adjustApps = [](QList<Record>& records) {
        for (Record& r : records) {
            r.source.kind = AppInventory::AppKind::package;
            r.source.packageId = "atlas;2.0;all;installed";
        }
    };
    auto options = f.options();
    // The footprint is ready at once, which leaves the dependents as the one late answer in this
    // test.
    options.store.footprintScanner = [](const Record& app) {
        FootprintEntry package = entry(app.url, FootprintKind::appBundle, 4000, true, false, false);
        package.title = "atlas";
        package.removerAsksAdmin = true;
        return QtFuture::makeReadyFuture(AppFootprint{.app = app, .entries = {package}, .isComplete = true});
    };
    UninstallerView view([] {}, options);
    ASSERT_TRUE(openFirstApp(view));
    // Looked up by path, since the name on the row is what is being tested.
    const QWidget* row = line(view, view.store().state().footprint->entries.first().path);
    ASSERT_TRUE(row);
    // The app is called Atlas and the package atlas, so the first letter tells which of the two
    // names the row took.
    EXPECT_EQ(row->findChild<ElidedLabel*>("name")->text(), "atlas");
    ASSERT_TRUE(row->findChild<QLabel*>("lock"));
    EXPECT_EQ(row->findChild<QLabel*>("lock")->toolTip(), t("uninstall.adminPrompt"));

    const QString warning = fmt("uninstall.confirm.packageNeeded", {"atlas", "atlas-plugin, atlas-extra"});
    // The gate is still closed here. Without this check the later one could pass on a warning that
    // had been there from the start.
    EXPECT_FALSE(view.confirmationMessage().contains(warning));
    ASSERT_TRUE(click(view, "uninstall.execute"));
    QMessageBox* box = visibleBox(view, "uninstall.confirm.dialog");
    ASSERT_TRUE(box);
    remover->answer->open = true;
    // The box is already open, so its text has to change in place once the answer arrives.
    ASSERT_TRUE(waitUntil([&] { return box->informativeText().contains(warning); }));
    EXPECT_TRUE(view.confirmationMessage().endsWith(warning));
}

// An app the flatpak tool or the package manager removes says so before it goes, since it cannot come back
// from the Trash, and the result tells which way it went.
TEST(UninstallerViewTest, ConfirmationAndResultSayWhichWayTheAppGoes)
{
    const QString d = "/tmp/none";
    // An empty note means the confirmation is the plain message with no extra line. The expected
    // package name has U+2011, the hyphen that allows no line break, where the package id below
    // has an ordinary one.
    const struct {
        AppInventory::AppKind kind;
        QString note;
        QString result;
    } cases[] = {
        {AppInventory::AppKind::flatpak, t("uninstall.confirm.viaFlatpak"),
         fmt("uninstall.done.viaFlatpak", {"Editor"})},
        {AppInventory::AppKind::package, fmt("uninstall.confirm.viaPackage", {"editor\u2011suite"}),
         "Editor was removed by the package manager (package editor\u2011suite)."},
        {AppInventory::AppKind::appImage, QString(), fmt("uninstall.done.viaTrash", {"Editor"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.kind));
        // A fixture of its own for each case, so no record, remover or result carries over from
        // the kind before.
        UninstallerUiFixture f;
        f.addApp("Editor", "com.example.editor");
        f.remover = std::make_shared<QuietRemover>();
        f.cleaner = std::make_shared<FakeCleaner>();
        f.adjustApps = [kind = c.kind](QList<Record>& records) {
            for (Record& r : records) {
                r.source.kind = kind;
                // The package name is the part before the first semicolon:
                // "editor-suite;2.0;all;installed" gives editor-suite. It differs from the app's
                // name Editor, so the texts show which of the two they use. The other kinds get
                // the same id and must not mention it.
                r.source.packageId = "editor-suite;2.0;all;installed";
            }
        };
        auto options = f.options();
        options.store.footprintScanner = [d](const Record& app) {
            FootprintEntry bundle = entry(app.url, FootprintKind::appBundle, 1000, true, false, true);
            return QtFuture::makeReadyFuture(AppFootprint{
                .app = app, .entries = {bundle, entry(d + "/c", FootprintKind::caches, 2000)}, .isComplete = true});
        };
        UninstallerView view([] {}, options);
        ASSERT_TRUE(openFirstApp(view));
        // Two entries are chosen, the bundle with 1000 bytes and the cache with 2000, so the
        // message counts 2 items and 3000 bytes.
        const QString base = fmt("uninstall.confirm.message", {2, size(3000)});
        EXPECT_EQ(view.confirmationMessage(), c.note.isEmpty() ? base : base + '\n' + c.note);
        ASSERT_TRUE(click(view, "uninstall.execute"));
        ASSERT_TRUE(click(*visibleBox(view, "uninstall.confirm.dialog"), "uninstall.confirm"));
        ASSERT_TRUE(waitUntil([&] { return view.store().state().phase == Phase::done; }));
        settle();
        EXPECT_EQ(labelText(&view, "uninstall.result.appRemoval"), c.result);
        // However narrow the sentence is set, the package's name is never broken at its hyphen.
        const QFont font = find(view, "uninstall.result.appRemoval")->font();
        // Lays the sentence out at each even width from 30 to 400 and looks at where the lines
        // end. A line ending in "editor" and its hyphen would mean the name was split there. The
        // sentences for flatpak and AppImage hold no package name and pass at any width.
        for (int width = 30; width <= 400; width += 2) {
            QTextLayout layout(c.result, font);
            layout.beginLayout();
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                line.setLineWidth(width);
                // Trimmed, because a line's text can include the space it was broken at, which
                // would hide a hyphen before it.
                const QString piece = c.result.mid(line.textStart(), line.textLength()).trimmed();
                EXPECT_FALSE(piece.endsWith(QStringLiteral("editor\u2011"))) << width;
            }
            layout.endLayout();
        }
        EXPECT_EQ(labelText(&view, "uninstall.result.title"), t("uninstall.done.title"));
    }
}

// Walks one window through footprint, list, footprint, result and list again, comparing the
// buttons and pressing Escape and Return on the way. The fixture's closed counter tells a close
// from a step back: Escape on the footprint leaves it at 0, and Escape on the list raises it to 1.
TEST(UninstallerViewTest, BottomBarPerPhaseWithEscapeAndReturn)
{
    const QString d = "/tmp/none";
    auto cleaner = std::make_shared<FakeCleaner>();
    FootprintWindow w({entry(d + "/c", FootprintKind::caches, 2000)}, true, cleaner);
    // Reads the names afresh on each call, since the bar holds other buttons in each phase. They
    // are compared as a list, so their order counts too.
    auto buttons = [&] {
        QStringList names;
        for (auto* b : find(*w.view, "uninstall.bottomBar")->findChildren<QAbstractButton*>())
            names << b->objectName();
        return names;
    };
    // Sends the key to the window itself and lets the change of phase reach the widgets before the
    // next check.
    auto key = [&](Qt::Key k) {
        QTest::keyClick(w.view.get(), k);
        settle();
    };
    EXPECT_EQ(buttons(),
              (QStringList{"uninstall.back", "uninstall.selectAll", "uninstall.deselectAll", "uninstall.execute"}));
    key(Qt::Key_Return);  // no default action here
    EXPECT_EQ(w.store().state().phase, Phase::footprint);
    key(Qt::Key_Escape);
    EXPECT_EQ(w.store().state().phase, Phase::apps);
    EXPECT_EQ(buttons(), (QStringList{"uninstall.close"}));
    EXPECT_EQ(w.f.closed, 0);

    // Escape went back to the list, so the app has to be chosen and scanned again before it can be
    // uninstalled.
    w.store().selectApp(w.store().state().apps.value(0));
    ASSERT_TRUE(waitUntil([&] { return w.store().state().phase == Phase::footprint; }));
    settle();
    ASSERT_TRUE(click(*w.view, "uninstall.execute"));
    ASSERT_TRUE(click(*visibleBox(*w.view, "uninstall.confirm.dialog"), "uninstall.confirm"));
    ASSERT_TRUE(waitUntil([&] { return w.store().state().phase == Phase::done; }));
    settle();
    EXPECT_EQ(buttons(), (QStringList{"uninstall.close", "uninstall.done.back"}));
    key(Qt::Key_Escape);  // no cancel action on the result
    EXPECT_EQ(w.store().state().phase, Phase::done);
    EXPECT_EQ(w.f.closed, 0);
    key(Qt::Key_Return);
    EXPECT_EQ(w.store().state().phase, Phase::apps);
    key(Qt::Key_Escape);
    EXPECT_EQ(w.f.closed, 1);
    // The close callback only counts here, so the window is still there and its button can be
    // tried after Escape: the count goes from 1 to 2.
    ASSERT_TRUE(click(*w.view, "uninstall.close"));
    EXPECT_EQ(w.f.closed, 2);

    // Nothing in the bar while scanning.
    UninstallerUiFixture f;
    f.addApp("Editor", "com.example.editor");
    // Keeps the scan from finishing, so the scanning phase lasts as long as the checks need.
    f.scanGate = std::make_shared<Gate>();
    auto options = f.options();
    UninstallerView view([] {}, options);
    view.show();
    ASSERT_TRUE(waitUntil([&] { return !view.store().state().apps.isEmpty(); }));
    view.store().selectApp(view.store().state().apps.value(0));
    settle();
    ASSERT_EQ(view.store().state().phase, Phase::scanning);
    EXPECT_TRUE(find(view, "uninstall.bottomBar")->findChildren<QAbstractButton*>().isEmpty());
    EXPECT_EQ(find<QLabel>(view, "uninstall.scanningText")->text(), fmt("uninstall.scanning", {"Editor"}));
    key(Qt::Key_Escape);
    EXPECT_EQ(view.store().state().phase, Phase::scanning);
    // Lets the held scan go and waits for it to end, so no worker is still at the gate when the
    // fixture goes.
    f.scanGate->open = true;
    ASSERT_TRUE(waitUntil([&] { return view.store().state().phase == Phase::footprint && view.store().isIdle(); }));
}

TEST(UninstallerViewTest, FdaHintAndRestrictedBannerOpenTheGuide)
{
    UninstallerUiFixture f;
    f.fdaGranted = false;
    f.addApp("Editor", "com.example.editor");
    auto view = f.openMeasured();
    ASSERT_TRUE(click(*view, "uninstall.fdaHint"));
    EXPECT_TRUE(view->showFDAGuide());
    EXPECT_TRUE(find(*view, "uninstall.fdaGuide"));
    f.fdaGranted = true;  // the guide's probe sees it and closes
    ASSERT_TRUE(waitUntil([&] { return !view->showFDAGuide(); }));
    settle();
    EXPECT_TRUE(view->store().state().fdaGranted);
    EXPECT_FALSE(find(*view, "uninstall.fdaHint")->isVisible());
    ASSERT_TRUE(waitUntil([&] { return view->store().isIdle(); }));

    // Used for its fixture: its options get another scanner and a second window is built from
    // them.
    FootprintWindow w({entry("/tmp/none/c", FootprintKind::caches, 1)}, true);
    auto options = w.f.options();
    options.store.footprintScanner = [](const Record& app) {
        AppFootprint fp;
        fp.app = app;
        fp.isComplete = true;
        // Two kinds are held back, which is the 2 in the banner's message. The scan still counts
        // as complete, so the banner comes from the restricted kinds alone.
        fp.restrictedKinds = {FootprintKind::containers, FootprintKind::groupContainers};
        return QtFuture::makeReadyFuture(fp);
    };
    // Set after the options were taken. That works because the fixture's flag is read live, as the
    // guide closing on a later change of it shows.
    w.f.fdaGranted = false;
    UninstallerView restricted([] {}, options);
    restricted.show();
    ASSERT_TRUE(waitUntil([&] { return restricted.store().isIdle() && !restricted.store().state().apps.isEmpty(); }));
    restricted.store().selectApp(restricted.store().state().apps.value(0));
    ASSERT_TRUE(waitUntil([&] { return restricted.store().state().phase == Phase::footprint; }));
    settle();
    QWidget* banner = find(restricted, "uninstall.restrictedBanner");
    ASSERT_TRUE(banner);
    EXPECT_EQ(labelText(banner, "message"), fmt("uninstall.restricted", {2}));
    banner->findChild<QAbstractButton*>("action")->click();
    settle();
    EXPECT_TRUE(restricted.showFDAGuide());
    w.f.fdaGranted = true;
    ASSERT_TRUE(waitUntil([&] { return !restricted.showFDAGuide() && restricted.store().isIdle(); }));
    // With access to the home there is nothing to grant: the banner still names the kinds, without the button.
    ASSERT_TRUE(restricted.store().state().fdaGranted);
    settle();
    // Looked up again, as the banner may have been rebuilt after access was granted and the old
    // pointer may be dangling.
    banner = find(restricted, "uninstall.restrictedBanner");
    ASSERT_TRUE(banner);
    EXPECT_FALSE(banner->findChild<QAbstractButton*>("action"));
}

// Icons: what a bundle names is read only as a plain name of a small regular file Qt can decode.
TEST(UninstallerViewTest, AppIconsFromBadFilesFallBackToTheGenericIcon)
{
    UninstallerUiFixture f;
    // Wider than high on purpose. Fitted into 32 by 32 it becomes 32 by 24, and the pixel at (16,
    // 16) is red whether the picture sits at the top or in the middle of the square.
    QImage picture(64, 48, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    QByteArray png;
    {
        // The buffer lives in a block of its own, so it is closed before the cases read the bytes.
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
    }
    // An icon file of one PNG element.
    auto icns = [](const QByteArray& element) {
        // Both lengths are big-endian and count their own 8-byte header. A PNG of 100 bytes gives
        // 116 for the file and 108 for the element.
        QByteArray out = "icns" + bigEndian(quint64(8 + 8 + element.size()), 4) + "ic07" +
                         bigEndian(quint64(8 + element.size()), 4) + element;
        return out;
    };
    // The function fills the bundle's Resources folder, and fromBundle says whether the picture
    // may come from there or the generic icon has to stand in.
    struct Case {
        const char* name;
        QString iconFile;
        std::function<void(const QString& resources)> make;
        bool fromBundle;
    };
    // Most of the bad files differ from a good one in a single point, so a refusal has one
    // possible reason. The truncated one keeps 40 bytes: 16 of icns headers and the first 24 of
    // the PNG, while the lengths still promise the whole picture.
    const Case cases[] = {
        {"icns without extension", "AppIcon",
         [&](const QString& r) { writeFixtureFile(r + "/AppIcon.icns", icns(png)); }, true},
        {"png", "icon.png", [&](const QString& r) { writeFixtureFile(r + "/icon.png", png); }, true},
        {"truncated", "AppIcon.icns",
         [&](const QString& r) { writeFixtureFile(r + "/AppIcon.icns", icns(png).left(40)); }, false},
        {"garbage", "AppIcon.icns",
         [&](const QString& r) { writeFixtureFile(r + "/AppIcon.icns", QByteArray(5000, '\x9c')); }, false},
        {"100 MB", "AppIcon.icns",
         [&](const QString& r) {
             writeFixtureFile(r + "/AppIcon.icns", icns(png));
             // Lengthens a good icon to 100 MB with a hole, which costs hardly any disk space. The
             // picture at its start is whole, so size is the one ground for refusing it.
             ASSERT_EQ(::truncate(QFile::encodeName(r + "/AppIcon.icns").constData(), 100LL * 1024 * 1024), 0);
         },
         false},
        {"outside the bundle", "../../x",
         [&](const QString& r) { writeFixtureFile(QDir::cleanPath(r + "/../../x"), png); }, false},
        {"a link", "AppIcon.icns",
         [&](const QString& r) {
             // The target is a good picture in the same folder, so the link itself is what has to
             // be refused.
             writeFixtureFile(r + "/real.png", png);
             ASSERT_TRUE(QFile::link(r + "/real.png", r + "/AppIcon.icns"));
         },
         false},
        {"a FIFO", "AppIcon.icns",
         [&](const QString& r) {
             // No fixture file is written here that would make the folder, and mkfifo does not
             // make one. Opening a FIFO to read blocks until something writes, so code that opened
             // it unchecked would hang.
             QDir().mkpath(r);
             ASSERT_EQ(::mkfifo(QFile::encodeName(r + "/AppIcon.icns").constData(), 0600), 0);
         },
         false},
        {"missing", "AppIcon.icns", [](const QString&) {}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The id takes the number before it is raised in the next statement, so name and id agree,
        // and icon0 is the first case and icon2 the third.
        const QString id = QStringLiteral("com.example.icon%1").arg(n);
        const QString bundle = f.addApp(QStringLiteral("Icon%1").arg(n++), id, "1", {{"CFBundleIconFile", c.iconFile}});
        c.make(bundle + "/Contents/Resources");
        const AppIcon icon = AppIcon::of(bundle, 32);
        EXPECT_EQ(icon.fromBundle, c.fromBundle);
        // Holds for the bad files too: the caller gets a picture to draw in either case, never
        // larger than it asked for.
        EXPECT_FALSE(icon.pixmap.isNull());
        EXPECT_LE(icon.pixmap.width(), 32);
        EXPECT_LE(icon.pixmap.height(), 32);
        if (c.fromBundle) {
            EXPECT_EQ(icon.pixmap.toImage().pixelColor(16, 16), QColor(Qt::red));
        }
    }
    // The rows show the same.
    auto view = f.openMeasured();
    // icon0 is the good icns file and icon2 the truncated one, one row for each outcome.
    auto* first = find(*view, "uninstall.app.com.example.icon0");
    auto* third = find(*view, "uninstall.app.com.example.icon2");
    ASSERT_TRUE(first && third);
    EXPECT_TRUE(first->findChild<QLabel*>("icon")->property("fromBundle").toBool());
    EXPECT_FALSE(third->findChild<QLabel*>("icon")->property("fromBundle").toBool());
}

TEST(UninstallerViewTest, LongAndForeignNamesStayOnOneLine)
{
    UninstallerUiFixture f;
    // 124 letters, 8 for "-middle-" and 123 more make 255 bytes, the longest file name common file
    // systems allow. Different letters at the two ends show which end a shortened name has kept.
    const QString longName =
        QString(QLatin1Char('N')).repeated(124) + "-middle-" + QString(QLatin1Char('E')).repeated(123);
    ASSERT_EQ(longName.toUtf8().size(), 255);
    const QString chinese = QString(QStringLiteral("非常长的中文应用名称")).repeated(8);
    const QString hebrew = QString(QStringLiteral("יישום עם שם ארוך מאוד ")).repeated(8).trimmed();
    f.addApp("Long", "com.example.long");
    f.addApp("Chinese", "com.example.chinese");
    f.addApp("Hebrew", "com.example.hebrew");
    // Names are set on the finished records, so they need not be valid folder names. The Hebrew
    // one also gets a line break, which must not reach the screen.
    f.adjustApps = [&](QList<Record>& records) {
        for (Record& r : records)
            r.displayName = r.bundleID.endsWith("long")      ? longName
                            : r.bundleID.endsWith("chinese") ? chinese
                                                             : hebrew + "\nsecond";
    };
    auto view = f.openMeasured();
    for (const char* id : {"com.example.long", "com.example.chinese", "com.example.hebrew"}) {
        SCOPED_TRACE(id);
        QWidget* row = find(*view, QStringLiteral("uninstall.app.") + id);
        ASSERT_TRUE(row);
        auto* name = row->findChild<ElidedLabel*>("name");
        ASSERT_TRUE(name);
        const QString shown = name->shownText();
        // The ellipsis has to stand in the middle: the first and last characters of the full text
        // must still be shown. For the Hebrew name the last one is the d of "second".
        EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
        EXPECT_FALSE(shown.contains('\n'));
        EXPECT_EQ(shown.front(), name->text().front());
        EXPECT_EQ(shown.back(), name->text().back());
        // Less than two line spacings high means the label has a single line.
        EXPECT_LT(name->height(), 2 * name->fontMetrics().lineSpacing());
        EXPECT_LE(row->height(), 46);
    }
}

// A version comes raw from the bundle's property list: it stays one short line and never pushes the size off the row.
TEST(UninstallerViewTest, OddVersionsStayOnOneShortLine)
{
    // Line breaks, a run of 400 digits, and U+202E, which turns the direction of the text after it
    // and could scramble the rest of the line.
    const QString cases[] = {
        "1.0\nsecond line\nthird",
        QString(QLatin1Char('9')).repeated(400),
        QString("2.0\u202E") + QString(QLatin1Char('x')).repeated(60),
    };
    for (const QString& version : cases) {
        SCOPED_TRACE(version.left(20).toStdString());
        UninstallerUiFixture f;
        f.addApp("Odd", "com.example.odd", version);
        auto view = f.openMeasured();
        QWidget* row = find(*view, "uninstall.app.com.example.odd");
        ASSERT_TRUE(row);
        auto* label = row->findChild<QLabel*>("version");
        ASSERT_TRUE(label);
        EXPECT_FALSE(label->text().contains('\n'));
        EXPECT_FALSE(label->text().contains(QChar(0x202E)));
        EXPECT_LT(label->height(), 2 * label->fontMetrics().lineSpacing());
        // The version may take a third of the row at most, which leaves room for the name and the
        // size beside it.
        EXPECT_LE(label->width(), row->width() / 3);
        auto* size = row->findChild<QLabel*>("size");
        ASSERT_TRUE(size);
        // A version that pushed too far would move the size past the right edge, where it is cut
        // off.
        EXPECT_LE(size->geometry().right(), row->contentsRect().right());
    }
}

TEST(UninstallerViewTest, ThreeHundredAppsScrollWithFewRowsBuilt)
{
    UninstallerUiFixture f;
    // Padded to three digits, so sorting by name gives the order of the numbers: app000 comes
    // first and app299 last.
    for (int i = 0; i < 300; ++i)
        f.addApp(QStringLiteral("App %1").arg(i, 3, 10, QChar(u'0')),
                 QStringLiteral("com.example.app%1").arg(i, 3, 10, QChar(u'0')));
    auto view = f.openMeasured();
    auto* list = find<LazyColumn>(*view, "uninstall.appList");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->count(), 300);
    // The list counts 300 rows but makes widgets for few of them. A row that has not been built
    // cannot be found by name, which the next check relies on.
    EXPECT_LT(list->builtCount(), 40);
    EXPECT_FALSE(find(*view, "uninstall.app.com.example.app299"));
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    settle();
    QWidget* last = find(*view, "uninstall.app.com.example.app299");
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->isVisible());
    // Rows left behind by scrolling are given up again. Otherwise the count of built rows would
    // grow with each scroll.
    EXPECT_FALSE(find(*view, "uninstall.app.com.example.app000"));
    EXPECT_LT(list->builtCount(), 40);
}

TEST(UninstallerViewTest, FolderOfFiveThousandChildrenExpandsAndScrolls)
{
    UninstallerUiFixture f;
    f.addApp("Editor", "com.example.editor");
    const QString top = f.home.makeDir("Library/Caches/com.example.editor");
    // These are real files in the fixture's home, so the scan and the listing of the folder run on
    // the disk, and the waits below allow a minute.
    for (int i = 0; i < 5000; ++i)
        writeFixtureFile(top + QStringLiteral("/f%1").arg(i, 4, 10, QChar(u'0')), "x");
    auto view = f.openMeasured();
    view->store().selectApp(view->store().state().apps.value(0));
    ASSERT_TRUE(waitUntil([&] { return view->store().state().phase == Phase::footprint; }, std::chrono::seconds(60)));
    settle();
    ASSERT_TRUE(line(*view, top));
    line(*view, top)->findChild<QToolButton*>("disclosure")->click();
    // No loading path alone could also mean that loading has not begun, so the cache must hold the
    // folder as well.
    ASSERT_TRUE(waitUntil(
        [&] {
            return view->store().state().loadingPaths.isEmpty() && view->store().state().childrenCache.contains(top);
        },
        std::chrono::seconds(60)));
    settle();
    auto* list = find<LazyColumn>(*view, "uninstall.footprintList");
    ASSERT_TRUE(list);
    // More than 5000, because the folder's own row is in the list along with its children.
    EXPECT_GT(list->count(), 5000);
    EXPECT_LT(list->builtCount(), 60);
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    settle();
    const QList<FootprintEntry> children = view->store().state().childrenCache.value(top);
    ASSERT_EQ(children.size(), 5000);
    // Taken from the store's order, whatever that is sorted by. Depth 1 marks a row one level
    // below a footprint entry.
    QWidget* last = line(*view, children.last().path);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->property("depth").toInt(), 1);
    EXPECT_LT(list->builtCount(), 60);
    ASSERT_TRUE(waitUntil([&] { return view->store().isIdle(); }));
}

// Chinese chosen on an English system: the uninstaller's list, footprint, confirmation and result show no
// English text, the failures' system words included.
TEST(UninstallerViewTest, ChineseShowsNoEnglishThroughAnUninstall)
{
    const QString d = "/tmp/none";
    auto cleaner = std::make_shared<FakeCleaner>();
    // Two of the three entries fail with English reasons, so the result has to show both in
    // Chinese. The third succeeds.
    cleaner->failing = {{d + "/c", "Permission denied"}, {d + "/s", "path not allowed"}};
    FootprintWindow w({entry(d + "/c", FootprintKind::caches, 2000), entry(d + "/s", FootprintKind::appSupport, 10),
                       entry(d + "/p", FootprintKind::preferences, 30)},
                      true, cleaner);
    // Switched while the window is open, so texts already on screen have to change as well as
    // those made later.
    LanguageStore::shared().setSelectedLanguage(QStringLiteral("zh-Hans"));
    settle();
    const LanguageStore::Table english = *LanguageStore::Table::load(":/i18n/en.json", "en");
    // Looks for texts of the English table in a window set in the current language. The three
    // names are allowed, as they read the same in both.
    const OneLanguage check(english, LanguageStore::shared().bundle(), {"Editor", "Tarnwick", "Flatpak"});
    QStringList found;
    // Gathers what it finds with the state it was seen in, so one run reports the English left on
    // all four screens.
    const auto walk = [&](const QWidget& window, const QString& state) {
        for (const QString& text : check.englishShown(window))
            found << state + " | " + text;
    };
    walk(*w.view, "footprint");
    ASSERT_TRUE(click(*w.view, "uninstall.execute"));
    QMessageBox* box = visibleBox(*w.view, "uninstall.confirm.dialog");
    ASSERT_TRUE(box);
    walk(*box, "confirmation");
    ASSERT_TRUE(click(*box, "uninstall.confirm"));
    ASSERT_TRUE(waitUntil([&] { return w.store().state().phase == Phase::done; }));
    settle();
    walk(*w.view, "result");
    // Makes sure failure reasons were on screen when the result was walked. Without them that walk
    // would prove nothing about their language.
    EXPECT_FALSE(w.view->findChildren<QLabel*>("uninstall.result.reason").isEmpty());
    w.store().backToAppList();
    settle();
    walk(*w.view, "list");
    // The language store is shared by the whole process, so English is set back for the tests that
    // follow.
    LanguageStore::shared().setSelectedLanguage(QStringLiteral("en"));
    EXPECT_TRUE(found.isEmpty()) << found.join(u'\n').toStdString();
}

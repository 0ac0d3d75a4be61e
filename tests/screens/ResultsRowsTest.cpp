#include "ResultsFixture.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QToolButton>

#include <sys/stat.h>

#include "core/ui/ElidedLabel.h"
#include "core/ui/Theme.h"
#include "screens/MixedCheckbox.h"
#include "support/CheckIndicator.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

class ResultsRowsTest : public ResultsFixture {};

QList<QWidget*> fileRows(const QWidget& root, const QString& actionID)
{
    QList<QWidget*> rows;
    for (int i = 0; auto* row = root.findChild<QWidget*>(QStringLiteral("results.file.%1.%2").arg(actionID).arg(i));
         ++i)
        rows.append(row);
    return rows;
}

}  // namespace

// A file list draws at most 8 rows; from 9 matches on one more line gives the total.
TEST_F(ResultsRowsTest, FileListsShowEightRowsAndTheTotal)
{
    const struct {
        int matches;
        QString more;  // empty: no line
    } cases[] = {{1, {}}, {8, {}}, {9, "9 items in all"}, {250, "250 items in all"}, {100000, "100000 items in all"}};
    for (const auto& c : cases) {
        storeOver({category("c", 0, {applicable(item("i", {action("a")}))})}, {},
                  {resultOf("a", "i", QList<qint64>(c.matches, 1000))});
        auto view = makeView();
        click(find(*view, "results.itemChevron.i"));
        ASSERT_TRUE(view->state().expandedDetails.contains("a")) << c.matches;
        EXPECT_EQ(fileRows(*view, "a").size(), std::min(c.matches, 8)) << c.matches;
        auto* more = find<QLabel>(*view, "results.filesMore");
        EXPECT_EQ(more ? more->text() : QString(), c.more) << c.matches;
    }
}

// The rows shown are the largest matches, largest first; equal sizes keep the scan's order. The store's
// matches are not reordered.
TEST_F(ResultsRowsTest, FileListsShowTheLargestFilesFirst)
{
    const struct {
        QList<qint64> sizes;
        QList<int> shown;  // indexes into the scan's order
    } cases[] = {
        {{4096, 8192, 1024}, {1, 0, 2}},
        {{1024, 2048, 3072, 4096, 5120, 6144, 7168, 8192, 9216, 10240, 51200000},
         {10, 9, 8, 7, 6, 5, 4, 3}},  // the big one was last, past the cut-off
        {{5000, 7000, 5000, 7000, 5000}, {1, 3, 0, 2, 4}},
    };
    for (const auto& c : cases) {
        storeOver({category("c", 0, {applicable(item("i", {action("a")}))})}, {}, {resultOf("a", "i", c.sizes)});
        auto view = makeView();
        click(find(*view, "results.itemChevron.i"));
        QStringList paths, expected;
        for (QWidget* row : fileRows(*view, "a"))
            if (auto* path = row->findChild<ElidedLabel*>("path"))
                paths << path->text();
        for (int index : c.shown)
            expected << QStringLiteral("/fixture/a/%1").arg(index);
        EXPECT_EQ(paths, expected);
        EXPECT_EQ(store->queries().result("a")->matches.last().sizeBytes, c.sizes.last()) << "the scan's order stays";
    }
}

TEST_F(ResultsRowsTest, MultiOrSingleFormBlankChevronAndInertClick)
{
    auto shows = [](bool value) {
        RuleItem made = applicable(item("m", {action("m1"), action("m2"), action("m3")}));
        made.showActions = value;
        return made;
    };
    RuleItem single = applicable(item("s", {action("s1"), action("s2")}));
    single.showActions = true;                                              // but only one action has a result
    RuleItem hidden = applicable(item("h", {action("h1"), action("h2")}));  // showActions absent
    // The first action with a result matched nothing; the item's bytes come from its second one.
    RuleItem blank = applicable(item("b", {action("b1"), action("b2")}));
    storeOver({category("c", 0, {shows(true), single, hidden, blank})}, {},
              {resultOf("m1", "m", {500}), resultOf("m2", "m", {400}), resultOf("s1", "s", {300}),
               resultOf("h1", "h", {200}), resultOf("h2", "h", {100}), resultOf("b1", "b", {}),
               resultOf("b2", "b", {50})});
    auto view = makeView();
    const struct {
        QString id, form;
    } forms[] = {{"m", "multi"}, {"s", "single"}, {"h", "single"}, {"b", "single"}};
    for (const auto& f : forms)
        EXPECT_EQ(find(*view, "results.item." + f.id)->property("form").toString(), f.form) << f.id.toStdString();

    // Multi: the row click opens the action rows, one per action with a result.
    click(find(*view, "results.itemLine.m"));
    EXPECT_TRUE(view->state().expandedItems.contains("m"));
    EXPECT_NE(find(*view, "results.action.m1"), nullptr);
    EXPECT_NE(find(*view, "results.action.m2"), nullptr);
    EXPECT_EQ(find(*view, "results.action.m3"), nullptr);
    // Single over two results: only the first action's files, never the second's.
    click(find(*view, "results.itemLine.h"));
    EXPECT_EQ(view->state().expandedDetails, QSet<QString>{"h1"});
    EXPECT_NE(find(*view, "results.files.h1"), nullptr);

    // Blank instead of a chevron, and the row click changes nothing.
    EXPECT_EQ(find(*view, "results.itemChevron.b"), nullptr);
    EXPECT_EQ(find(*view, "results.itemBlank.b")->size(), QSize(22, 22));
    click(find(*view, "results.itemLine.b"));
    EXPECT_EQ(view->state().expandedDetails, QSet<QString>{"h1"});
}

// An action's box: disabled for missing Full Disk Access of its own tier, for a hard-blocked running item
// whatever the priority, and for a running item while priority is off; a missing helper never disables it.
TEST_F(ResultsRowsTest, WhenAnActionBoxIsDisabled)
{
    const struct {
        QString itemID;
        std::optional<PermissionTier> actionTier;
        bool fda, helper, running, priority;
        bool disabled;
        QString warning;  // empty: no running warning
    } cases[] = {
        {"u", PermissionTier::fda, false, true, false, true, true, {}},
        {"u", PermissionTier::fda, true, true, false, true, false, {}},
        {"u", PermissionTier::system, true, false, false, true, false, {}},
        {"u", {}, true, true, true, true, false, "item.running.priority"},
        {"u", {}, true, true, true, false, true, "item.running"},
        {"dev.docker", {}, true, true, true, true, true, "item.running.hardBlocked"},
        {"dev.docker", {}, true, true, true, false, true, "item.running.hardBlocked"},
        {"dev.docker", {}, true, true, false, true, false, {}},
    };
    for (const auto& c : cases) {
        running.apps.clear();
        if (c.running)
            runningApp("com.example.app");
        RuleItem made = applicable(item(c.itemID, {action("a1", {}, true, c.actionTier), action("a2")}),
                                   QStringLiteral("com.example.app"));
        made.showActions = true;
        storeOver({category("c", 0, {made})}, {}, {resultOf("a1", c.itemID, {10}), resultOf("a2", c.itemID, {10})}, {},
                  c.fda, c.helper);
        store->setCleanupPriorityEnabled(c.priority);
        const std::string where = c.itemID.toStdString() + " fda=" + std::to_string(c.fda) +
                                  " running=" + std::to_string(c.running) + " priority=" + std::to_string(c.priority);
        EXPECT_EQ(ResultsRows::isActionBoxDisabled(*store, made, made.actions[0]), c.disabled) << where;
        if (c.running) {
            EXPECT_EQ(ResultsRows::runningWarningKey(*store, made), c.warning) << where;
        }

        auto view = makeView();
        click(find(*view, "results.itemLine." + c.itemID));
        auto* box = find<QCheckBox>(*view, "results.actionCheck.a1");
        ASSERT_NE(box, nullptr) << where;
        EXPECT_EQ(!box->isEnabled(), c.disabled) << where;
        // The item's own box is never disabled.
        EXPECT_TRUE(find(*view, "results.itemCheck." + c.itemID)->isEnabled()) << where;
        auto* warning = find<QLabel>(*view, "results.running.text");
        EXPECT_EQ(warning ? warning->text() : QString(), c.warning.isEmpty() ? QString() : ui->bundle().text(c.warning))
            << where;
    }
}

// The item's note follows the item's own tier only: an fda action under a user item shows no note.
TEST_F(ResultsRowsTest, PermissionNotesAndTheGuide)
{
    storeOver({category("c", 0,
                        {applicable(item("f", {action("f1")}, true, PermissionTier::fda)),
                         applicable(item("s", {action("s1")}, true, PermissionTier::system)),
                         applicable(item("u", {action("u1", {}, true, PermissionTier::fda)}))})},
              {}, {resultOf("f1", "f", {30}), resultOf("s1", "s", {20}), resultOf("u1", "u", {10})}, {}, false, false);
    auto view = makeView();
    EXPECT_NE(find(*find(*view, "results.item.f"), "results.fdaNeeded"), nullptr);
    EXPECT_NE(find(*find(*view, "results.item.s"), "results.helperNeeded"), nullptr);
    EXPECT_EQ(find(*find(*view, "results.item.u"), "results.fdaNote"), nullptr);
    EXPECT_EQ(find(*find(*view, "results.item.u"), "results.helperNeeded"), nullptr);
    QTest::mouseClick(find<QAbstractButton>(*find(*view, "results.item.f"), "results.openSettings"), Qt::LeftButton);
    EXPECT_EQ(guidesOpened, 1);
    EXPECT_TRUE(view->state().showFDAGuide);
    ASSERT_NE(view->fdaGuide(), nullptr);
    view->fdaGuide()->reject();  // closed without its dismiss action: only the flag goes
    settle();
    EXPECT_FALSE(view->state().showFDAGuide);
}

TEST_F(ResultsRowsTest, InfoIconsOnlyForTranslatedTips)
{
    RuleItem empty = applicable(item("e", {action("e1")}));
    RuleItem same = applicable(item("k", {action("k1")}));
    RuleItem none = applicable(item("n", {action("n1")}));
    RuleItem html = applicable(item("t", {action("t1")}));
    storeOver(
        {category("c", 0, {empty, same, none, html})},
        {{"e.tips", ""}, {"k.tips", "k.tips"}, {"t.tips", "<b>bold</b> & more"}},
        {resultOf("e1", "e", {40}), resultOf("k1", "k", {30}), resultOf("n1", "n", {20}), resultOf("t1", "t", {10})});
    auto view = makeView();
    for (const char* id : {"e", "k", "n"})
        EXPECT_EQ(find(*find(*view, QStringLiteral("results.item.") + id), "results.info"), nullptr) << id;
    auto* info = find(*find(*view, "results.item.t"), "results.info");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->accessibleName(), "<b>bold</b> & more");
    // Markup in a tip shows as written.
    EXPECT_EQ(info->toolTip(), Qt::convertFromPlainText("<b>bold</b> & more", Qt::WhiteSpaceNormal));
    EXPECT_TRUE(info->toolTip().contains("&lt;b&gt;"));
}

// File rows: the protected text instead of a size, the tooltip without the size line at logical 0, the home
// shown as "~", and a click that reveals the file or, when it is gone, opens its folder.
TEST_F(ResultsRowsTest, FileRowsTextsTooltipsAndReveal)
{
    const QString kept = home.writeFile("cache/kept.bin", "data");
    const QString gone = home.path("cache/gone.bin");
    ScanEngine::ActionResult found = resultOf("a", "i", {4096, 2048, 1000});
    found.matches[0].path = kept;
    found.matches[0].logicalBytes = 4;
    found.matches[0].note = QStringLiteral("a note");
    found.matches[1].path = gone;
    found.matches[1].logicalBytes = 0;
    found.matches[2].path = home.path("Backup/x");
    found.matches[2].isProtected = true;
    storeOver({category("c", 0, {applicable(item("i", {action("a")}))})}, {}, {found});
    auto view = makeView();
    click(find(*view, "results.itemChevron.i"));

    QWidget* first = find(*view, "results.file.a.0");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(find<ElidedLabel>(*first, "path")->text(), "~/cache/kept.bin");
    EXPECT_EQ(find<ElidedLabel>(*first, "note")->text(), "a note");
    EXPECT_EQ(textOf(*first, "number"), "4.0");
    EXPECT_EQ(textOf(*first, "unit"), "KB");
    EXPECT_EQ(first->toolTip(), "On disk 4.0 KB, content 4 B\nShow in File Manager");
    QWidget* second = find(*view, "results.file.a.1");
    EXPECT_EQ(second->toolTip(), "Show in File Manager");
    EXPECT_EQ(find(*second, "note"), nullptr);
    QWidget* third = find(*view, "results.file.a.2");
    EXPECT_EQ(textOf(*third, "results.iosBackupProtected"), "Protected");
    EXPECT_EQ(find(*third, "number"), nullptr);

    click(first);
    click(second);
    ASSERT_EQ(launcher.shown().size(), 1);
    EXPECT_EQ(launcher.shown().first(), QList<QUrl>{QUrl::fromLocalFile(kept)});
    EXPECT_EQ(launcher.opened(), QList<QUrl>{QUrl::fromLocalFile(home.path("cache"))});
}

// Category header: a box only with selectable ids; the size alone unless part of it is selected; no size
// at 0 bytes; the chevron turned while open.
TEST_F(ResultsRowsTest, CategoryHeaderBoxSizesAndChevron)
{
    const QList<RuleCategory> categories = {
        category("p", 0, {applicable(item("p1", {action("pa")})), applicable(item("p2", {action("pb")}))}),
        // Two unrecommended actions with matches: nothing selectable.
        category("n", 1, {applicable(item("n1", {action("na", {}, false), action("nb", {}, false)}, false))}),
        category("z", 2, {applicable(item("z1", {action("za")}))}),  // found, 0 bytes
    };
    const QList<ScanEngine::ActionResult> results = {resultOf("pa", "p1", {2000000}), resultOf("pb", "p2", {1000000}),
                                                     resultOf("na", "n1", {300000}), resultOf("nb", "n1", {1}),
                                                     resultOf("za", "z1", {0})};
    const struct {
        QSet<QString> checked;
        Qt::CheckState box;
        QString selected;  // empty: no second text
    } cases[] = {
        {{}, Qt::Unchecked, {}},
        {{"pb"}, Qt::PartiallyChecked, "· selected 1.0 MB"},
        {{"pa", "pb"}, Qt::Checked, {}},
    };
    for (const auto& c : cases) {
        storeOver(categories, {}, results, c.checked);
        auto view = makeView();
        QWidget* header = find(*view, "results.category.p");
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(find<MixedCheckbox>(*header, "results.categoryCheck.p")->checkState(), c.box);
        EXPECT_EQ(textOf(*header, "results.categorySize"), "3.0 MB");
        auto* part = find<QLabel>(*header, "results.categorySelected");
        EXPECT_EQ(part ? part->text() : QString(), c.selected);
    }
    auto view = makeView();
    EXPECT_EQ(find(*view, "results.categoryCheck.n"), nullptr);
    EXPECT_NE(find(*view, "results.categoryToggle.n"), nullptr);
    EXPECT_EQ(find(*find(*view, "results.category.z"), "results.categorySize"), nullptr);
    EXPECT_EQ(find(*view, "results.item.z1")->property("form").toString(), "cleanAlready");

    // The category box toggles the whole category through the store and shows its state at once.
    auto* box = find<MixedCheckbox>(*view, "results.categoryCheck.p");
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_EQ(box->checkState(), Qt::Unchecked);
    EXPECT_TRUE(store->state().checked.isEmpty());
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_EQ(box->checkState(), Qt::Checked);
    EXPECT_EQ(store->state().checked.ids(), (QSet<QString>{"pa", "pb"}));

    EXPECT_TRUE(find(*find(*view, "results.category.p"), "chevron")->property("open").toBool());
    click(find(*view, "results.categoryToggle.p"));
    EXPECT_FALSE(find(*find(*view, "results.category.p"), "chevron")->property("open").toBool());
    EXPECT_EQ(find(*view, "results.item.p1"), nullptr);
}

TEST_F(ResultsRowsTest, ItemIconIsTheAppsOrTheCategorySymbol)
{
    const QString app = home.makeDir("Apps/Tool.app");
    const QString fifo = home.path("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    storeOver(
        {category("dev", 0,
                  {applicable(item("a", {action("a1")}), {}, app),
                   applicable(item("m", {action("m1")}), {}, home.path("Apps/Missing.app")),
                   applicable(item("f", {action("f1")}), {}, fifo),
                   item("d", {action("d1", {homePath(app)})})})},  // no detect rule
        {},
        {resultOf("a1", "a", {40}), resultOf("m1", "m", {30}), resultOf("f1", "f", {20}), resultOf("d1", "d", {10})});
    auto view = makeView();
    EXPECT_EQ(find(*find(*view, "results.item.a"), "icon")->property("appIcon").toString(), app);
    for (const char* id : {"m", "f", "d"}) {
        QWidget* icon = find(*find(*view, QStringLiteral("results.item.") + id), "icon");
        ASSERT_NE(icon, nullptr) << id;
        EXPECT_FALSE(icon->property("appIcon").isValid()) << id;
        EXPECT_EQ(icon->property("symbol").toString(), "hammer") << id;
    }
}

// Rule texts and paths from outside show as they are written, never as markup, on one line.
TEST_F(ResultsRowsTest, HostileTextsAndPathsShowAsPlainText)
{
    const QString html = "<img src=x onerror=alert(1)><b>Caches</b>";
    const QString longTitle(10000, u'W');
    const QString bidi = QStringLiteral("evil\u202Egpj.exe");
    const QString undecodable = QFile::decodeName(QByteArray("/tmp/bad-\xff\xfe-name"));
    QList<RuleItem> items;
    QMap<QString, QString> texts;
    const QStringList titles = {html, longTitle, bidi, ""};
    QList<ScanEngine::ActionResult> results;
    for (int i = 0; i < titles.size(); ++i) {
        const QString id = QStringLiteral("i%1").arg(i);
        items.append(applicable(item(id, {action(id + "a")})));
        texts.insert(id + ".title", titles[i]);
        texts.insert(id + "a.title", titles[i]);
        results.append(resultOf(id + "a", id, {100 + i}));
    }
    results[0].matches[0].path = home.path("line\nbreak/file");
    results[1].matches[0].path = undecodable;
    storeOver({category("c", 0, items)}, texts, results);
    auto view = makeView();
    for (int i = 0; i < titles.size(); ++i) {
        const QString id = QStringLiteral("i%1").arg(i);
        QWidget* row = find(*view, "results.item." + id);
        ASSERT_NE(row, nullptr) << i;
        // An empty text stands for its key, as every rule text does.
        const QString shown = store->state().rules.localizedText(id + ".title", "en");
        EXPECT_EQ(shown, titles[i].isEmpty() ? id + ".title" : titles[i]) << i;
        EXPECT_EQ(find<ElidedLabel>(*row, "title")->text(), shown) << i;
        EXPECT_EQ(find<MixedCheckbox>(*row, "results.itemCheck." + id)->accessibleName(), shown) << i;
        for (auto* label : row->findChildren<QLabel*>())
            EXPECT_NE(label->textFormat(), Qt::RichText) << i;
    }
    EXPECT_LE(find(*view, "results.item.i1")->width(), view->width());

    click(find(*view, "results.itemChevron.i0"));
    click(find(*view, "results.itemChevron.i1"));
    auto* broken = find<ElidedLabel>(*find(*view, "results.file.i0a.0"), "path");
    EXPECT_EQ(broken->text(), "~/line\nbreak/file");
    EXPECT_FALSE(broken->shownText().contains(u'\n'));
    EXPECT_EQ(ElidedLabel::singleLine(bidi), QStringLiteral("evil\uFFFDgpj.exe"));
    auto* strange = find<ElidedLabel>(*find(*view, "results.file.i1a.0"), "path");
    EXPECT_EQ(strange->text(), undecodable);
}

// An item's and an action's unticked boxes show their frame against the row in both appearances, in a view
// made in it and in one open across the switch.
TEST_F(ResultsRowsTest, UntickedBoxesShowTheirFrameInBothAppearances)
{
    RuleItem shown = applicable(item("i", {action("a1"), action("a2")}));
    shown.showActions = true;
    storeOver({category("c", 0, {shown})}, {}, {resultOf("a1", "i", {10}), resultOf("a2", "i", {10})});
    Theme::apply(ColorScheme::light);
    const auto restore = qScopeGuard([] { Theme::apply(ColorScheme::light); });
    auto open = makeView();
    for (const ColorScheme scheme : {ColorScheme::dark, ColorScheme::light, ColorScheme::dark}) {
        Theme::apply(scheme);
        QCoreApplication::processEvents();
        auto fresh = makeView();
        for (ResultsView* view : {open.get(), fresh.get()}) {
            const char* which = view == open.get() ? "open" : "fresh";
            // Each press draws the rows anew.
            if (auto* box = find<QCheckBox>(*view, "results.itemCheck.i"); box && box->isChecked())
                click(box);
            if (!find(*view, "results.actionCheck.a1"))
                click(find(*view, "results.itemLine.i"));
            auto* itemBox = find<QCheckBox>(*view, "results.itemCheck.i");
            auto* actionBox = find<QCheckBox>(*view, "results.actionCheck.a1");
            ASSERT_NE(itemBox, nullptr) << which;
            ASSERT_NE(actionBox, nullptr) << which;
            for (QCheckBox* box : {itemBox, actionBox}) {
                ASSERT_EQ(box->checkState(), Qt::Unchecked) << which << " " << box->objectName().toStdString();
                // WCAG's 3:1 for the parts of a control.
                EXPECT_GE(indicatorFrameContrast(*box, *view), 3.0)
                    << which << (scheme == ColorScheme::dark ? " dark " : " light ") << box->objectName().toStdString();
            }
        }
    }
}

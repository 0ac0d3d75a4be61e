/*
 * Checks the history window from the outside: each test records data through the fixture, opens a
 * Window on it, and compares the named widgets with the expected texts, symbols, colours and
 * positions. Widgets are found by object name, so those names are part of what is being checked.
 * Data recorded before the window opens tests the first build, while data recorded afterwards
 * tests how the view follows its store. Expected texts mostly come from the English table, and
 * sizes are spelled out by hand so that rounding and units are covered too.
 */
#include "HistoryUiFixture.h"
#include "HistoryWindow.h"

#include "core/ui/ButtonStyles.h"
#include "core/ui/FittedLabel.h"
#include "core/ui/RoundedPanel.h"
#include "history/ui/HistoryDateFormatter.h"
#include "history/ui/HistoryTabButton.h"
#include "history/ui/HistoryTrendChart.h"
#include "history/ui/HistoryView.h"
#include "history/ui/HistoryWidgets.h"
#include "core/ui/LineLimitedLabel.h"
#include "platform/data/Format.h"

#include <QApplication>
#include <QCategoryAxis>
#include <QChartView>
#include <QDateTimeAxis>
#include <QDir>
#include <QRegularExpression>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineSeries>
#include <QListWidget>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QStackedWidget>
#include <QTest>
#include <QTextBoundaryFinder>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using test::HistoryUiFixture;
using Item = HistoryUiFixture::Item;

using test::at;
using test::en;
using test::Window;

// Stands in a summary card when there is no value to show, which differs from a real zero: equal
// scans show "0".
const QString emDash = QStringLiteral("\u2014");

// Looks for a child label named "symbol" first and falls back to a property on the widget itself.
// A missing widget or symbol gives a readable marker instead of a null access, so the comparison
// fails with a clear message.
QString symbolOf(QWidget* w)
{
    if (!w)
        return QStringLiteral("<missing>");
    auto* s = w->findChild<QLabel*>(QStringLiteral("symbol"));
    if (!s && w->property("symbol").isValid())
        return w->property("symbol").toString();
    return s ? s->property("symbol").toString() : QStringLiteral("<no symbol>");
}

// A copy of what one summary card displays, taken at one moment. It holds no widget pointers, so
// it remains usable after the view rebuilds its content.
struct Card {
    QString value;
    QColor valueColor;
    QString caption;
    QString symbol;
};

// Reads the parts of a card by name. A part that is not found leaves its field empty or its colour
// invalid, so the caller's comparison fails rather than the test crashing. The symbol is looked up
// beneath the title part, not beneath the whole card.
Card card(Window& w, const QString& identifier)
{
    Card c;
    if (auto* v = w.part<FittedLabel>(identifier, QStringLiteral("value"))) {
        c.value = v->text();
        c.valueColor = HistoryWidgets::textColor(v);
    }
    if (auto* cap = w.part<QLabel>(identifier, QStringLiteral("caption")))
        c.caption = cap->text();
    c.symbol = symbolOf(w.part(identifier, QStringLiteral("title")));
    return c;
}

TEST(HistoryView, OpensOnTheOverviewWithItsFrame)
{
    HistoryUiFixture f;
    Window w(f);
    EXPECT_EQ(w.view.objectName(), u"history");
    EXPECT_EQ(w.view.windowTitle(), en("history.title"));
    EXPECT_EQ(w.text("history.title"), en("history.title"));
    EXPECT_EQ(w.text("history.subtitle"), en("history.subtitle"));
    auto* close = w.find<StyledButton>("history.close");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->text(), en("common.close"));
    EXPECT_EQ(close->symbol(), u"xmark");
    EXPECT_EQ(close->kind(), StyledButton::Kind::secondary);

    // Taken from the view itself, so the expected accent follows the appearance the window really
    // has.
    const QColor accent = Theme::brandAccent(&w.view);
    struct Tab {
        const char* id;
        const char* key;
        const char* symbol;
        bool selected;
    };
    for (const Tab& t : {Tab{"history.tab.overview", "history.overview", "chart.xyaxis.line", true},
                         Tab{"history.tab.scans", "history.scanRecords", "magnifyingglass", false},
                         Tab{"history.tab.cleanups", "history.cleanupRecords", "trash", false}}) {
        SCOPED_TRACE(t.id);
        auto* tab = w.find<HistoryTabButton>(t.id);
        ASSERT_NE(tab, nullptr);
        EXPECT_EQ(tab->text(), en(t.key));
        EXPECT_EQ(tab->symbol(), t.symbol);
        EXPECT_EQ(tab->isSelected(), t.selected);
        // rgb() drops the alpha, so the comparison covers the hue of the text but not its opacity.
        EXPECT_EQ(tab->currentLook().foreground.rgb(),
                  t.selected ? accent.rgb() : Theme::secondary(tab->palette()).rgb());
    }
    EXPECT_EQ(w.view.selectedSection(), HistoryView::HistorySection::overview);
    EXPECT_EQ(w.view.metric(), HistoryView::Metric::scannedItems);
    // A fresh store has neither problem, and the view leaves both notices out entirely instead of
    // hiding them, so the lookup has to return null.
    EXPECT_EQ(w.find("history.storageResetBanner"), nullptr);
    EXPECT_EQ(w.find("history.writeFailed"), nullptr);
}

// Asks the style for its look directly, without a widget or a mouse, so all four combinations of
// selected and pressed can be covered. Selection decides the base colour, and pressing only makes
// the fill stronger.
TEST(HistoryView, TabStyleFillsByStateAndPress)
{
    const QColor accent(10, 120, 140), primary(Qt::black), secondary(90, 90, 90);
    struct Case {
        bool selected, pressed;
        QColor base;
        qreal opacity;
    };
    for (const Case& c : {Case{true, false, accent, 0.12}, Case{true, true, accent, 0.20},
                          Case{false, false, primary, 0.035}, Case{false, true, primary, 0.08}}) {
        const auto look = HistoryTabButtonStyle{c.selected}.look(c.pressed, accent, primary, secondary);
        EXPECT_EQ(look.fill.rgb(), c.base.rgb());
        // The tolerance absorbs rounding in the stored alpha. It is well below the smallest gap
        // between two expected opacities, 0.12 - 0.08 = 0.04, so a mix-up of states still fails.
        EXPECT_NEAR(look.fill.alphaF(), c.opacity, 0.005);
        // The text colour depends on selection alone, so it must be the same with and without a
        // press.
        EXPECT_EQ(look.foreground, c.selected ? accent : secondary);
        EXPECT_EQ(look.cornerRadius, 8);
    }
}

TEST(HistoryView, SwitchingSectionsShowsTheirRecordsNewestFirst)
{
    HistoryUiFixture f;
    // Puts the clock after the newest record, at(9), so none of the samples lies in the future.
    f.now = at(100);
    const ScanSample older = HistoryUiFixture::sample(at(1), {{"a", "A", 10}});
    // These two share one finishing time, so sorting by time cannot separate them. The expected
    // list below requires them to keep the order in which they were recorded, even though the rest
    // is listed newest first.
    const ScanSample tieFirst = HistoryUiFixture::sample(at(5), {{"a", "A", 20}});
    const ScanSample tieSecond = HistoryUiFixture::sample(at(5), {{"a", "A", 30, true}});
    const ScanSample newest = HistoryUiFixture::sample(at(9), {{"a", "A", 2'500'000'000}});
    for (const auto& s : {older, tieFirst, tieSecond, newest})
        ASSERT_TRUE(f.record(s));
    const CleanupEvent single = HistoryUiFixture::event(at(2), CleanupTrigger::single, 5'000, 0);
    // The parts, 1 and 2 bytes, are deliberately far from the 7'000'000 processed bytes, so a row
    // that showed their sum could not pass as "7.0 MB".
    const CleanupEvent bulk =
        HistoryUiFixture::event(at(4), CleanupTrigger::bulk, 7'000'000, 3, std::pair<qint64, qint64>{1, 2});
    const CleanupEvent trash = HistoryUiFixture::event(at(3), CleanupTrigger::emptyTrash, 0, 1);
    for (const auto& e : {single, bulk, trash})
        ASSERT_TRUE(f.record(e));
    Window w(f);

    w.click("history.tab.scans");
    EXPECT_EQ(w.view.selectedSection(), HistoryView::HistorySection::scans);
    EXPECT_TRUE(w.find<HistoryTabButton>("history.tab.scans")->isSelected());
    EXPECT_FALSE(w.find<HistoryTabButton>("history.tab.overview")->isSelected());
    auto* scans = w.find<QListWidget>("history.records.scans");
    ASSERT_NE(scans, nullptr);
    EXPECT_TRUE(scans->isVisible());
    EXPECT_EQ(w.find<QStackedWidget>("history.sections")->currentIndex(), 1);

    auto rowOf = [](QListWidget* list, int i) { return list->itemWidget(list->item(i)); };
    // Rows carry the id in upper case and without braces, so the sample's id is brought into the
    // same form.
    auto idOf = [](const ScanSample& s) { return s.id.toString(QUuid::WithoutBraces).toUpper(); };
    ASSERT_EQ(scans->count(), 4);
    // Holds addresses rather than copies, which lets the loop recognise the incomplete sample by
    // comparing pointers.
    const QList<const ScanSample*> expected = {&newest, &tieFirst, &tieSecond, &older};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        QWidget* row = rowOf(scans, i);
        EXPECT_EQ(row->property("recordID").toString(), idOf(*expected[i]));
        EXPECT_EQ(row->findChild<QLabel*>("title")->text(), historyDateFormatter().string(expected[i]->finishedAt, f.languages->localeName()));
        // Only the incomplete sample carries the orange warning.
        QWidget* warning = row->findChild<QWidget*>("warning");
        EXPECT_EQ(warning != nullptr, expected[i] == &tieSecond);
        if (warning) {
            EXPECT_EQ(warning->findChild<QLabel*>("text")->text(), en("history.record.incomplete"));
            EXPECT_EQ(symbolOf(warning), u"exclamationmark.triangle");
            EXPECT_EQ(HistoryWidgets::textColor(warning->findChild<QLabel*>("text")).rgb(),
                      Theme::orange(ColorScheme::light).rgb());
        }
    }
    // 2'500'000'000 bytes read as 2.5 GB because gigabytes are counted in steps of 1000. With
    // steps of 1024 the text would be 2.3 GB.
    EXPECT_EQ(rowOf(scans, 0)->findChild<QLabel*>("size")->text(), u"2.5 GB");

    w.click("history.tab.cleanups");
    EXPECT_EQ(w.find<QStackedWidget>("history.sections")->currentIndex(), 2);
    auto* cleanups = w.find<QListWidget>("history.records.cleanups");
    ASSERT_NE(cleanups, nullptr);
    ASSERT_EQ(cleanups->count(), 3);
    struct Row {
        const char* key;
        QString size;
        QString failure;
    };
    // Ordered by time: at(4), at(3), at(2), although they were recorded as single, bulk, trash.
    // The sizes pin the units: 5'000 / 1024 is 4.88 and shows as 4.9 KB, while 7'000'000 is
    // exactly 7.0 MB in decimal units, and zero is written in MB. The failure counts 3 and 1 cover
    // the plural and singular texts, and a count of 0 must give no warning.
    const Row rows[] = {{"history.cleanup.bulk", "7.0 MB", "3 items could not be removed"},
                        {"history.cleanup.emptyTrash", "0.0 MB", "1 item could not be removed"},
                        {"history.cleanup.single", "4.9 KB", {}}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        QWidget* row = rowOf(cleanups, i);
        EXPECT_EQ(row->findChild<QLabel*>("title")->text(), en(rows[i].key));
        // The row shows processedBytes, not the moved and deleted parts.
        EXPECT_EQ(row->findChild<QLabel*>("size")->text(), rows[i].size);
        QWidget* warning = row->findChild<QWidget*>("warning");
        // A row without a warning is compared as an empty string, which matches the empty failure
        // text of the last case.
        EXPECT_EQ(warning ? warning->findChild<QLabel*>("text")->text() : QString(), rows[i].failure);
    }

    w.click("history.tab.overview");
    EXPECT_EQ(w.find<QStackedWidget>("history.sections")->currentIndex(), 0);
}

TEST(HistoryView, EmptyHistoryShowsEmptyStatesEverywhere)
{
    HistoryUiFixture f;
    Window w(f);
    // Without any scan the value is a dash but keeps the accent colour. The delta card below turns
    // to the secondary colour instead.
    const Card latest = card(w, "history.summary.latest");
    EXPECT_EQ(latest.value, emDash);
    EXPECT_EQ(latest.caption, en("history.empty"));
    EXPECT_EQ(latest.valueColor.rgb(), Theme::brandAccent(ColorScheme::light).rgb());
    EXPECT_EQ(latest.symbol, u"sparkles.rectangle.stack");
    const Card delta = card(w, "history.summary.delta");
    EXPECT_EQ(delta.value, emDash);
    EXPECT_EQ(delta.caption, en("history.summary.pending"));
    EXPECT_EQ(delta.valueColor, Theme::secondary(w.view.palette()));
    EXPECT_EQ(delta.symbol, u"arrow.up.right");
    const Card cleanup = card(w, "history.summary.cleanup");
    EXPECT_EQ(cleanup.value, emDash);
    EXPECT_EQ(cleanup.caption, en("history.summary.noCleanup"));
    EXPECT_EQ(cleanup.symbol, u"trash");

    auto* headline = w.find<QLabel>("history.headline");
    ASSERT_NE(headline, nullptr);
    EXPECT_EQ(headline->text(), en("history.empty"));
    // The state is exposed as a property next to the translated text, so it can be checked
    // independently of the wording.
    EXPECT_EQ(headline->property("accessibilityValue").toString(), u"empty");
    EXPECT_EQ(symbolOf(w.find("history.headlineCard")), u"info.circle");

    QWidget* chart = w.find("history.chart");
    ASSERT_NE(chart, nullptr);
    // The placeholder carries the same object name as the real chart, so finding the name is not
    // enough. The failed cast proves that no chart was built for empty data.
    EXPECT_EQ(qobject_cast<HistoryTrendChart*>(chart), nullptr);
    EXPECT_EQ(chart->findChild<QLabel*>("text")->text(), en("history.chart.empty.scannedItems"));
    EXPECT_EQ(symbolOf(chart), u"chart.line.uptrend.xyaxis");
    EXPECT_EQ(chart->height(), 140);
    EXPECT_EQ(w.find("history.changesCard"), nullptr);
    EXPECT_EQ(w.find("history.incomplete.latest"), nullptr);

    for (const char* section : {"scans", "cleanups"}) {
        SCOPED_TRACE(section);
        QWidget* empty = w.find(QStringLiteral("history.records.") + section);
        ASSERT_NE(empty, nullptr);
        // As with the chart, list and empty state share one name, and only the type tells them
        // apart.
        EXPECT_EQ(qobject_cast<QListWidget*>(empty), nullptr);
        EXPECT_EQ(symbolOf(empty), u"tray");
        // The key is put together from the section, for example "history.records." plus
        // "emptyScan" for scans.
        EXPECT_EQ(
            empty->findChild<QLabel*>("text")->text(),
            en(QStringLiteral("history.records.") + (QString(section) == u"scans" ? "emptyScan" : "emptyCleanup")));
    }
}

// Runs one history per case and checks that headline, delta card and list of changes agree on the
// same comparison. A single scan, or two scans with different signatures, gives nothing to
// compare, so these cases expect a dash and no changes.
TEST(HistoryView, ComparisonStatesDriveHeadlineDeltaAndChanges)
{
    const QColor orange = Theme::orange(ColorScheme::light), green = Theme::green(ColorScheme::light);
    struct Case {
        const char* name;
        // Listed from oldest to newest, since the loop takes the last entry as the latest scan.
        QList<ScanSample> scans;
        QString headline;
        QString accessibilityValue;
        QString headlineSymbol;
        QString deltaValue;
        QString deltaSymbol;
        QString deltaCaptionKey;
        // The secondary colour comes from the window's palette, which does not exist yet when the
        // table is filled. The flag postpones that choice to the check, and deltaColor is then
        // ignored.
        bool deltaSecondary;
        QColor deltaColor;
        // Items that should have a row. An empty list means that the whole changes card must be
        // absent.
        QStringList changeIDs;
    };
    // In the increase, the totals are 2'605'000'000 and 1'400'000'000, so the difference of
    // 1'205'000'000 shows as 1.2 GB, with the new item c counted in full. In the decrease,
    // 5'000'000 falls to 1'000'000, and the vanished item supplies 2'000'000 of the 4.0 MB. With
    // equal totals the card shows a bare "0" without a sign, while the headline still formats it
    // as 0.0 MB.
    const Case cases[] = {
        {"baseline",
         {HistoryUiFixture::sample(at(1), {{"a", "A", 5'000'000}})},
         en("history.baseline"),
         "baseline",
         "info.circle",
         emDash,
         "arrow.up.right",
         "history.summary.pending",
         true,
         {},
         {}},
        {"new baseline",
         {HistoryUiFixture::sample(at(1), {{"a", "A", 5'000'000}}, "Y"),
          HistoryUiFixture::sample(at(2), {{"a", "A", 5'000'000}}, "X")},
         en("history.newBaseline"),
         "newBaseline",
         "info.circle",
         emDash,
         "arrow.up.right",
         "history.summary.pending",
         true,
         {},
         {}},
        {"increase",
         {HistoryUiFixture::sample(at(1), {{"a", "A", 1'000'000'000}, {"b", "B", 400'000'000}}),
          HistoryUiFixture::sample(at(2), {{"a", "A", 2'200'000'000}, {"b", "B", 400'000'000}, {"c", "C", 5'000'000}})},
         formatLocalized(en("history.comparison.increase"), {"1.2 GB"}),
         "comparison",
         "arrow.up.forward.circle",
         "+1.2 GB",
         "arrow.up.right",
         "history.summary.deltaMeaning",
         false,
         orange,
         {"a", "c"}},
        {"decrease",
         {HistoryUiFixture::sample(at(1), {{"a", "A", 3'000'000}, {"gone", "Gone", 2'000'000}}),
          HistoryUiFixture::sample(at(2), {{"a", "A", 1'000'000}})},
         formatLocalized(en("history.comparison.decrease"), {"4.0 MB"}),
         "comparison",
         "arrow.down.forward.circle",
         "-4.0 MB",
         "arrow.down.right",
         "history.summary.deltaMeaning",
         false,
         green,
         {"a", "gone"}},
        {"equal",
         {HistoryUiFixture::sample(at(1), {{"a", "A", 7'000'000}}),
          HistoryUiFixture::sample(at(2), {{"a", "A", 7'000'000}})},
         formatLocalized(en("history.comparison.same"), {"0.0 MB"}),
         "comparison",
         "arrow.down.forward.circle",
         "0",
         "arrow.up.right",
         "history.summary.deltaMeaning",
         true,
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, because records left over from the previous one would
        // become part of the comparison.
        HistoryUiFixture f;
        f.now = at(10);
        for (const ScanSample& s : c.scans)
            ASSERT_TRUE(f.record(s));
        Window w(f);
        auto* headline = w.find<QLabel>("history.headline");
        ASSERT_NE(headline, nullptr);
        EXPECT_EQ(headline->text(), c.headline);
        EXPECT_EQ(headline->property("accessibilityValue").toString(), c.accessibilityValue);
        EXPECT_EQ(symbolOf(w.find("history.headlineCard")), c.headlineSymbol);

        const Card delta = card(w, "history.summary.delta");
        EXPECT_EQ(delta.value, c.deltaValue);
        EXPECT_EQ(delta.symbol, c.deltaSymbol);
        EXPECT_EQ(delta.caption, en(c.deltaCaptionKey));
        // rgba() includes the alpha here, unlike the rgb() checks elsewhere, so a difference in
        // opacity alone also fails.
        EXPECT_EQ(delta.valueColor.rgba(),
                  (c.deltaSecondary ? Theme::secondary(w.view.palette()) : c.deltaColor).rgba());

        const Card latest = card(w, "history.summary.latest");
        EXPECT_EQ(latest.caption, historyDateFormatter().string(c.scans.back().finishedAt, f.languages->localeName()));

        // The card has to exist exactly when at least one item changed, so this covers both its
        // presence and its absence.
        EXPECT_EQ(w.find("history.changesCard") != nullptr, !c.changeIDs.isEmpty());
        for (const QString& id : c.changeIDs) {
            QWidget* row = w.find(QStringLiteral("history.change.") + id);
            ASSERT_NE(row, nullptr) << id.toStdString();
        }
    }
}

TEST(HistoryView, ChangeRowsShowSizesSignsAndColours)
{
    HistoryUiFixture f;
    f.now = at(10);
    // The item "gone" appears only in this first scan. Its row must therefore take the name from
    // the older record and show a current size of zero.
    ASSERT_TRUE(
        f.record(HistoryUiFixture::sample(at(1), {{"grow", "Grows", 1'000'000}, {"gone", "Old name", 3'000'000}})));
    ASSERT_TRUE(f.record(HistoryUiFixture::sample(at(2), {{"grow", "Grows", 1'500'000}})));
    Window w(f);
    struct Expect {
        const char* id;
        const char* name;
        const char* current;
        const char* delta;
        const char* symbol;
        QColor tone;
    };
    // Growth is orange with a plus sign, shrinking is green with a minus sign. For "grow" the
    // change is 1'500'000 - 1'000'000, shown as +0.5 MB. For "gone" it is 0 - 3'000'000, shown as
    // -3.0 MB.
    for (const Expect& e :
         {Expect{"gone", "Old name", "0.0 MB", "-3.0 MB", "arrow.down.circle.fill", Theme::green(ColorScheme::light)},
          Expect{"grow", "Grows", "1.5 MB", "+0.5 MB", "arrow.up.circle.fill", Theme::orange(ColorScheme::light)}}) {
        SCOPED_TRACE(e.id);
        QWidget* row = w.find(QStringLiteral("history.change.") + e.id);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->findChild<QLabel*>("name")->text(), e.name);
        EXPECT_EQ(row->findChild<QLabel*>("current")->text(), e.current);
        EXPECT_EQ(row->findChild<QLabel*>("delta")->text(), e.delta);
        EXPECT_EQ(HistoryWidgets::textColor(row->findChild<QLabel*>("delta")).rgb(), e.tone.rgb());
        EXPECT_EQ(symbolOf(row), e.symbol);
    }
    // Largest change first.
    EXPECT_LT(w.find("history.change.gone")->y(), w.find("history.change.grow")->y());
}

// The card shows the sum of the moved and the deleted bytes, 1'000'000 + 500'000 = 1.5 MB. Without
// the split it shows a dash and does not fall back to the 99 processed bytes, while date and
// colour remain those of a real cleanup.
TEST(HistoryView, LatestCleanupNeedsBothPartsForItsValue)
{
    struct Case {
        std::optional<std::pair<qint64, qint64>> parts;
        QString value;
    };
    for (const Case& c : {Case{std::pair<qint64, qint64>{1'000'000, 500'000}, "1.5 MB"}, Case{std::nullopt, emDash}}) {
        HistoryUiFixture f;
        f.now = at(10);
        const CleanupEvent e = HistoryUiFixture::event(at(3), CleanupTrigger::bulk, 99, 0, c.parts);
        ASSERT_TRUE(f.record(e));
        Window w(f);
        const Card cleanup = card(w, "history.summary.cleanup");
        EXPECT_EQ(cleanup.value, c.value);
        EXPECT_EQ(cleanup.caption, historyDateFormatter().string(e.finishedAt, f.languages->localeName()));
        EXPECT_EQ(cleanup.valueColor.rgb(), Theme::green(ColorScheme::light).rgb());
    }
}

// With Chinese chosen on an English system the dates speak Chinese as the texts beside them do: "今天", not
// "today", and no Latin word at all.
TEST(HistoryView, DatesSpeakTheChosenLanguageNotTheSystems)
{
    // The English case looks for "oday" so that it matches with either a capital or a small first
    // letter. It also acts as a counter-check, since there Latin letters must be present.
    const struct {
        const char* language;
        QString today;
        bool latin;
    } cases[] = {{"zh-Hans", QString::fromUtf8("今天"), false}, {"en", QStringLiteral("oday"), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        HistoryUiFixture f(QString::fromLatin1(c.language));
        // Uses the real time rather than a fixed at() value, because the caption is expected to
        // call this day today.
        f.now = QDateTime::currentDateTimeUtc();
        ASSERT_TRUE(f.record(HistoryUiFixture::event(f.now, CleanupTrigger::bulk, 99, 0, std::nullopt)));
        Window w(f);
        const QString caption = card(w, "history.summary.cleanup").caption;
        EXPECT_TRUE(caption.contains(c.today)) << caption.toStdString();
        // Compares against the flag instead of expecting false, so one line requires Latin letters
        // in English and forbids them in Chinese.
        EXPECT_EQ(caption.contains(QRegularExpression(QStringLiteral("[A-Za-z]"))), c.latin) << caption.toStdString();
    }
}

// Starts from a file whose content puts the store into needsReset, then walks through both answers
// to the confirmation. Cancelling has to come first, as confirming ends the state that the banner
// depends on.
TEST(HistoryView, UnreadableFileOffersAResetThatAsksFirst)
{
    HistoryUiFixture f(QStringLiteral("en"), "{\"schemaVersion\": 2}");
    // Confirms the starting point, so that a later failure points to the view and not to the way
    // the file was read.
    ASSERT_EQ(f.store->storageStatus(), HistoryStore::StorageStatus::needsReset);
    Window w(f);

    for (const char* tab : {"history.tab.overview", "history.tab.scans", "history.tab.cleanups"}) {
        SCOPED_TRACE(tab);
        w.click(tab);
        QWidget* banner = w.find("history.storageResetBanner");
        ASSERT_NE(banner, nullptr);
        EXPECT_TRUE(banner->isVisible());
        // Between the header and the tabs.
        EXPECT_GE(banner->y(), w.find("history.header")->geometry().bottom());
        EXPECT_LE(banner->geometry().bottom(), w.find("history.tabs")->y());
        EXPECT_EQ(banner->findChild<QLabel*>("text")->text(), en("history.storageNeedsReset"));
        EXPECT_EQ(symbolOf(banner), u"externaldrive.badge.exclamationmark");
        EXPECT_EQ(w.find<QAbstractButton>("history.reset")->text(), en("history.reset.action"));
    }

    // Cancelling with Escape leaves everything as it was.
    w.click("history.reset");
    // The click returns while the question is still open, which is what allows the test to inspect
    // the box and answer it.
    ASSERT_TRUE(w.view.showReset());
    QMessageBox* box = w.view.resetConfirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->text(), en("history.reset.title"));
    EXPECT_EQ(box->informativeText(), en("history.reset.message"));
    auto* confirm = box->findChild<QAbstractButton*>("history.reset.confirm");
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->text(), en("history.reset.confirm"));
    EXPECT_EQ(box->findChild<QAbstractButton*>("history.reset.cancel")->text(), en("common.cancel"));
    QTest::keyClick(box, Qt::Key_Escape);
    // Closing may need a pass through the event loop, so the condition is polled rather than
    // checked once.
    QTRY_VERIFY(!w.view.showReset());
    EXPECT_EQ(w.view.resetConfirmation(), nullptr);
    // Cancelling must leave the file in place and the store still waiting for a reset, so the user
    // can be asked again.
    EXPECT_EQ(f.store->storageStatus(), HistoryStore::StorageStatus::needsReset);
    EXPECT_TRUE(QFile::exists(f.historyPath()));
    EXPECT_TRUE(w.view.isVisible());  // Escape closed only the confirmation

    // Confirming sets the file aside and the banner goes.
    w.click("history.reset");
    // Fetched again because the first box is gone after the cancel, and the old pointer must not
    // be used.
    box = w.view.resetConfirmation();
    ASSERT_NE(box, nullptr);
    QTest::mouseClick(box->findChild<QAbstractButton*>("history.reset.confirm"), Qt::LeftButton);
    QTRY_VERIFY(!w.view.showReset());
    EXPECT_EQ(f.store->storageStatus(), HistoryStore::StorageStatus::ready);
    // Together with the next check this shows that the content was moved and not deleted: the
    // original name is free and exactly one backup exists.
    EXPECT_FALSE(QFile::exists(f.historyPath()));
    EXPECT_EQ(QDir(f.dir.path()).entryList({"history-backup-*.json"}).size(), 1);
    EXPECT_EQ(w.find("history.storageResetBanner"), nullptr);
    // A successful reset must not leave the notice for failed writes behind.
    EXPECT_EQ(w.find("history.writeFailed"), nullptr);
}

// The failure happens while the window is open, so the notice has to arrive through the store's
// change and not through the first build. It must then stay visible whichever section is chosen.
TEST(HistoryView, WriteFailureNoticeStaysBelowEverySection)
{
    HistoryUiFixture f;
    f.now = at(10);
    ASSERT_TRUE(f.record(HistoryUiFixture::sample(at(1), {{"a", "A", 5}})));
    Window w(f);
    EXPECT_EQ(w.find("history.writeFailed"), nullptr);
    // Called only after the first record succeeded and the window was built. Any earlier and the
    // scan above could not be saved.
    f.breakWrites();
    // The refused write is expected here. The false result and the store's flag are two separate
    // signals, and both are checked.
    EXPECT_FALSE(f.record(HistoryUiFixture::event(at(2), CleanupTrigger::bulk, 1, 0)));
    ASSERT_TRUE(f.store->lastWriteFailed());
    for (const char* tab : {"history.tab.overview", "history.tab.scans", "history.tab.cleanups"}) {
        SCOPED_TRACE(tab);
        w.click(tab);
        QWidget* notice = w.find("history.writeFailed");
        ASSERT_NE(notice, nullptr);
        EXPECT_TRUE(notice->isVisible());
        EXPECT_EQ(notice->findChild<QLabel*>("text")->text(), en("history.writeFailed"));
        EXPECT_EQ(HistoryWidgets::textColor(notice->findChild<QLabel*>("text")).rgb(),
                  Theme::red(ColorScheme::light).rgb());
        // The notice must start at or below the lower edge of the stacked sections, so it does not
        // cover their content.
        EXPECT_GE(notice->y(), w.find("history.sections")->geometry().bottom());
    }
    // The section chosen survives the store's change.
    EXPECT_EQ(w.view.selectedSection(), HistoryView::HistorySection::cleanups);
}

TEST(HistoryView, EscapeClosesTheWindow)
{
    HistoryUiFixture f;
    Window w(f);
    // Qt delivers keyboard shortcuts only in the active window, so the key press would prove
    // nothing before that.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w.view));
    // Also after the content was rebuilt for a store change: the old close button must not linger.
    ASSERT_TRUE(f.record(HistoryUiFixture::sample(f.now.addSecs(-60), {{"a", "A", 5}})));
    QTest::keyClick(&w.view, Qt::Key_Escape);
    // Polled, because the window may close only after further events have been handled.
    QTRY_VERIFY(!w.view.isVisible());
}

// Unlike a change in the store, which keeps the chosen section, a new language returns section and
// metric to their starting values.
TEST(HistoryView, LanguageChangeRebuildsFromTheInitialState)
{
    HistoryUiFixture f;
    f.now = at(10);
    ASSERT_TRUE(f.record(HistoryUiFixture::sample(at(1), {{"a", "A", 5}})));
    Window w(f);
    // Both choices are moved away from their defaults first. Otherwise the checks after the
    // language change would hold even if nothing had been reset.
    w.click("history.tab.scans");
    w.click("history.metric.option.freeSpace");
    EXPECT_EQ(w.view.metric(), HistoryView::Metric::freeSpace);
    f.languages->setSelectedLanguage(QStringLiteral("zh-Hans"));
    EXPECT_EQ(w.view.selectedSection(), HistoryView::HistorySection::overview);
    EXPECT_EQ(w.view.metric(), HistoryView::Metric::scannedItems);
    // The expected title is read from the language store after the switch, so it follows the table
    // now in use. The next check ensures that this text really differs from the English one.
    EXPECT_EQ(w.text("history.title"), f.languages->bundle().text("history.title"));
    EXPECT_NE(w.text("history.title"), en("history.title"));
    EXPECT_EQ(w.find<QStackedWidget>("history.sections")->currentIndex(), 0);
}

TEST(HistoryView, MissingTextsUseTheirLookup)
{
    // A language table that lacks the subtitle (fallback look-up) and the title (plain look-up).
    QTemporaryDir tables;
    // The store is pointed at this folder instead of the shipped tables, so English has to be
    // present here for the fallback to find it.
    QFile::copy(":/i18n/en.json", QDir(tables.path()).filePath("en.json"));
    QFile zh(":/i18n/zh-Hans.json");
    ASSERT_TRUE(zh.open(QIODevice::ReadOnly));
    QJsonObject texts = QJsonDocument::fromJson(zh.readAll()).object();
    // Both keys are removed from the same table, so the different results below come from the kind
    // of look-up and not from the data.
    texts.remove("history.subtitle");
    texts.remove("history.title");
    // The shortened Chinese texts are saved under the name of another language. This gives "de" a
    // table whose gaps are known exactly.
    QFile out(QDir(tables.path()).filePath("de.json"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QJsonDocument(texts).toJson());
    // Closing writes out buffered data, so the table is complete on disk before the fixture's
    // language store reads it.
    out.close();

    HistoryUiFixture f(QStringLiteral("de"), {}, tables.path());
    Window w(f);
    // The subtitle falls back to the English text, whereas the title, looked up without a
    // fallback, shows its own key.
    EXPECT_EQ(w.text("history.subtitle"), en("history.subtitle"));
    EXPECT_EQ(w.text("history.title"), u"history.title");
    // A text that was not removed must come from the custom table. This proves that the table was
    // loaded and that the English subtitle is a true fallback, not a sign that everything is in
    // English.
    EXPECT_EQ(w.find<HistoryTabButton>("history.tab.scans")->text(), texts.value("history.scanRecords").toString());
}

}  // namespace
}  // namespace tarnwick

#include "HistoryUiFixture.h"

#include "core/ui/ButtonStyles.h"
#include "core/ui/FittedLabel.h"
#include "core/ui/RoundedPanel.h"
#include "history/ui/HistoryDateFormatter.h"
#include "history/ui/HistoryTabButton.h"
#include "history/ui/HistoryTrendChart.h"
#include "history/ui/HistoryView.h"
#include "history/ui/HistoryWidgets.h"
#include "core/ui/LineLimitedLabel.h"
#include "platform/Format.h"

#include <QApplication>
#include <QCategoryAxis>
#include <QChartView>
#include <QDateTimeAxis>
#include <QDir>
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

const QString emDash = QStringLiteral("\u2014");

QString en(const QString& key)
{
    static const LanguageStore::Table table = *LanguageStore::Table::load(QStringLiteral(":/i18n/en.json"), "en");
    return table.text(key);
}

QDateTime at(int hours)
{
    return QDateTime::fromMSecsSinceEpoch(1'750'000'000'000, Qt::UTC).addSecs(qint64(hours) * 3600);
}

// The window on a fixture, shown and ready for clicks.
struct Window {
    explicit Window(HistoryUiFixture& f) : view(*f.store, *f.languages)
    {
        view.resize(HistoryView::defaultWidth, HistoryView::defaultHeight);
        view.show();
        QApplication::setActiveWindow(&view);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
    template <typename T = QWidget>
    T* find(const QString& identifier)
    {
        return view.findChild<T*>(identifier);
    }
    // The child of a card named `part`.
    template <typename T = QWidget>
    T* part(const QString& card, const QString& partName)
    {
        QWidget* c = find(card);
        return c ? c->findChild<T*>(partName) : nullptr;
    }
    QString text(const QString& identifier)
    {
        auto* l = find<QLabel>(identifier);
        return l ? l->text() : QStringLiteral("<missing %1>").arg(identifier);
    }
    void click(const QString& identifier)
    {
        auto* b = find<QAbstractButton>(identifier);
        ASSERT_NE(b, nullptr) << identifier.toStdString();
        QTest::mouseClick(b, Qt::LeftButton);
    }
    HistoryView view;
};

QString symbolOf(QWidget* w)
{
    if (!w)
        return QStringLiteral("<missing>");
    auto* s = w->findChild<QLabel*>(QStringLiteral("symbol"));
    if (!s && w->property("symbol").isValid())
        return w->property("symbol").toString();
    return s ? s->property("symbol").toString() : QStringLiteral("<no symbol>");
}

struct Card {
    QString value;
    QColor valueColor;
    QString caption;
    QString symbol;
};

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
        EXPECT_EQ(tab->currentLook().foreground.rgb(),
                  t.selected ? accent.rgb() : Theme::secondary(tab->palette()).rgb());
    }
    EXPECT_EQ(w.view.selectedSection(), HistoryView::HistorySection::overview);
    EXPECT_EQ(w.view.metric(), HistoryView::Metric::scannedItems);
    EXPECT_EQ(w.find("history.storageResetBanner"), nullptr);
    EXPECT_EQ(w.find("history.writeFailed"), nullptr);
}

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
        EXPECT_NEAR(look.fill.alphaF(), c.opacity, 0.005);
        EXPECT_EQ(look.foreground, c.selected ? accent : secondary);
        EXPECT_EQ(look.cornerRadius, 8);
    }
}

TEST(HistoryView, SwitchingSectionsShowsTheirRecordsNewestFirst)
{
    HistoryUiFixture f;
    f.now = at(100);
    const ScanSample older = HistoryUiFixture::sample(at(1), {{"a", "A", 10}});
    const ScanSample tieFirst = HistoryUiFixture::sample(at(5), {{"a", "A", 20}});
    const ScanSample tieSecond = HistoryUiFixture::sample(at(5), {{"a", "A", 30, true}});
    const ScanSample newest = HistoryUiFixture::sample(at(9), {{"a", "A", 2'500'000'000}});
    for (const auto& s : {older, tieFirst, tieSecond, newest})
        ASSERT_TRUE(f.record(s));
    const CleanupEvent single = HistoryUiFixture::event(at(2), CleanupTrigger::single, 5'000, 0);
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
    auto idOf = [](const ScanSample& s) { return s.id.toString(QUuid::WithoutBraces).toUpper(); };
    ASSERT_EQ(scans->count(), 4);
    const QList<const ScanSample*> expected = {&newest, &tieFirst, &tieSecond, &older};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        QWidget* row = rowOf(scans, i);
        EXPECT_EQ(row->property("recordID").toString(), idOf(*expected[i]));
        EXPECT_EQ(row->findChild<QLabel*>("title")->text(), historyDateFormatter().string(expected[i]->finishedAt));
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
    const Row rows[] = {{"history.cleanup.bulk", "7.0 MB", formatLocalized(en("history.cleanup.failed"), {3})},
                        {"history.cleanup.emptyTrash", "0.0 MB", formatLocalized(en("history.cleanup.failed"), {1})},
                        {"history.cleanup.single", "4.9 KB", {}}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        QWidget* row = rowOf(cleanups, i);
        EXPECT_EQ(row->findChild<QLabel*>("title")->text(), en(rows[i].key));
        // The row shows processedBytes, not the moved and deleted parts.
        EXPECT_EQ(row->findChild<QLabel*>("size")->text(), rows[i].size);
        QWidget* warning = row->findChild<QWidget*>("warning");
        EXPECT_EQ(warning ? warning->findChild<QLabel*>("text")->text() : QString(), rows[i].failure);
    }

    w.click("history.tab.overview");
    EXPECT_EQ(w.find<QStackedWidget>("history.sections")->currentIndex(), 0);
}

TEST(HistoryView, EmptyHistoryShowsEmptyStatesEverywhere)
{
    HistoryUiFixture f;
    Window w(f);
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
    EXPECT_EQ(headline->property("accessibilityValue").toString(), u"empty");
    EXPECT_EQ(symbolOf(w.find("history.headlineCard")), u"info.circle");

    QWidget* chart = w.find("history.chart");
    ASSERT_NE(chart, nullptr);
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
        EXPECT_EQ(qobject_cast<QListWidget*>(empty), nullptr);
        EXPECT_EQ(symbolOf(empty), u"tray");
        EXPECT_EQ(
            empty->findChild<QLabel*>("text")->text(),
            en(QStringLiteral("history.records.") + (QString(section) == u"scans" ? "emptyScan" : "emptyCleanup")));
    }
}

TEST(HistoryView, ComparisonStatesDriveHeadlineDeltaAndChanges)
{
    const QColor orange = Theme::orange(ColorScheme::light), green = Theme::green(ColorScheme::light);
    struct Case {
        const char* name;
        QList<ScanSample> scans;
        QString headline;
        QString accessibilityValue;
        QString headlineSymbol;
        QString deltaValue;
        QString deltaSymbol;
        QString deltaCaptionKey;
        bool deltaSecondary;
        QColor deltaColor;
        QStringList changeIDs;
    };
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
        EXPECT_EQ(delta.valueColor.rgba(),
                  (c.deltaSecondary ? Theme::secondary(w.view.palette()) : c.deltaColor).rgba());

        const Card latest = card(w, "history.summary.latest");
        EXPECT_EQ(latest.caption, historyDateFormatter().string(c.scans.back().finishedAt));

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
        EXPECT_EQ(cleanup.caption, historyDateFormatter().string(e.finishedAt));
        EXPECT_EQ(cleanup.valueColor.rgb(), Theme::green(ColorScheme::light).rgb());
    }
}

TEST(HistoryView, UnreadableFileOffersAResetThatAsksFirst)
{
    HistoryUiFixture f(QStringLiteral("en"), "{\"schemaVersion\": 2}");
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
    QTRY_VERIFY(!w.view.showReset());
    EXPECT_EQ(w.view.resetConfirmation(), nullptr);
    EXPECT_EQ(f.store->storageStatus(), HistoryStore::StorageStatus::needsReset);
    EXPECT_TRUE(QFile::exists(f.historyPath()));
    EXPECT_TRUE(w.view.isVisible());  // Escape closed only the confirmation

    // Confirming sets the file aside and the banner goes.
    w.click("history.reset");
    box = w.view.resetConfirmation();
    ASSERT_NE(box, nullptr);
    QTest::mouseClick(box->findChild<QAbstractButton*>("history.reset.confirm"), Qt::LeftButton);
    QTRY_VERIFY(!w.view.showReset());
    EXPECT_EQ(f.store->storageStatus(), HistoryStore::StorageStatus::ready);
    EXPECT_FALSE(QFile::exists(f.historyPath()));
    EXPECT_EQ(QDir(f.dir.path()).entryList({"history-backup-*.json"}).size(), 1);
    EXPECT_EQ(w.find("history.storageResetBanner"), nullptr);
    EXPECT_EQ(w.find("history.writeFailed"), nullptr);
}

TEST(HistoryView, WriteFailureNoticeStaysBelowEverySection)
{
    HistoryUiFixture f;
    f.now = at(10);
    ASSERT_TRUE(f.record(HistoryUiFixture::sample(at(1), {{"a", "A", 5}})));
    Window w(f);
    EXPECT_EQ(w.find("history.writeFailed"), nullptr);
    f.breakWrites();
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
        EXPECT_GE(notice->y(), w.find("history.sections")->geometry().bottom());
    }
    // The section chosen survives the store's change.
    EXPECT_EQ(w.view.selectedSection(), HistoryView::HistorySection::cleanups);
}

TEST(HistoryView, EscapeClosesTheWindow)
{
    HistoryUiFixture f;
    Window w(f);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w.view));
    // Also after the content was rebuilt for a store change: the old close button must not linger.
    ASSERT_TRUE(f.record(HistoryUiFixture::sample(f.now.addSecs(-60), {{"a", "A", 5}})));
    QTest::keyClick(&w.view, Qt::Key_Escape);
    QTRY_VERIFY(!w.view.isVisible());
}

TEST(HistoryView, LanguageChangeRebuildsFromTheInitialState)
{
    HistoryUiFixture f;
    f.now = at(10);
    ASSERT_TRUE(f.record(HistoryUiFixture::sample(at(1), {{"a", "A", 5}})));
    Window w(f);
    w.click("history.tab.scans");
    w.click("history.metric.option.freeSpace");
    EXPECT_EQ(w.view.metric(), HistoryView::Metric::freeSpace);
    f.languages->setSelectedLanguage(QStringLiteral("zh-Hans"));
    EXPECT_EQ(w.view.selectedSection(), HistoryView::HistorySection::overview);
    EXPECT_EQ(w.view.metric(), HistoryView::Metric::scannedItems);
    EXPECT_EQ(w.text("history.title"), f.languages->bundle().text("history.title"));
    EXPECT_NE(w.text("history.title"), en("history.title"));
    EXPECT_EQ(w.find<QStackedWidget>("history.sections")->currentIndex(), 0);
}

TEST(HistoryView, MissingTextsUseTheirLookup)
{
    // A language table that lacks the subtitle (fallback look-up) and the title (plain look-up).
    QTemporaryDir tables;
    QFile::copy(":/i18n/en.json", QDir(tables.path()).filePath("en.json"));
    QFile zh(":/i18n/zh-Hans.json");
    ASSERT_TRUE(zh.open(QIODevice::ReadOnly));
    QJsonObject texts = QJsonDocument::fromJson(zh.readAll()).object();
    texts.remove("history.subtitle");
    texts.remove("history.title");
    QFile out(QDir(tables.path()).filePath("de.json"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QJsonDocument(texts).toJson());
    out.close();

    HistoryUiFixture f(QStringLiteral("de"), {}, tables.path());
    Window w(f);
    EXPECT_EQ(w.text("history.subtitle"), en("history.subtitle"));
    EXPECT_EQ(w.text("history.title"), u"history.title");
    EXPECT_EQ(w.find<HistoryTabButton>("history.tab.scans")->text(), texts.value("history.scanRecords").toString());
}

TEST(HistoryChart, PointsOfBothMetrics)
{
    HistoryUiFixture f;
    f.now = at(100);
    // Scans: complete X, incomplete X with a disk reading, complete X with a reading, complete Y later.
    ASSERT_TRUE(f.record(HistoryUiFixture::sample(at(1), {{"a", "A", 10}})));
    ASSERT_TRUE(f.record(HistoryUiFixture::sample(at(3), {{"a", "A", 99, true}}, "X", 300)));
    ASSERT_TRUE(f.record(HistoryUiFixture::sample(at(5), {{"a", "A", 30}}, "X", 500)));
    f.diskReading = HistoryDiskReading{1, 400, 2};
    ASSERT_TRUE(f.store->recordDailyDiskSnapshot(true, at(5)));  // same instant as a scan: the reading comes first
    f.diskReading = HistoryDiskReading{1, 200, 2};
    ASSERT_TRUE(f.store->recordDailyDiskSnapshot(true, at(-30)));

    const QList<HistoryChartPoint> scanned = HistoryView::scannedItemsPoints(*f.store);
    EXPECT_EQ(scanned, (QList<HistoryChartPoint>{{at(1), 10}, {at(5), 30}}));
    const QList<HistoryChartPoint> free = HistoryView::freeSpacePoints(*f.store);
    EXPECT_EQ(free, (QList<HistoryChartPoint>{{at(-30), 200}, {at(3), 300}, {at(5), 400}, {at(5), 500}}));
}

TEST(HistoryChart, DrawnThroughEveryPointOnceThereAreTwo)
{
    HistoryUiFixture f;
    f.now = at(100);
    // One reading and one incomplete scan of another signature with a disk reading: two free-space points.
    f.diskReading = HistoryDiskReading{1, 70'000'000'000, 2};
    ASSERT_TRUE(f.store->recordDailyDiskSnapshot(true, at(1)));
    ASSERT_TRUE(f.record(HistoryUiFixture::sample(at(30), {{"a", "A", 9, true}}, "Z", 65'000'000'000)));
    Window w(f);
    EXPECT_EQ(qobject_cast<HistoryTrendChart*>(w.find("history.chart")), nullptr);  // no comparable scan
    ASSERT_NE(w.find("history.incomplete.latest"), nullptr);
    EXPECT_EQ(w.find("history.incomplete.latest")->findChild<QLabel*>("text")->text(), en("history.incomplete.latest"));

    w.click("history.metric.option.freeSpace");
    EXPECT_EQ(w.text("history.metric.title"), en("history.metric.freeSpace"));
    EXPECT_EQ(w.text("history.trend.hint"), en("history.trend.freeSpaceHint"));
    auto* chart = qobject_cast<HistoryTrendChart*>(w.find("history.chart"));
    ASSERT_NE(chart, nullptr);
    EXPECT_EQ(chart->height(), 140);
    EXPECT_EQ(chart->points().size(), 2);
    auto* line = chart->findChild<QChartView*>()->chart()->findChild<QLineSeries*>("history.chart.line");
    ASSERT_NE(line, nullptr);
    for (const HistoryChartPoint& p : chart->points()) {
        EXPECT_TRUE(line->points().contains(QPointF(double(p.date.toMSecsSinceEpoch()), p.value)));
    }
    ASSERT_NE(chart->findChild<QChartView*>()->chart()->findChild<QAbstractSeries*>("history.chart.area"), nullptr);
}

TEST(HistoryChart, ScaleFollowsTheValuesWhenTheCurveDipsBelowThem)
{
    // A steep fall and then a flat stretch: the smoothed curve dips below the last values.
    const QList<HistoryChartPoint> points = {{at(0), 10e9}, {at(10), 0.2e9}, {at(20), 0.2e9}};
    double curveMin = 0;
    for (const QPointF& p : HistoryChart::smoothCurve(points))
        curveMin = std::min(curveMin, p.y());
    ASSERT_LT(curveMin, 0);

    HistoryTrendChart chart(points, true, "date", "value");
    auto* axis = chart.findChild<QChartView*>()->chart()->findChild<QCategoryAxis*>("history.chart.valueAxis");
    ASSERT_NE(axis, nullptr);
    EXPECT_EQ(axis->min(), 0);
    EXPECT_EQ(axis->categoriesLabels().front(), u"0.0 MB");
    for (const QString& label : axis->categoriesLabels())
        EXPECT_FALSE(label.startsWith(u'-')) << label.toStdString();
    auto* line = chart.findChild<QChartView*>()->chart()->findChild<QLineSeries*>("history.chart.line");
    ASSERT_NE(line, nullptr);
    for (const QPointF& p : line->points()) {
        EXPECT_GE(p.y(), axis->min());
        EXPECT_LE(p.y(), axis->max());
    }
    for (const HistoryChartPoint& p : points) {
        EXPECT_TRUE(line->points().contains(QPointF(double(p.date.toMSecsSinceEpoch()), p.value)));
    }
}

TEST(HistoryChart, DateMarksNeverRepeatOverAnySpan)
{
    // Two scans of one afternoon must not label every mark with the same day, nor a day that wraps round
    // its time of day, nor a year to the day its date.
    constexpr qint64 minute = 60, hour = 3600, day = 86400;
    const struct {
        const char* name;
        qint64 seconds;
    } spans[] = {
        {"same instant", 0},       {"1 second", 1},           {"40 seconds", 40},
        {"2 minutes", 2 * minute}, {"3 minutes", 3 * minute}, {"45 minutes", 45 * minute},
        {"3 hours", 3 * hour},     {"20 hours", 20 * hour},   {"a day", day},
        {"30 hours", 30 * hour},   {"2 days", 2 * day},       {"4 days", 4 * day},
        {"10 days", 10 * day},     {"2 months", 61 * day},    {"6 months", 182 * day},
        {"300 days", 300 * day},   {"a year", 365 * day},     {"a leap year", 366 * day},
        {"2 years", 730 * day},    {"10 years", 3652 * day},
    };
    // Starts on the hour, just before midnight and at an odd second.
    const QDateTime starts[] = {at(0), at(0).addSecs(-90), at(0).addSecs(3 * day + 7 * hour + 59 * minute + 31)};
    for (const QDateTime& start : starts) {
        for (const auto& span : spans) {
            SCOPED_TRACE(std::string(span.name) + " from " + start.toString(Qt::ISODate).toStdString());
            const HistoryChart::DateAxis axis = HistoryChart::dateAxis(start, start.addSecs(span.seconds));
            const QStringList labels = HistoryChart::dateAxisLabels(axis);
            EXPECT_EQ(labels.size(), 4) << labels.join(u'|').toStdString();
            EXPECT_EQ(QSet<QString>(labels.begin(), labels.end()).size(), labels.size())
                << labels.join(u'|').toStdString();
            EXPECT_LE(axis.min, start);
            EXPECT_GE(axis.max, start.addSecs(span.seconds));
        }
    }

    // The chart's axis is the one chosen.
    const QList<HistoryChartPoint> points = {{at(0), 1e9}, {at(24), 2e9}};
    HistoryTrendChart chart(points, true, "date", "value");
    auto* axis = chart.findChild<QChartView*>()->chart()->findChild<QDateTimeAxis*>("history.chart.dateAxis");
    ASSERT_NE(axis, nullptr);
    const HistoryChart::DateAxis chosen = HistoryChart::dateAxis(at(0), at(24));
    EXPECT_EQ(axis->format(), chosen.format);
    EXPECT_EQ(axis->tickCount(), chosen.tickCount);
    EXPECT_EQ(axis->min(), chosen.min);
    EXPECT_EQ(axis->max(), chosen.max);
}

TEST(HistoryChart, LongNamesStopAtTwoLinesBetweenWholeCharacters)
{
    const QFont font = Theme::font(Theme::TextStyle::subheadline);
    const int width = 240;
    const QString combining = QString::fromUtf8("Ca\u0301che\u0301 ").repeated(30);
    const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467").repeated(60);
    const struct {
        const char* name;
        QString text;
        int lines;
        bool elided;
    } cases[] = {
        {"short", "Logs", 1, false},
        {"two lines of words", "Browser caches of every profile and every channel that is installed", 2, false},
        {"many words", QStringLiteral("Application support leftovers ").repeated(12), 2, true},
        {"one unbroken identifier", QStringLiteral("com.example.") + QStringLiteral("x").repeated(300), 2, true},
        {"combining marks", combining, 2, true},
        {"joined emoji", family, 2, true},
        {"Chinese", QString::fromUtf8("应用程序留下的缓存和日志").repeated(12), 2, true},
    };
    const QFontMetrics metrics(font);
    const QString ellipsis(QChar(0x2026));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList lines = LineLimitedLabel::fittedLines(c.text, font, width, 2);
        ASSERT_EQ(lines.size(), c.lines) << lines.join(u'|').toStdString();
        EXPECT_EQ(lines.back().endsWith(ellipsis), c.elided) << lines.back().toStdString();
        QString shown;
        for (const QString& line : lines) {
            EXPECT_LE(metrics.horizontalAdvance(line), width) << line.toStdString();
            shown += line;
        }
        if (c.elided)
            shown.chop(ellipsis.size());
        // What is shown is the text's beginning (less the spaces at line ends), cut where a character ends.
        QString flat = c.text;
        flat.remove(u' ');
        QString shownFlat = shown;
        shownFlat.remove(u' ');
        ASSERT_TRUE(flat.startsWith(shownFlat)) << shown.toStdString();
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, flat);
        graphemes.setPosition(shownFlat.size());
        EXPECT_TRUE(graphemes.isAtBoundary()) << shownFlat.size();
    }

    // In the window the row's name keeps its whole text and shows at most two lines.
    HistoryUiFixture f;
    f.now = at(10);
    const QString longName = QStringLiteral("Application support leftovers ").repeated(12);
    ASSERT_TRUE(f.record(HistoryUiFixture::sample(at(1), {{"a", longName, 1'000'000}})));
    ASSERT_TRUE(f.record(HistoryUiFixture::sample(at(2), {{"a", longName, 2'000'000}})));
    Window w(f);
    auto* name = w.find("history.change.a")->findChild<LineLimitedLabel*>("name");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), longName);
    EXPECT_EQ(name->shownLines().size(), 2);
    EXPECT_TRUE(name->shownLines().back().endsWith(ellipsis));
    EXPECT_GE(name->height(), 2 * name->fontMetrics().lineSpacing());
}

TEST(HistoryView, ScrollBarThumbStandsOutOnBothThemes)
{
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(scheme == ColorScheme::light ? "light" : "dark");
        Theme::apply(scheme);
        HistoryUiFixture f;
        f.now = at(10);
        ASSERT_TRUE(f.record(HistoryUiFixture::sample(at(1), {{"a", "A", 1'000'000}, {"b", "B", 5'000'000}})));
        ASSERT_TRUE(f.record(HistoryUiFixture::sample(at(2), {{"a", "A", 2'000'000}, {"b", "B", 3'000'000}})));
        Window w(f);
        auto* area = w.find<QScrollArea>("history.overview.scroll");
        ASSERT_NE(area, nullptr);
        QScrollBar* bar = area->verticalScrollBar();
        ASSERT_GT(bar->maximum(), 0) << "the overview must scroll for this test";
        // As drawn in the window: the thumb covers the bar's middle column at the top when nothing is
        // scrolled, the groove shows at the bottom.
        const QImage image = w.view.grab().toImage();
        const QColor groove = image.pixelColor(bar->mapTo(&w.view, QPoint(bar->width() / 2, bar->height() - 4)));
        const QColor thumb = image.pixelColor(bar->mapTo(&w.view, QPoint(bar->width() / 2, 12)));
        EXPECT_GE(std::abs(thumb.lightness() - groove.lightness()), 40)
            << "thumb " << thumb.name().toStdString() << " on " << groove.name().toStdString();
    }
    Theme::apply(ColorScheme::light);
}

TEST(HistoryChart, SmoothCurvePassesThroughThePoints)
{
    const QList<HistoryChartPoint> points = {{at(0), 5}, {at(10), 50}, {at(11), 0}, {at(40), 20}};
    const QList<QPointF> curve = HistoryChart::smoothCurve(points, 10);
    EXPECT_EQ(curve.size(), 1 + 3 * 10);
    for (int i = 0; i < points.size(); ++i) {
        EXPECT_EQ(curve[i * 10], QPointF(double(points[i].date.toMSecsSinceEpoch()), points[i].value));
    }
    // Between two points the curve moves forward in time.
    for (qsizetype i = 1; i < curve.size(); ++i)
        EXPECT_GT(curve[i].x(), curve[i - 1].x());
    EXPECT_EQ(HistoryChart::smoothCurve({{at(0), 1}, {at(1), 2}}).size(), 2);
}

TEST(HistoryChart, AxisTicksAndLabels)
{
    const QList<double> withZero = HistoryChart::valueTicks(3.3e9, 6.6e9, true);
    EXPECT_EQ(withZero.front(), 0);
    EXPECT_GE(withZero.back(), 6.6e9);
    const QList<double> without = HistoryChart::valueTicks(58.5e9, 66.1e9, false);
    EXPECT_GT(without.front(), 0);
    EXPECT_LE(without.front(), 58.5e9);
    EXPECT_GE(without.back(), 66.1e9);
    EXPECT_GE(HistoryChart::valueTicks(5, 5, true).size(), 2);

    struct Case {
        double value;
        QString label;
    };
    for (const Case& c : {Case{0, "0.0 MB"}, Case{1023.9, "1023 B"}, Case{-0.5, "0.0 MB"}, Case{2.5e9, "2.5 GB"},
                          Case{std::numeric_limits<double>::quiet_NaN(), ""}, Case{1e19, ""},
                          Case{std::numeric_limits<double>::infinity(), ""}}) {
        EXPECT_EQ(HistoryChart::valueLabel(c.value), c.label) << c.value;
    }
}

TEST(HistoryView, SignedSizeText)
{
    struct Case {
        qint64 delta;
        const char* text;
    };
    for (const Case& c : {Case{0, "0"}, Case{1'200'000'000, "+1.2 GB"}, Case{-1'200'000'000, "-1.2 GB"},
                          Case{512, "+512 B"}, Case{-2048, "-2.0 KB"}}) {
        EXPECT_EQ(HistoryView::signedSizeText(c.delta), c.text);
    }
}

TEST(HistoryView, OpenKeepsOneWindowAtItsDefaultSize)
{
    HistoryUiFixture f;
    HistoryView* first = HistoryView::open(*f.store, *f.languages);
    EXPECT_EQ(HistoryView::open(*f.store, *f.languages), first);
    EXPECT_EQ(first->size(), QSize(780, 660));
    EXPECT_EQ(first->objectName(), u"history");
    QPointer<HistoryView> guard(first);
    first->close();
    QTRY_VERIFY(guard.isNull());
}

}  // namespace
}  // namespace tarnwick

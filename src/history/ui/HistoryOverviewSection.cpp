/*
 * Builds the overview page of the history once, in the constructor, from what the store holds at
 * that moment. The card methods return finished widgets, which the constructor stacks in one
 * column. The numbers and comparisons come from the store; the code here picks texts, symbols,
 * colours and placeholders for them. The metric picker does not alter the page: it hands the
 * choice to a callback, and another metric or newer records need a new section.
 */
#include "history/ui/HistoryOverviewSection.h"

#include "core/SaturatingSum.h"
#include "core/ui/FittedLabel.h"
#include "core/ui/RoundedPanel.h"
#include "core/ui/SegmentedControl.h"
#include "history/HistoryStore.h"
#include "history/ui/HistoryDateFormatter.h"
#include "history/ui/HistoryTrendChart.h"
#include "history/ui/HistoryWidgets.h"
#include "core/ui/LineLimitedLabel.h"
#include "core/ui/WidgetKit.h"
#include "platform/data/Format.h"
#include "scan/SizeAccountant.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tarnwick {

using namespace HistoryWidgets;
using TS = Theme::TextStyle;

namespace {

// Stands in for a figure that does not exist, so that a missing value is not read as a size of
// zero.
const QString emDash = QStringLiteral("\u2014");

QString sizeText(qint64 bytes)
{
    return SizeAccountant::format(bytes).text();
}

}  // namespace

// The members are set before the body runs, and the card methods rely on that: they read store_,
// languages_ and metric_ while building. Once the page is built only chooseMetric_ is still used,
// on a click of the picker.
HistoryOverviewSection::HistoryOverviewSection(const HistoryStore& store, const LanguageStore& languages,
                                               HistoryView::Metric metric,
                                               std::function<void(HistoryView::Metric)> chooseMetric, QWidget* parent)
    : QWidget(parent), store_(store), languages_(languages), metric_(metric), chooseMetric_(std::move(chooseMetric))
{
    setObjectName(QStringLiteral("history.overview"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(18);
    column->addWidget(summaryRow());
    column->addWidget(headlineCard());
    column->addWidget(trendCard());
    // With no change to list the card is left out whole, so changesCard() can count on at least
    // one row under its column headings.
    if (!store_.topChanges().isEmpty())
        column->addWidget(changesCard());
    column->addStretch(1);
}

// The inner names "title", "value" and "caption" repeat in each card, so a lookup has to start
// from the card's identifier, not from the section. The texts are shown as passed in, so the
// caller localizes them.
QWidget* HistoryOverviewSection::summaryCard(const QString& identifier, const QString& title, const QString& symbolName,
                                             const QString& value, const QColor& valueColor, const QString& caption)
{
    const QPalette pal = palette();
    auto* card = new RoundedPanel(Theme::withOpacity(Theme::primary(pal), 0.035),
                                  Theme::withOpacity(Theme::primary(pal), 0.06), 12);
    card->setObjectName(identifier);
    // A minimum, not a fixed height: a caption that wraps onto more lines makes the card taller.
    card->setMinimumHeight(116);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* stack = new QVBoxLayout(card);
    stack->setContentsMargins(14, 14, 14, 14);
    stack->setSpacing(8);

    QWidget* titleRow = symbolLabel(symbolName, title, TS::caption, QFont::Medium, Theme::secondary(pal));
    titleRow->setObjectName(QStringLiteral("title"));
    stack->addWidget(titleRow);

    QFont valueFont = Theme::font(TS::body, QFont::Bold);
    valueFont.setPixelSize(25);
    auto* valueLabel = new FittedLabel(value, valueFont, 0.75);
    valueLabel->setObjectName(QStringLiteral("value"));
    setTextColor(valueLabel, valueColor);
    stack->addWidget(valueLabel);

    QLabel* captionLabel = wrappingLabel(caption, TS::caption2, QFont::Normal, Theme::secondary(pal));
    captionLabel->setObjectName(QStringLiteral("caption"));
    stack->addWidget(captionLabel);
    stack->addStretch(1);
    return card;
}

// Fetches the overview once and feeds all three cards from it, so they describe the same state of
// the store. Each part can be absent on its own and has its own placeholder text. AlignTop lets
// each card keep its own height.
QWidget* HistoryOverviewSection::summaryRow()
{
    const HistoryOverview overview = store_.overview();
    const ColorScheme scheme = Theme::colorScheme(palette());
    auto* row = new QWidget;
    auto* cards = new QHBoxLayout(row);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(12);

    const auto& latest = overview.latestSample;
    cards->addWidget(summaryCard(QStringLiteral("history.summary.latest"),
                                 fallback(languages_, QStringLiteral("history.summary.latest.title")),
                                 QStringLiteral("sparkles.rectangle.stack"),
                                 latest ? sizeText(latest->observedBytes) : emDash, Theme::brandAccent(scheme),
                                 latest ? historyDateFormatter().string(latest->finishedAt, languages_.localeName())
                                        : plain(languages_, QStringLiteral("history.empty"))),
                     1, Qt::AlignTop);

    const auto& delta = overview.deltaBytes;
    // The null test must come first, since the next ones dereference delta. No delta and a delta
    // of zero share the neutral colour; the dash and the pending caption tell the first from the
    // second.
    const QColor deltaColor = !delta || *delta == 0 ? Theme::secondary(palette())
                              : *delta > 0          ? Theme::orange(scheme)
                                                    : Theme::green(scheme);
    // Only a fall turns the arrow down: -2000 gives the down arrow beside the title and a green
    // value, while 0 or no delta keeps the up arrow and a neutral value.
    cards->addWidget(
        summaryCard(QStringLiteral("history.summary.delta"),
                    fallback(languages_, QStringLiteral("history.summary.delta.title")),
                    delta && *delta < 0 ? QStringLiteral("arrow.down.right") : QStringLiteral("arrow.up.right"),
                    delta ? HistoryView::signedSizeText(*delta) : emDash, deltaColor,
                    fallback(languages_, delta ? QStringLiteral("history.summary.deltaMeaning")
                                               : QStringLiteral("history.summary.pending"))),
        1, Qt::AlignTop);

    const auto& cleanup = overview.latestCleanup;
    // The total is shown only when both parts are known, because one part alone would pass for the
    // whole. A cleanup lacking either still shows its date, under a dash. Parts of 3000 and 500
    // bytes give 3500; saturatingSum() keeps two huge parts from overflowing.
    const bool hasParts = cleanup && cleanup->movedToTrashBytes && cleanup->permanentlyDeletedBytes;
    cards->addWidget(
        summaryCard(QStringLiteral("history.summary.cleanup"),
                    fallback(languages_, QStringLiteral("history.summary.cleanup.title")), QStringLiteral("trash"),
                    hasParts ? sizeText(saturatingSum(*cleanup->movedToTrashBytes, *cleanup->permanentlyDeletedBytes))
                             : emDash,
                    Theme::green(scheme),
                    cleanup ? historyDateFormatter().string(cleanup->finishedAt, languages_.localeName())
                            : fallback(languages_, QStringLiteral("history.summary.noCleanup"))),
        1, Qt::AlignTop);

    return row;
}

// The switch only collects a text key, its arguments, a symbol and a state word; the widgets below
// are the same for each kind. A new kind needs a case here, or the key stays empty.
QWidget* HistoryOverviewSection::headlineCard()
{
    const HistoryComparisonState state = store_.comparisonState();
    const QColor accent = Theme::brandAccent(this);
    QString key, accessibilityValue, symbolName = QStringLiteral("info.circle");
    QVariantList args;
    switch (state.kind) {
    case HistoryComparisonState::Kind::empty:
        key = QStringLiteral("history.empty");
        accessibilityValue = QStringLiteral("empty");
        break;
    case HistoryComparisonState::Kind::baseline:
        key = QStringLiteral("history.baseline");
        accessibilityValue = QStringLiteral("baseline");
        break;
    case HistoryComparisonState::Kind::newBaseline:
        key = QStringLiteral("history.newBaseline");
        accessibilityValue = QStringLiteral("newBaseline");
        break;
    case HistoryComparisonState::Kind::comparison: {
        const qint64 d = state.deltaBytes;
        // The direction lies in the choice of sentence, so the size is passed without its sign: a
        // delta of -3000 picks the decrease text and formats 3000.
        key = d > 0    ? QStringLiteral("history.comparison.increase")
              : d == 0 ? QStringLiteral("history.comparison.same")
                       : QStringLiteral("history.comparison.decrease");
        // The magnitude of a negative delta: observed sizes are never negative, so it cannot overflow.
        args = {sizeText(d < 0 ? -d : d)};
        accessibilityValue = QStringLiteral("comparison");
        symbolName = d > 0 ? QStringLiteral("arrow.up.forward.circle") : QStringLiteral("arrow.down.forward.circle");
        break;
    }
    }

    auto* card = new RoundedPanel(Theme::withOpacity(accent, 0.07), Qt::transparent, 10);
    card->setObjectName(QStringLiteral("history.headlineCard"));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(10);
    QLabel* icon = symbol(symbolName, TS::subheadline, accent);
    row->addWidget(icon, 0, Qt::AlignTop);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    const QString format = plain(languages_, key);
    // Only the comparison kind has arguments; the other texts are shown as they are, without a
    // pass through the placeholder formatting.
    QLabel* headline = wrappingLabel(args.isEmpty() ? format : formatLocalized(format, args), TS::subheadline,
                                     QFont::Medium, Theme::primary(palette()));
    headline->setObjectName(QStringLiteral("history.headline"));
    // The state word does not depend on the interface language, and it is the same for a rise, a
    // fall and no change. Code can read it as a property, assistive tools as the description.
    headline->setProperty("accessibilityValue", accessibilityValue);
    headline->setAccessibleDescription(accessibilityValue);
    texts->addWidget(headline);
    QLabel* hint = wrappingLabel(fallback(languages_, QStringLiteral("history.comparableHint")), TS::caption,
                                 QFont::Normal, Theme::secondary(palette()));
    hint->setObjectName(QStringLiteral("history.comparableHint"));
    texts->addWidget(hint);
    row->addLayout(texts, 1);
    return card;
}

// The metric decides the title, hint, points, empty text and the flag given to the chart; the
// warning about an incomplete latest scan is shown for both metrics.
QWidget* HistoryOverviewSection::trendCard()
{
    const bool scanned = metric_ == HistoryView::Metric::scannedItems;
    const QPalette pal = palette();
    auto* card = new RoundedPanel(Theme::withOpacity(Theme::primary(pal), 0.025), Qt::transparent, 12);
    card->setObjectName(QStringLiteral("history.trendCard"));
    auto* stack = new QVBoxLayout(card);
    stack->setContentsMargins(14, 14, 14, 14);
    stack->setSpacing(10);

    auto* header = new QHBoxLayout;
    const QString scannedTitle = plain(languages_, QStringLiteral("history.metric.scannedItems"));
    const QString freeTitle = plain(languages_, QStringLiteral("history.metric.freeSpace"));
    QLabel* title = label(scanned ? scannedTitle : freeTitle, TS::headline, QFont::DemiBold, Theme::primary(pal));
    title->setObjectName(QStringLiteral("history.metric.title"));
    header->addWidget(title);
    header->addStretch(1);
    // The order of the segments is tied to the two index conversions below: 0 is scanned items, 1
    // is free space.
    auto* picker = new SegmentedControl({{scannedTitle, QStringLiteral("history.metric.option.scannedItems")},
                                         {freeTitle, QStringLiteral("history.metric.option.freeSpace")}});
    picker->setObjectName(QStringLiteral("history.metric"));
    picker->setAccessibleName(plain(languages_, QStringLiteral("history.metric")));
    picker->setFixedWidth(280);
    // Set before the connection is made, so selecting the initial segment cannot call
    // chooseMetric_.
    picker->setCurrentIndex(scanned ? 0 : 1);
    // metric_ stays as it is: whoever supplied the callback has to build a section for the new
    // metric. An empty callback is allowed and leaves the page unchanged. With this as context,
    // the connection ends with the section.
    connect(picker, &SegmentedControl::activated, this, [this](int index) {
        if (chooseMetric_)
            chooseMetric_(index == 0 ? HistoryView::Metric::scannedItems : HistoryView::Metric::freeSpace);
    });
    header->addWidget(picker);
    stack->addLayout(header);

    QLabel* hint = wrappingLabel(fallback(languages_, scanned ? QStringLiteral("history.trend.cleanableHint")
                                                              : QStringLiteral("history.trend.freeSpaceHint")),
                                 TS::caption, QFont::Normal, Theme::secondary(pal));
    hint->setObjectName(QStringLiteral("history.trend.hint"));
    stack->addWidget(hint);

    const QList<HistoryChartPoint> points =
        scanned ? HistoryView::scannedItemsPoints(store_) : HistoryView::freeSpacePoints(store_);
    QWidget* chart = nullptr;
    // A trend line needs two points. With none or one, a placeholder takes the chart's place under
    // the same object name and the same fixed height, so the space does not change when the chart
    // first appears.
    if (points.size() < 2) {
        chart = emptyState(QStringLiteral("chart.line.uptrend.xyaxis"), TS::title2,
                           plain(languages_, scanned ? QStringLiteral("history.chart.empty.scannedItems")
                                                     : QStringLiteral("history.chart.empty.freeSpace")),
                           TS::caption, 8, 16, Theme::secondary(pal));
    } else {
        chart = new HistoryTrendChart(points, scanned, plain(languages_, QStringLiteral("history.chart.date")),
                                      plain(languages_, QStringLiteral("history.chart.value")),
                                      QLocale(languages_.localeName()));
    }
    chart->setObjectName(QStringLiteral("history.chart"));
    chart->setFixedHeight(140);
    stack->addWidget(chart);

    if (store_.latestScanIsIncomplete()) {
        QWidget* note = symbolLabel(QStringLiteral("exclamationmark.triangle"),
                                    plain(languages_, QStringLiteral("history.incomplete.latest")), TS::caption,
                                    QFont::Normal, Theme::orange(Theme::colorScheme(pal)), nullptr, true);
        note->setObjectName(QStringLiteral("history.incomplete.latest"));
        stack->addWidget(note);
    }
    return card;
}

// The rows are separate layouts, so the columns line up only because header and rows use the same
// spacing of 12 and the same widths of 90 and 100: in both, the value column ends 112 pixels
// before the right edge. A change to one has to be made in the other.
QWidget* HistoryOverviewSection::changesCard()
{
    const QPalette pal = palette();
    const ColorScheme scheme = Theme::colorScheme(pal);
    auto* card = new RoundedPanel(Theme::withOpacity(Theme::primary(pal), 0.025), Qt::transparent, 12);
    card->setObjectName(QStringLiteral("history.changesCard"));
    auto* stack = new QVBoxLayout(card);
    stack->setContentsMargins(14, 14, 14, 14);
    stack->setSpacing(10);
    stack->addWidget(label(plain(languages_, QStringLiteral("history.changes")), TS::headline, QFont::DemiBold,
                           Theme::primary(pal)));
    stack->addWidget(wrappingLabel(fallback(languages_, QStringLiteral("history.changesSubtitle")), TS::caption,
                                   QFont::Normal, Theme::secondary(pal)));

    // A width of 0 leaves the column at its natural width, for the item name; the number columns
    // get a fixed width and right alignment like the cells beneath them.
    auto columnLabel = [&](const QString& key, int width) {
        QLabel* l = label(plain(languages_, key), TS::caption, QFont::Medium, Theme::secondary(pal));
        if (width) {
            l->setFixedWidth(width);
            l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        }
        return l;
    };
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(columnLabel(QStringLiteral("history.chart.item"), 0));
    header->addStretch(1);
    header->addWidget(columnLabel(QStringLiteral("history.chart.value"), 90));
    header->addWidget(columnLabel(QStringLiteral("history.chart.delta"), 100));
    stack->addLayout(header);

    for (const HistoryTopChange& change : store_.topChanges()) {
        // Comes before each row, the first included, so the headings are ruled off too.
        stack->addWidget(Kit::divider());
        auto* rowWidget = new QWidget;
        rowWidget->setObjectName(QStringLiteral("history.change.") + change.itemID);
        auto* row = new QHBoxLayout(rowWidget);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(12);
        // One test drives both arrow and colour, so the two cannot disagree.
        const bool up = change.deltaBytes > 0;
        const QColor tone = up ? Theme::orange(scheme) : Theme::green(scheme);
        row->addWidget(symbol(up ? QStringLiteral("arrow.up.circle.fill") : QStringLiteral("arrow.down.circle.fill"),
                              TS::subheadline, tone));
        auto* name = new LineLimitedLabel(change.displayName, 2);
        name->setFont(Theme::font(TS::subheadline));
        setTextColor(name, Theme::primary(pal));
        name->setObjectName(QStringLiteral("name"));
        row->addWidget(name, 1);
        row->addSpacing(8);
        QLabel* current = label(SizeAccountant::format(change.currentBytes).text(), TS::subheadline, QFont::Normal,
                                Theme::primary(pal));
        current->setObjectName(QStringLiteral("current"));
        current->setFixedWidth(90);
        current->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->addWidget(current);
        QLabel* delta = label(HistoryView::signedSizeText(change.deltaBytes), TS::subheadline, QFont::DemiBold, tone);
        delta->setObjectName(QStringLiteral("delta"));
        delta->setFixedWidth(100);
        delta->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->addWidget(delta);
        stack->addWidget(rowWidget);
    }
    return card;
}

}  // namespace tarnwick

/*
 * Fills one records page, scans or cleanups, and the banner that offers a reset of the storage.
 * The page takes its records from the store while it is constructed, sorts them newest first and
 * puts a widget for each into a list; with nothing to show, a placeholder takes the list's place.
 * It neither keeps the store nor listens to it, so newer records need a new page. The banner only
 * passes a click on.
 */
#include "history/ui/HistoryRecordsSection.h"

#include "history/HistoryStore.h"
#include "history/ui/HistoryDateFormatter.h"
#include "history/ui/HistoryWidgets.h"
#include "platform/data/Format.h"
#include "scan/SizeAccountant.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tarnwick {

using namespace HistoryWidgets;
using TS = Theme::TextStyle;

namespace {

// Takes the list by value, so sorting leaves the store's own list in its order. The sort is
// stable: records finished at the same moment keep their stored order, so A 10:00, B 12:00, C
// 10:00 becomes B, A, C.
template <typename Record>
QList<Record> newestFirst(QList<Record> records)
{
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.finishedAt > b.finishedAt; });
    return records;
}

QWidget* warningLabel(const QString& text, const QPalette& pal)
{
    QWidget* w = symbolLabel(QStringLiteral("exclamationmark.triangle"), text, TS::caption, QFont::Normal,
                             Theme::orange(Theme::colorScheme(pal)));
    w->setObjectName(QStringLiteral("warning"));
    return w;
}

// Makes the empty frame shared by both kinds of row. stack is an out parameter: what it held is
// overwritten, and the new layout belongs to the returned row.
QWidget* rowShell(const QUuid& id, QVBoxLayout*& stack)
{
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("history.records.row"));
    // The object name is the same for each row; this property, the id in upper case without
    // braces, tells them apart.
    row->setProperty("recordID", id.toString(QUuid::WithoutBraces).toUpper());
    stack = new QVBoxLayout(row);
    stack->setContentsMargins(12, 4 + 4, 12, 4 + 4);
    stack->setSpacing(5);
    return row;
}

// Returns a layout without a parent; the caller has to add it to the row's stack, which then
// adopts both labels. The title takes the spare width, so the size stays at the right edge.
QHBoxLayout* firstLine(QLabel* leading, QLabel* size)
{
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    leading->setObjectName(QStringLiteral("title"));
    size->setObjectName(QStringLiteral("size"));
    line->addWidget(leading, 1);
    line->addWidget(size, 0, Qt::AlignRight | Qt::AlignVCenter);
    return line;
}

QWidget* scanRow(const ScanSample& sample, const LanguageStore& languages, const QPalette& pal)
{
    QVBoxLayout* stack = nullptr;
    QWidget* row = rowShell(sample.id, stack);
    stack->addLayout(
        firstLine(label(historyDateFormatter().string(sample.finishedAt, languages.localeName()), TS::body,
                        QFont::Normal, Theme::primary(pal)),
                  label(SizeAccountant::format(sample.observedBytes).text(), TS::headline, QFont::DemiBold,
                        Theme::primary(pal))));
    // The figure above is shown in either case; the warning marks it as one that may fall short.
    if (!sample.isComplete()) {
        stack->addWidget(warningLabel(plain(languages, QStringLiteral("history.record.incomplete")), pal));
    }
    return row;
}

QWidget* cleanupRow(const CleanupEvent& event, const LanguageStore& languages, const QPalette& pal)
{
    QVBoxLayout* stack = nullptr;
    QWidget* row = rowShell(event.id, stack);
    // The trigger's raw text completes the key, so a new trigger needs a text of its own under
    // "history.cleanup.".
    stack->addLayout(firstLine(label(plain(languages, QStringLiteral("history.cleanup.") + rawText(event.trigger)),
                                     TS::body, QFont::Normal, Theme::primary(pal)),
                               label(SizeAccountant::format(event.processedBytes).text(), TS::headline, QFont::DemiBold,
                                     Theme::primary(pal))));
    QLabel* date =
        label(historyDateFormatter().string(event.finishedAt, languages.localeName()), TS::caption, QFont::Normal,
              Theme::secondary(pal));
    date->setObjectName(QStringLiteral("date"));
    stack->addWidget(date);
    if (event.failedCount >= 1) {
        // The count is used twice: it selects the plural form for the language and then fills the
        // placeholder.
        const QString text =
            formatLocalized(languages.bundle().plural(QStringLiteral("history.cleanup.failed"), event.failedCount),
                            {event.failedCount});
        stack->addWidget(warningLabel(text, pal));
    }
    return row;
}

}  // namespace

HistoryRecordsSection::HistoryRecordsSection(Kind kind, const HistoryStore& store, const LanguageStore& languages,
                                             QWidget* parent)
    : QWidget(parent)
{
    const bool scans = kind == Kind::scans;
    const QPalette pal = palette();
    const QString identifier =
        scans ? QStringLiteral("history.records.scans") : QStringLiteral("history.records.cleanups");
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);

    QLabel* help = wrappingLabel(fallback(languages, scans ? QStringLiteral("history.records.scanHelp")
                                                           : QStringLiteral("history.records.cleanupHelp")),
                                 TS::caption, QFont::Normal, Theme::secondary(pal));
    help->setObjectName(QStringLiteral("history.records.help"));
    help->setContentsMargins(20, 16, 20, 0);
    stack->addWidget(help);

    const bool empty = scans ? store.scans().isEmpty() : store.cleanupEvents().isEmpty();
    if (empty) {
        QWidget* state = emptyState(QStringLiteral("tray"), TS::title,
                                    fallback(languages, scans ? QStringLiteral("history.records.emptyScan")
                                                              : QStringLiteral("history.records.emptyCleanup")),
                                    TS::subheadline, 10, 0, Theme::secondary(pal));
        // The same name as the list below, so a lookup finds the page's content in both cases.
        state->setObjectName(identifier);
        stack->addWidget(state, 1);
        return;
    }

    auto* list = new QListWidget;
    list->setObjectName(identifier);
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setFocusPolicy(Qt::NoFocus);
    list->setFrameShape(QFrame::NoFrame);
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    styleScrollBar(list);
    list->setAlternatingRowColors(true);
    auto add = [list](QWidget* row) {
        auto* item = new QListWidgetItem(list);
        // Enabled is the only flag, so the item can be neither selected nor edited.
        item->setFlags(Qt::ItemIsEnabled);
        // The view sizes a line by its item, not by the widget set on it, so without this hint the
        // row could be cut off. setItemWidget() then hands the row to the list.
        item->setSizeHint(row->sizeHint());
        list->setItemWidget(item, row);
    };
    if (scans) {
        for (const ScanSample& sample : newestFirst(store.scans()))
            add(scanRow(sample, languages, pal));
    } else {
        for (const CleanupEvent& event : newestFirst(store.cleanupEvents()))
            add(cleanupRow(event, languages, pal));
    }
    stack->addWidget(list, 1);
}

HistoryStorageResetBanner::HistoryStorageResetBanner(const LanguageStore& languages, std::function<void()> requestReset,
                                                     QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("history.storageResetBanner"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(8);
    row->addWidget(symbol(QStringLiteral("externaldrive.badge.exclamationmark"), TS::body, Theme::primary(palette())));
    QLabel* text = wrappingLabel(plain(languages, QStringLiteral("history.storageNeedsReset")), TS::caption,
                                 QFont::Normal, Theme::primary(palette()));
    text->setObjectName(QStringLiteral("text"));
    row->addWidget(text, 1);
    auto* button = new QPushButton(plain(languages, QStringLiteral("history.reset.action")));
    button->setObjectName(QStringLiteral("history.reset"));
    // The callback moves into the connection, so the banner keeps no copy; an empty one makes the
    // button do nothing.
    connect(button, &QPushButton::clicked, this, [requestReset = std::move(requestReset)] {
        if (requestReset)
            requestReset();
    });
    row->addWidget(button);
}

void HistoryStorageResetBanner::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // The tint is computed at each paint, so it follows a palette change without a rebuild.
    p.fillRect(rect(), Theme::withOpacity(Theme::orange(Theme::colorScheme(palette())), 0.12));
}

}  // namespace tarnwick

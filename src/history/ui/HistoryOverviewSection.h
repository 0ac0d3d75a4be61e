#pragma once
#include "history/ui/HistoryView.h"

#include <QWidget>

#include <functional>

namespace tarnwick {

class HistoryStore;
class LanguageStore;

// The overview: summary cards, the comparison headline, the trend chart of the chosen metric and the
// largest item changes. Built from the store as it stands; rebuilt by the window on every change.
class HistoryOverviewSection : public QWidget {
    Q_OBJECT
public:
    HistoryOverviewSection(const HistoryStore& store, const LanguageStore& languages, HistoryView::Metric metric,
                           std::function<void(HistoryView::Metric)> chooseMetric, QWidget* parent = nullptr);

private:
    QWidget* summaryCard(const QString& identifier, const QString& title, const QString& symbol, const QString& value,
                         const QColor& valueColor, const QString& caption);
    QWidget* summaryRow();
    QWidget* headlineCard();
    QWidget* trendCard();
    QWidget* changesCard();

    const HistoryStore& store_;
    const LanguageStore& languages_;
    HistoryView::Metric metric_;
    std::function<void(HistoryView::Metric)> chooseMetric_;
};

}  // namespace tarnwick

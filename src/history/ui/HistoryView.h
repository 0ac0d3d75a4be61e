#pragma once
#include "history/ui/HistoryTrendChart.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <QMessageBox>
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace tarnwick {

class HistoryStore;
class HistoryTabButton;
class LanguageStore;

// The history window's content: header, the reset banner while the file needs it, the section tabs, the
// chosen section and the write-failure notice. Follows the store's changes; a language change rebuilds it
// from its initial state (overview, scanned items, no confirmation).
class HistoryView : public QWidget {
    Q_OBJECT
public:
    enum class HistorySection { overview, scans, cleanups };
    enum class Metric { scannedItems, freeSpace };

    static QString rawValue(HistorySection section);
    static QString rawValue(Metric metric);

    static constexpr int defaultWidth = 780;
    static constexpr int defaultHeight = 660;

    HistoryView(HistoryStore& store, LanguageStore& languages, QWidget* parent = nullptr);

    // The one history window (identifier "history"), created at its default size and centred, or raised.
    static HistoryView* open(HistoryStore& store, LanguageStore& languages);

    HistorySection selectedSection() const { return section_; }
    void setSelectedSection(HistorySection section);
    Metric metric() const { return metric_; }
    void setMetric(Metric metric);
    bool showReset() const { return showReset_; }
    // Shows or closes the reset confirmation.
    void setShowReset(bool show);
    QMessageBox* resetConfirmation() const { return confirmation_; }

    // "0" for no change, else "+" or "-" and the size text of the magnitude.
    static QString signedSizeText(qint64 delta);
    // Chart points: observed bytes of each comparable scan, oldest first; free space of every daily
    // reading and every scan with a disk reading, by date (readings before scans at equal instants).
    static QList<HistoryChartPoint> scannedItemsPoints(const HistoryStore& store);
    static QList<HistoryChartPoint> freeSpacePoints(const HistoryStore& store);

    QSize sizeHint() const override { return {760, 650}; }

protected:
    // QWidget's paint-device metric keeps its name beside the chart metric above.
    using QWidget::metric;

private:
    void rebuild();
    QWidget* buildHeader(const QPalette& pal);
    QWidget* buildTabBar();
    void rebuildOverview();
    void showSection();
    void confirmationFinished(bool confirmed);
    void languageChanged();

    HistoryStore& store_;
    LanguageStore& languages_;
    HistorySection section_ = HistorySection::overview;
    Metric metric_ = Metric::scannedItems;
    bool showReset_ = false;

    QVBoxLayout* layout_ = nullptr;
    QWidget* content_ = nullptr;
    QStackedWidget* sections_ = nullptr;
    QScrollArea* overviewScroll_ = nullptr;
    QList<HistoryTabButton*> tabs_;
    QPointer<QMessageBox> confirmation_;
};

}  // namespace tarnwick

#pragma once
#include "deepclean/DeepCleanStore.h"
#include "deepclean/ui/DeepCleanWidgets.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace tarnwick {

class BannerStack;
class EmptyState;
class ScanningPlaceholder;
class StyledButton;

// The skeleton the deep-clean tabs share: a column of toolbar, pages and footer; in the toolbar the
// spinner with its counting text or the button that starts a scan; the pages for a first scan, an empty
// result and the list; the banners over the action row.
class DeepCleanTab : public QWidget {
    Q_OBJECT
public:
    // Gives the focus a place after the control that held it went away with an action: the row that followed
    // the rows that went, else the notice the action left, else the scan button.
    void takeFocusAfterAction();

protected:
    DeepCleanTab(DeepCleanStore& store, const QString& name, QWidget* parent);

    QVBoxLayout* column() const { return column_; }

    // The spinner and `text` (a label the tab makes and names), then a cancel link named `cancelName`
    // when the scan can be cancelled.
    QWidget* makeScanningBox(QLabel* text, int spacing, const QString& cancelName = {},
                             std::function<void()> cancel = {});
    StyledButton* makeScanButton(const QString& name, std::function<void()> scan);
    // The scanning placeholder and empty state, named as given; the tab fills in the rest of the pages.
    void makePages(const QString& placeholderName, const QString& emptyName);
    // Adds the pages to the stack: the placeholder, the empty state, `others`, the list last.
    void stackPages(const QList<QWidget*>& others = {});
    // A list row of a select-all box and its label, set in like the list below it.
    QHBoxLayout* makeListHeader();
    // A vertical scroll area of rows, which `rows` is given the layout of (a stretch holds them up).
    QScrollArea* makeRowScroll(const QString& name, QVBoxLayout*& rows);
    // The banners, then the action row (returned for the tab to fill), then `tip`.
    QHBoxLayout* addFooter(QLabel* tip);

    // The scan button or the spinner, and the page for the state of the result.
    void syncScanRow(bool scanning, bool scanned);
    void showPage(bool scanning, bool scanned, bool none, QWidget* emptyPage = nullptr);
    // A banner in the stack that clears `message` when closed: orange for an error, else the brand accent.
    void addBanner(bool isError, const QString& text, DeepCleanStore::Message message, const QString& name,
                   QWidget* trailing = nullptr);

    DeepCleanStore& store_;
    QWidget* scanningBox_ = nullptr;
    QLabel* scanningText_ = nullptr;
    QPushButton* cancelScan_ = nullptr;
    StyledButton* scanButton_ = nullptr;
    QStackedWidget* content_ = nullptr;
    ScanningPlaceholder* placeholder_ = nullptr;
    EmptyState* empty_ = nullptr;
    QWidget* list_ = nullptr;
    BannerStack* banners_ = nullptr;
    QLabel* tip_ = nullptr;
    QPointer<QWidget> nextRow_;  // the row that followed those the last change took away

private:
    QVBoxLayout* column_;
};

}  // namespace tarnwick

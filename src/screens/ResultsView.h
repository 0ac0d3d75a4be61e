#pragma once
#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>

#include "core/ui/CoalescedCall.h"
#include "rules/RuleCategory.h"
#include "rules/RuleItem.h"
#include "screens/CleanupReviewSheet.h"
#include "screens/ResultsRows.h"

class QCheckBox;
class QDialog;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace tarnwick {

class CleanupStore;
class Launcher;
class LanguageStore;
class RoundedPanel;
class StyledButton;

// What the scan found, by category and item: narrowed by a search and the only-selected filter, with the
// selection's size and the way into the review sheet and the clean. An empty scan shows an empty state, one
// that found nothing but left actions unfinished names them. The selection lives in the store; the view
// keeps only what it shows (`ResultsViewState`), reset whenever the results phase is entered again or the
// interface language changes.
class ResultsView final : public QWidget {
    Q_OBJECT
public:
    struct Options {
        Launcher* launcher = nullptr;        // none: the desktop's
        LanguageStore* languages = nullptr;  // none: the shared store
        // The Full Disk Access guide, calling `onDismiss` when it should close; none: `FDAGuideView`.
        std::function<QDialog*(std::function<void()> onDismiss, QWidget* parent)> fdaGuide;
    };
    enum class Layout { empty, results, skipped };

    explicit ResultsView(CleanupStore& store, QWidget* parent = nullptr);
    ResultsView(CleanupStore& store, Options options, QWidget* parent = nullptr);
    ~ResultsView() override;

    static Layout layoutFor(qint64 totalBytes, bool nothingSkipped);
    Layout currentLayout() const;
    qint64 totalBytes() const;

    // Items of a category that have bytes or were scanned empty, in rule-set order.
    QList<RuleItem> listedItems(const RuleCategory& category) const;
    bool isItemVisible(const RuleItem& item) const;
    // Listed items passing the filters, most bytes first, ties in listed order.
    QList<RuleItem> visibleItems(const RuleCategory& category) const;
    bool hasVisibleItems() const;

    const ResultsViewState& state() const { return state_; }
    void setShowConfirm(bool show);
    void setShowFDAGuide(bool show);
    CleanupReviewSheet* reviewSheet() const { return sheet_; }
    QDialog* fdaGuide() const { return guide_; }

    // Draws from the store now; after a change the view otherwise draws on the next turn of the event loop,
    // so the widget whose click caused the change is never deleted under it.
    void render();

protected:
    void changeEvent(QEvent* event) override;

private:
    void scheduleRender();
    void resetState();
    void pressReturn();
    void confirmReview();
    void syncSheets();
    QWidget* buildHeader();
    QWidget* buildEmptyPage();
    QWidget* buildSkippedPage();
    QWidget* buildResultsPage();
    QVBoxLayout* buildSummary();
    QHBoxLayout* buildFilters();
    QWidget* buildBottomBar();
    void renderList();
    QString text(const char* key) const;
    QString skippedText() const;
    ResultsRows::Context rowContext();

    CleanupStore& store_;
    Options options_;
    Launcher& launcher_;
    LanguageStore& languages_;
    ResultsViewState state_;
    CoalescedCall render_{this, [this] { render(); }};
    bool wasInResults_ = false;

    StyledButton* back_ = nullptr;
    QLabel* title_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QLabel* emptyTitle_ = nullptr;
    QLabel* emptySub_ = nullptr;
    StyledButton* emptyHome_ = nullptr;
    QLabel* skippedLabel_ = nullptr;
    StyledButton* skippedHome_ = nullptr;
    QLabel* summary_ = nullptr;
    QWidget* skippedLine_ = nullptr;
    QLabel* skippedLineText_ = nullptr;
    QLineEdit* search_ = nullptr;
    QToolButton* searchClear_ = nullptr;
    QCheckBox* onlySelected_ = nullptr;
    QScrollArea* list_ = nullptr;
    QLabel* noteIcon_ = nullptr;
    QLabel* noteText_ = nullptr;
    QPushButton* selectAll_ = nullptr;
    RoundedPanel* badge_ = nullptr;
    QLabel* badgeText_ = nullptr;
    StyledButton* cleanNow_ = nullptr;
    QPointer<CleanupReviewSheet> sheet_;
    QPointer<QDialog> guide_;
};

}  // namespace tarnwick

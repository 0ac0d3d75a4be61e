#pragma once
#include "cleanup/ui/FDAGuideView.h"
#include "scan/DiskSpace.h"
#include "scan/SystemCategoriesLoader.h"

#include <QFuture>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace tarnwick {

class CardButton;
class CleanupStore;
class Defaults;
class HistoryStore;
class LanguageStore;
class PromotionCardView;
class PromotionStore;
class StorageCard;
class StyledButton;

// Everything the home screen reaches besides the cleanup store; empty members are the running system's.
struct HomeDependencies {
    LanguageStore* languages = nullptr;    // none: the shared store
    PromotionStore* promotions = nullptr;  // none: no promotion card
    HistoryStore* history = nullptr;       // none: nothing cleanable known
    Defaults* defaults = nullptr;          // none: the standard defaults
    std::function<QString()> homeFolder;   // none: the user's home folder
    std::function<std::optional<DiskSpace::Snapshot>(const QString&)> diskSnapshot;
    std::function<QString(const QString&)> volumeName;
    // Where the categories come from; the screen loads them again whenever the loader forgets them.
    SystemCategoriesLoader* categories = nullptr;               // none: the shared loader
    std::function<QFuture<SystemCategories>()> loadCategories;  // none: `categories`
    // Opens the deep-clean window over `parent`; the window makes its own stores each time
    // (HomeView::windowModalOpener builds one from the window's constructor).
    std::function<void(QWidget* parent)> openDeepClean;
    FDAGuideView::Options fdaGuide;
};

// The main window in the home phase: how the disk is used, the deep-clean entry, the Full Disk Access
// entry when items wait for it, the categories with their item counts, promotions after the first clean,
// and the scan button.
class HomeView : public QWidget {
    Q_OBJECT
public:
    inline static const QString hasCompletedFirstCleanKey = QStringLiteral("promo.hasCompletedFirstClean");

    using Dependencies = HomeDependencies;

    explicit HomeView(CleanupStore& store, Dependencies dependencies = {}, QWidget* parent = nullptr);
    ~HomeView() override;

    // An opener that makes a fresh window with `make(parent)` each time, modal to its parent's window and
    // deleted when it closes.
    static std::function<void(QWidget* parent)> windowModalOpener(std::function<QWidget*(QWidget* parent)> make);

    // Items of tier fda among the applicable ones, while access is missing.
    int fdaRequiredItemCount() const;
    // The cleanable count handed to the storage card: what the last comparable scan found and no clean took.
    qint64 cleanableBytes() const;

    bool showFDAGuide() const { return fdaGuide_ != nullptr; }
    FDAGuideView* fdaGuide() const { return fdaGuide_; }
    const std::optional<DiskSpace::Snapshot>& diskSnapshot() const { return diskSnapshot_; }
    const std::optional<SystemCategories>& systemCategories() const { return systemCategories_; }

    // Reads the disk figures again (on showing, on activation).
    void refreshDisk();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The parts of the screen, top to bottom; the card's holder is kept, for it hides with the card.
    QVBoxLayout* buildHeader(QWidget* content);
    QWidget* buildDeepReleaseCard(QWidget* content);
    void buildFdaCard(QWidget* content);
    QVBoxLayout* buildScanArea();
    // What the screen shows again when the store, the history, the language or the disk changes.
    void watchChanges();
    void render();
    void rebuildCategories();
    void openFDAGuide();
    void closeFDAGuide();
    void loadCategories();
    LanguageStore& languages() const;
    Defaults& defaults() const;
    SystemCategoriesLoader& categoriesLoader() const;
    QString homeFolder() const;

    CleanupStore& store_;
    Dependencies deps_;
    std::optional<DiskSpace::Snapshot> diskSnapshot_;
    std::optional<SystemCategories> systemCategories_;
    QPointer<FDAGuideView> fdaGuide_;

    QLabel* icon_;
    QLabel* title_;
    QLabel* subtitle_;
    StorageCard* storage_;
    QWidget* storageHolder_;
    CardButton* deepRelease_;
    QLabel* deepIcon_;
    QLabel* deepTitle_;
    QLabel* deepSubtitle_;
    QLabel* deepChevron_;
    CardButton* fdaCard_;
    QWidget* fdaHolder_;
    QLabel* fdaIcon_;
    QLabel* fdaSummary_;
    QLabel* fdaAction_;
    QLabel* fdaChevron_;
    QWidget* categories_;
    QVBoxLayout* categoryRows_;
    QWidget* promotionsHolder_ = nullptr;
    PromotionCardView* promotions_ = nullptr;
    StyledButton* scan_;
    QLabel* scanHint_;
};

}  // namespace tarnwick

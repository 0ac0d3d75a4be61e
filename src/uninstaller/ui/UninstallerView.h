#pragma once
#include "cleanup/ui/FDAGuideView.h"
#include "cleanup/ui/HelperGuideView.h"
#include "uninstaller/UninstallStore.h"

#include <QDialog>
#include <QPointer>

#include <functional>
#include <memory>

class QLabel;
class QLineEdit;
class QMessageBox;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class QHBoxLayout;

namespace tarnwick {

class LazyColumn;
class Launcher;

// The uninstaller sheet: the installed apps, one app's footprint as a tree to tick, the run and its
// result. It owns a new store per showing and draws everything from it; the only state of its own is
// which alert or guide is open.
class UninstallerView : public QDialog {
    Q_OBJECT
public:
    static constexpr int fixedWidth = 720;
    static constexpr int fixedHeight = 600;

    using Record = AppInventory::AppRecord;

    // What the sheet creates; every default is the production one.
    struct Options {
        UninstallStore::Dependencies store;
        Launcher* launcher = nullptr;  // none: the desktop's
        FDAGuideView::Options fdaGuide;
        HelperGuideView::Options helperGuide;
    };

    // One section of the footprint list.
    struct KindGroup {
        FootprintKind kind = FootprintKind::appBundle;
        bool desktopPlace = false;  // the kind's entries in a Linux desktop's folders, under the desktop's name
        QList<FootprintEntry> entries;
    };
    // One line of the tree on screen.
    struct FootprintRow {
        FootprintEntry entry;
        int depth = 0;
    };

    explicit UninstallerView(std::function<void()> onClose, QWidget* parent = nullptr);
    UninstallerView(std::function<void()> onClose, Options options, QWidget* parent = nullptr);
    ~UninstallerView() override;

    UninstallStore& store() const { return *store_; }
    bool showFDAGuide() const { return showFDAGuide_; }
    bool showConfirm() const { return showConfirm_; }
    bool showHelperPrompt() const { return showHelperPrompt_; }
    bool showHelperGuide() const { return showHelperGuide_; }

    // The current language's text without fallback: a missing key shows as itself.
    static QString text(const QString& key);
    // Filled with `args`, in the plural form of its first whole-number argument.
    static QString text(const QString& key, const QVariantList& args);
    // Number and unit, joined by one blank.
    static QString sizeText(qint64 bytes);
    static QString rowSizeText(const Record& app);
    static QString rowSizeTooltip(const Record& app);
    // Short date and time of the interface language, with today and yesterday named.
    static QString relativeDateText(const QDateTime& date);
    // How many date formatters were made so far (one per change of language).
    static int relativeDateFormatterBuilds();

    static QList<KindGroup> kindGroups(const AppFootprint& footprint);
    // The entry's line and, while it is expanded, its loaded children's lines, depth first.
    void appendRows(const FootprintEntry& entry, int depth, QList<FootprintRow>& rows) const;
    static QString sectionTotalText(const KindGroup& group);

    QString selectionSummary() const;
    QString uninstallButtonTitle() const;
    QString confirmationTitle() const;
    QString confirmationMessage() const;
    // Which way the app of the last run went; empty when it stayed or was not selected.
    QString appRemovalText() const;
    bool resultSucceeded() const;
    QString resultTitle() const;
    QStringList shownFailureReasons() const;

    void revealInFinder(const QString& path);

protected:
    void showEvent(QShowEvent* event) override;
    // Escape and Return act by phase: back or close as the bottom bar says, nothing elsewhere.
    void keyPressEvent(QKeyEvent* event) override;
    // Escape and the window's close button go through the bottom bar's rules, never straight out.
    void reject() override;

private:
    void scheduleRebuild();
    void rebuild();
    void retext();
    QLabel* keyedLabel(const QString& key, int style, bool secondary, QWidget* parent);

    QWidget* buildHeader();
    QWidget* buildAppsPage();
    // The apps page's parts: the search bar, the Full Disk Access hint, and the states of the list.
    QWidget* buildSearchBar(QWidget* page);
    QWidget* buildFdaHint(QWidget* page);
    QWidget* buildLoadingState();
    QWidget* buildEmptyState();
    QWidget* buildListState();
    QWidget* buildStatusPage(QLabel*& text, const QString& name);
    QWidget* buildFootprintPage();
    void rebuildApps();
    void rebuildFootprint();
    void addFootprintBanners(const AppFootprint& footprint);
    void showFootprintList(const AppFootprint& footprint);
    void rebuildResult();
    void rebuildBottomBar();
    QWidget* buildAppRow(const Record& app, bool running, bool enabled);
    QWidget* buildFootprintHeader(const AppFootprint& footprint);
    QWidget* buildBanner(const QString& symbol, const QString& message, const QString& buttonKey, const QString& name,
                         std::function<void()> action);
    QWidget* buildSectionHeader(const KindGroup& group);
    QWidget* buildLine(const FootprintRow& row);
    QWidget* buildLoadingRow(const FootprintRow& row);

    void escapePressed();
    void returnPressed();
    void executePressed();
    void openConfirm();
    void openHelperPrompt();
    void enableHelperAndGuide();
    void openFDAGuide();
    void openHelperGuide();
    Launcher& launcher() const;

    Options options_;
    std::shared_ptr<UninstallStore> store_;
    std::function<void()> onClose_;
    bool showFDAGuide_ = false;
    bool showConfirm_ = false;
    bool showHelperPrompt_ = false;
    bool showHelperGuide_ = false;
    bool rebuildQueued_ = false;
    bool shownBefore_ = false;

    QList<QPair<QPointer<QLabel>, QString>> keyed_;
    QStackedWidget* phases_ = nullptr;
    QWidget* bottomBar_ = nullptr;
    QHBoxLayout* bottomLayout_ = nullptr;

    // Application list
    QLineEdit* search_ = nullptr;
    QToolButton* clearSearch_ = nullptr;
    QWidget* fdaHint_ = nullptr;
    QStackedWidget* appsContent_ = nullptr;
    QLabel* emptySources_ = nullptr;
    QLabel* emptyNoPackageKit_ = nullptr;
    QWidget* measuringBanner_ = nullptr;
    QLabel* measuringText_ = nullptr;
    LazyColumn* appList_ = nullptr;

    QLabel* scanningText_ = nullptr;
    QLabel* workingText_ = nullptr;

    // Footprint
    QWidget* footprintPage_ = nullptr;
    QVBoxLayout* footprintTopLayout_ = nullptr;
    QWidget* footprintTop_ = nullptr;
    QStackedWidget* footprintBody_ = nullptr;
    LazyColumn* footprintList_ = nullptr;

    QWidget* resultPage_ = nullptr;
    QVBoxLayout* resultLayout_ = nullptr;

    QPointer<QMessageBox> confirmBox_;
    QPointer<QMessageBox> helperBox_;
    QPointer<QDialog> fdaGuide_;
    QPointer<QDialog> helperGuide_;
};

}  // namespace tarnwick

#pragma once
#include "app/CycleProgress.h"

#include <QAbstractButton>
#include <QIcon>
#include <QWidget>

#include <chrono>
#include <functional>

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QTimer;
class QVBoxLayout;

namespace tarnwick {

class LanguageStore;
class RoundedPanel;
class StyledButton;

// The disk figures the panel shows: of the volume holding "/", 0 when unreadable.
struct DiskFigures {
    qint64 total = 0;
    qint64 available = 0;  // available for important use
};

// Used share of the volume as a whole percentage 0..100, halves away from zero; 0 without a total.
int usedPercent(const DiskFigures& figures);
// total - available, never below 0.
qint64 usedBytes(const DiskFigures& figures);
// Read now from "/".
DiskFigures rootDiskFigures();

// Our icon at 18 x 18 in full colour, for the tray; empty when the application has none.
const QIcon& menuBarIcon();

// The small window under the tray icon: free space, the running cycle, and the shell's commands.
class MenuBarPanelView : public QWidget {
    Q_OBJECT
public:
    // What the panel's commands reach in the shell.
    struct Actions {
        std::function<bool()> showMainWindow;  // brings an existing main window forward; false when none
        std::function<void()> openMainWindow;  // makes the main window
        std::function<void()> activate;        // brings the application forward
        std::function<void()> startScan;
        std::function<void()> openHistory;
        std::function<void()> openSettings;
        std::function<void()> checkForUpdates;
        std::function<void()> quit;  // null: QCoreApplication::quit()
    };

    struct Configuration {
        Actions actions;
        std::function<DiskFigures()> figures;     // null: rootDiskFigures
        const LanguageStore* language = nullptr;  // null: the shared store
        std::chrono::milliseconds refreshInterval{30000};
    };

    static constexpr int panelWidth = 240;

    explicit MenuBarPanelView(Configuration configuration, QWidget* parent = nullptr);

    void setProgress(const CycleProgress& progress);
    CycleProgress progress() const { return progress_; }
    DiskFigures shownFigures() const { return figures_; }
    QTimer* refreshTimer() const { return refreshTimer_; }

    // Reads the figures again and redraws everything.
    void rebuild();

protected:
    void changeEvent(QEvent* event) override;

private:
    // The panel's parts, top to bottom.
    QHBoxLayout* buildHeader();
    QVBoxLayout* buildFreeSpace();
    QVBoxLayout* buildUsage();
    void buildStatusBox();
    void addActionRows(QVBoxLayout* column);
    void bringUpMainWindow();
    void dismiss();

    Configuration config_;
    CycleProgress progress_;
    DiskFigures figures_;
    QTimer* refreshTimer_;
    QLabel* icon_;
    QLabel* title_;
    QLabel* free_;
    QLabel* freeCaption_;
    QWidget* bar_;
    QLabel* usedText_;
    QLabel* percentText_;
    RoundedPanel* statusBox_;
    QProgressBar* spinner_;
    QLabel* statusText_;
    QProgressBar* statusBar_;
    StyledButton* scanButton_;
    QList<QAbstractButton*> rows_;
};

// A command row of the panel: the label across the row, a faint fill under the pointer, dimmed while
// pressed.
class PanelRowButton : public QAbstractButton {
    Q_OBJECT
public:
    PanelRowButton(const QString& symbol, QWidget* parent = nullptr);
    bool isHovering() const { return hovering_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QString symbol_;
    bool hovering_ = false;
};

}  // namespace tarnwick

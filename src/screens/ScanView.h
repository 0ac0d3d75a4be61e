#pragma once
#include <QDateTime>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QTimer;

namespace tarnwick {

class CleanupStore;
class LanguageStore;
class FittedLabel;
class OperationGridView;
class StyledButton;

// What the view uses besides the store; none means the shared one.
struct ScanDependencies {
    LanguageStore* languages = nullptr;  // none: the shared store
    std::function<QDateTime()> now;      // none: the current time
    std::optional<bool> reduceMotion;    // none: the desktop's setting
};

// The main window while a scan runs: the grid of finished actions, the item being scanned, the time since
// the screen appeared and the cancel button (Escape).
class ScanView : public QWidget {
    Q_OBJECT
public:
    using Dependencies = ScanDependencies;
    static constexpr int itemLineWidth = 420;

    explicit ScanView(CleanupStore& store, Dependencies dependencies = {}, QWidget* parent = nullptr);

    // Whole seconds from `startedAt` to `now`; 0 below one second and when the clock went back.
    static qint64 elapsedSeconds(const QDateTime& startedAt, const QDateTime& now);
    static double progressFraction(int completed, int total);
    static QString itemLine(const QString& title, int completed, int total);

    const QDateTime& startedAt() const { return startedAt_; }
    // The tick of the 1 s timer: takes the time and shows it.
    void tick();

private:
    void render();
    QDateTime currentTime() const;
    LanguageStore& languages() const;

    CleanupStore& store_;
    Dependencies deps_;
    QDateTime startedAt_;
    QDateTime now_;
    QTimer* ticker_;
    OperationGridView* grid_;
    QLabel* scanning_;
    FittedLabel* itemLine_;
    QLabel* clock_;
    QLabel* elapsed_;
    StyledButton* cancel_;
};

}  // namespace tarnwick

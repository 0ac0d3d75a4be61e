#pragma once
#include <QWidget>

class QLabel;
class QProgressBar;

namespace tarnwick {

class CleanupStore;
class LanguageStore;
class StyledButton;

// What the view uses besides the store; none means the shared one.
struct CleaningDependencies {
    LanguageStore* languages = nullptr;  // none: the shared store
};

// The main window while a clean runs: progress over the batches sent to the Trash, the selection, a note
// when the privileged helper takes part, and a button that asks the clean to stop after its batch.
class CleaningView : public QWidget {
    Q_OBJECT
public:
    using Dependencies = CleaningDependencies;
    static constexpr int barWidth = 320;

    explicit CleaningView(CleanupStore& store, Dependencies dependencies = {}, QWidget* parent = nullptr);

private:
    void render();
    LanguageStore& languages() const;

    CleanupStore& store_;
    Dependencies deps_;
    QProgressBar* busy_;
    QProgressBar* bar_;
    QLabel* cleaning_;
    QLabel* progress_;
    QLabel* summary_;
    QLabel* patience_;
    QLabel* adminNote_;
    StyledButton* cancel_;
};

}  // namespace tarnwick

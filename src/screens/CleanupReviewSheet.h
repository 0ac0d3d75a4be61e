#pragma once
#include <QDialog>

#include <functional>

#include "core/ui/CoalescedCall.h"

class QLabel;
class QScrollArea;
class QShortcut;

namespace tarnwick {

class CleanupStore;
struct CleanupSelectionReview;
class LanguageStore;
class StyledButton;

// The last look before a clean: one card per item with checked actions, with why it is or is not a
// recommended clean, and the warning about permanent deletion. It deletes nothing itself: confirming only
// calls `onConfirm`; cancelling (also Escape) closes it and keeps the selection. It follows the store while
// open.
class CleanupReviewSheet final : public QDialog {
    Q_OBJECT
public:
    CleanupReviewSheet(CleanupStore& store, std::function<void()> onConfirm, LanguageStore* languages = nullptr,
                       QWidget* parent = nullptr);

    // Reads the store again now (the sheet otherwise does so on the next turn of the event loop after a
    // change).
    void render();
    // Whether Return presses the confirm button (not when the clean deletes for good).
    bool returnConfirms() const;

private:
    void scheduleRender();
    QWidget* card(const CleanupSelectionReview& review) const;

    CleanupStore& store_;
    std::function<void()> onConfirm_;
    LanguageStore& languages_;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QLabel* hint_ = nullptr;
    QScrollArea* list_ = nullptr;
    QWidget* note_ = nullptr;
    StyledButton* cancel_ = nullptr;
    StyledButton* confirm_ = nullptr;
    QShortcut* returnKey_ = nullptr;
    QShortcut* enterKey_ = nullptr;
    CoalescedCall render_{this, [this] { render(); }};
};

}  // namespace tarnwick

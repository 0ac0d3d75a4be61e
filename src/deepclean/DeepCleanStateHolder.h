#pragma once
#include "deepclean/DeepCleanState.h"

#include <QObject>
#include <QString>

#include <optional>

namespace tarnwick {

// Holds the one deep-clean state. Each tab's flow changes its own part in place and announces it with its
// own signals; the tab and the banners, which the tabs share, are changed and announced here. GUI thread.
class DeepCleanStateHolder final : public QObject {
    Q_OBJECT
public:
    using Message = DeepCleanState::Message;

    explicit DeepCleanStateHolder(QObject* parent = nullptr) : QObject(parent) {}

    const DeepCleanState& state() const { return state_; }
    // The state to change in place; the caller announces what it changed.
    DeepCleanState& edit() { return state_; }

    // Shows another tab; the banners of the one left go, all but the destination's.
    void setTab(DeepCleanState::Tab tab);
    // Changes the banners and announces it, also a change that leaves them as they were.
    template <class Edit>
    void editMessages(Edit&& edit)
    {
        edit(state_.messages);
        emit messagesChanged();
    }
    // The result and error banners, which the moves to the Trash and the transfer share.
    void setMessages(std::optional<QString> transfer, std::optional<QString> error);
    // Clears every banner but the destination's.
    void clearMessages();
    // Clears one banner; announced only when it was shown.
    void clearMessage(Message which);

signals:
    void tabChanged();
    void messagesChanged();

private:
    DeepCleanState state_;
};

}  // namespace tarnwick

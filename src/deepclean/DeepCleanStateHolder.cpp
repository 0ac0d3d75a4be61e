/*
 * Changes the current tab and the banners and sends each signal after its value is in place, so a
 * listener can read the new state at once.
 */
#include "deepclean/DeepCleanStateHolder.h"

namespace tarnwick {

void DeepCleanStateHolder::setTab(DeepCleanState::Tab tab)
{
    if (tab == state_.tab)
        return;
    state_.tab = tab;
    emit tabChanged();
    // Comes after tabChanged(), so a listener to that signal still sees the old banners until
    // messagesChanged() follows.
    clearMessages();
}

void DeepCleanStateHolder::setMessages(std::optional<QString> transfer, std::optional<QString> error)
{
    state_.messages.transfer = std::move(transfer);
    state_.messages.error = std::move(error);
    emit messagesChanged();
}

void DeepCleanStateHolder::clearMessages()
{
    state_.messages.transfer.reset();
    state_.messages.error.reset();
    state_.messages.snapshot.reset();
    state_.messages.snapshotError.reset();
    emit messagesChanged();
}

void DeepCleanStateHolder::clearMessage(Message which)
{
    // Stays null for a value outside the enum, which the test below catches. Without a default
    // case the compiler can warn when a new banner is not handled.
    std::optional<QString>* message = nullptr;
    switch (which) {
    case Message::transfer: message = &state_.messages.transfer; break;
    case Message::error: message = &state_.messages.error; break;
    case Message::destination: message = &state_.messages.destination; break;
    case Message::snapshot: message = &state_.messages.snapshot; break;
    case Message::snapshotError: message = &state_.messages.snapshotError; break;
    }
    if (!message || !*message)
        return;
    message->reset();
    emit messagesChanged();
}

}  // namespace tarnwick

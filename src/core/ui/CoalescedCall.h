#pragma once
#include <QObject>

#include <functional>

namespace tarnwick {

// One call on the next turn of the event loop however often it is asked for before then, so a burst of
// changes costs one rebuild. Nothing runs once `context` is gone.
class CoalescedCall {
public:
    CoalescedCall(QObject* context, std::function<void()> call);
    void schedule();

private:
    QObject* context_;
    std::function<void()> call_;
    bool pending_ = false;
};

}  // namespace tarnwick

#include "core/ui/CoalescedCall.h"

namespace tarnwick {

CoalescedCall::CoalescedCall(QObject* context, std::function<void()> call) : context_(context), call_(std::move(call))
{
}

void CoalescedCall::schedule()
{
    if (pending_)
        return;
    pending_ = true;
    QMetaObject::invokeMethod(
        context_,
        [this] {
            pending_ = false;
            call_();
        },
        Qt::QueuedConnection);
}

}  // namespace tarnwick

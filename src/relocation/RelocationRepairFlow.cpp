#include "relocation/RelocationRepairFlow.h"

#include "platform/data/Format.h"

namespace tarnwick {

RelocationRepairFlow::RelocationRepairFlow(RelocationContext& context, RelocationStateHolder& state,
                                           RelocationLoadFlow& rows)
    : RelocationFlow(context, state), rows_(rows)
{
}

void RelocationRepairFlow::setErrorMessage(std::optional<QString> value)
{
    state_.errorMessage = std::move(value);
    holder_.publish();
}

void RelocationRepairFlow::repair(const RelocationRecord& record)
{
    const auto& book_ = context_.book();
    const auto owner = book_->own(RelocationContext::guiWait);
    if (!owner) {
        setErrorMessage(refused(owner.error()).errorDescription());
        return;
    }
    const auto repaired = RelocationEngine::repair(record, context_.home(), context_.environment());
    if (!repaired) {
        setErrorMessage(repaired.error().errorDescription());
        return;
    }
    book_->replace(repaired->sourcePath, *repaired);
    rows_.updateRow(*repaired);
    state_.message =
        formatLocalized(text(QStringLiteral("relocation.toast.repaired")), {context_.appName(repaired->appID)});
    messageAppID_ = repaired->appID;
    holder_.publish();
    rows_.showSaveError();
}

}  // namespace tarnwick

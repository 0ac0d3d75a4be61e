/*
 * Runs each edit on the state, then emits the signal.
 */
#include "uninstaller/UninstallStateHolder.h"

namespace tarnwick {

void UninstallStateHolder::update(const std::function<void(UninstallState&)>& edit)
{
    edit(state_);
    emit changed();
}

}  // namespace tarnwick

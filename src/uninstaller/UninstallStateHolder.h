#pragma once
#include "uninstaller/UninstallState.h"

#include <QObject>

#include <functional>

namespace tarnwick {

// The uninstaller's one current state. The flows change it only through `update`, which announces the
// change, so a view never misses one. GUI thread.
class UninstallStateHolder final : public QObject {
    Q_OBJECT
public:
    const UninstallState& state() const { return state_; }
    // Applies the edit and announces it, also one that leaves every value as it was.
    void update(const std::function<void(UninstallState&)>& edit);

signals:
    void changed();

private:
    UninstallState state_;
};

}  // namespace tarnwick

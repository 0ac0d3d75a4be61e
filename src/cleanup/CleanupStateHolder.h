#pragma once

#include <QObject>

#include "cleanup/CleanupState.h"

namespace tarnwick {

// Holds the one current cleanup state. The flows change it through `update` or `publish`, and every change
// is announced, also one that leaves every value as it was. Lives on the GUI thread.
class CleanupStateHolder final : public QObject {
    Q_OBJECT
public:
    explicit CleanupStateHolder(QObject* parent = nullptr) : QObject(parent) {}

    const CleanupState& state() const { return state_; }
    void publish(CleanupState next)
    {
        state_ = std::move(next);
        emit changed();
    }
    template <class Edit>
    void update(Edit&& edit)
    {
        edit(state_);
        emit changed();
    }

signals:
    void changed();

private:
    CleanupState state_;
};

}  // namespace tarnwick

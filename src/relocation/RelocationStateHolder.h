#pragma once
#include <QObject>
#include <QString>

#include <optional>

#include "relocation/RelocationState.h"

namespace tarnwick {

// Holds the one relocation state. The flows change it in place and announce it with `publish`, also a change
// that leaves every value as it was. GUI thread.
class RelocationStateHolder final : public QObject {
    Q_OBJECT
public:
    explicit RelocationStateHolder(QObject* parent = nullptr) : QObject(parent) {}

    const RelocationState& state() const { return state_; }
    // The state to change in place; the caller announces it.
    RelocationState& edit() { return state_; }
    void publish() { emit changed(); }
    // The app the success notice is about; none for a notice about no app in particular.
    std::optional<QString>& messageAppID() { return messageAppID_; }

signals:
    void changed();

private:
    RelocationState state_;
    std::optional<QString> messageAppID_;
};

}  // namespace tarnwick

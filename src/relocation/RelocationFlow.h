#pragma once
#include <QObject>
#include <QString>

#include <optional>

#include "relocation/RelocationContext.h"
#include "relocation/RelocationStateHolder.h"

namespace tarnwick {

// What every relocation flow works on: the shared context and the one state, changed in place and
// announced with `publish`. A flow is a QObject so that work coming back finds it gone once the store is.
class RelocationFlow : public QObject {
    Q_OBJECT
protected:
    RelocationFlow(RelocationContext& context, RelocationStateHolder& state)
        : context_(context), holder_(state), state_(state.edit()), messageAppID_(state.messageAppID())
    {
    }

    void publish() { holder_.publish(); }
    static QString text(const QString& key) { return RelocationContext::text(key); }
    static RelocationError busy() { return RelocationContext::busy(); }
    static RelocationError refused(const RelocationRecordBook::Refusal& refusal)
    {
        return RelocationContext::refused(refusal);
    }

    RelocationContext& context_;
    RelocationStateHolder& holder_;
    RelocationState& state_;
    // The app the success notice is about.
    std::optional<QString>& messageAppID_;
};

}  // namespace tarnwick

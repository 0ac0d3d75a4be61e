#pragma once
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "relocation/RelocationEngine.h"
#include "relocation/RelocationRecordBook.h"

namespace tarnwick {

// Finishes or undoes the migrations and rollbacks that the ledger's journal shows half done (the process
// was killed, the disk was unplugged): afterwards each data folder is a whole folder at the app's place or
// a recorded link to a whole copy, and what the work made on the way (staging, restore and set-aside
// folders, a copy that was not kept) is removed. Work of this process that is still running is left alone.
namespace RelocationRecovery {

// What recovery at start-up settled, and what it left for the user.
struct Report {
    // Work that cannot be settled without the user (something else took the data folder's place): where
    // its data is now.
    struct Kept {
        QString appID;
        QStringList paths;
        bool operator==(const Kept&) const = default;
    };
    std::vector<Kept> kept;
    // Entries settled and closed.
    int settled = 0;
    // Entries whose outcome is recorded but whose leftovers wait for their disk.
    int waiting = 0;
};

// Blocks while it removes leftovers. With `held`, only the entries of the data folder that claim is for
// (work about to start there settles what earlier work left first).
Report recover(RelocationRecordBook& book, const RelocationEnvironment& environment, const QString& home,
               const RelocationWorkClaim* held = nullptr);

}  // namespace RelocationRecovery
}  // namespace tarnwick

#pragma once
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

#include "uninstaller/SystemPackages.h"

class QDBusMessage;

namespace tarnwick {

// What one PackageKit transaction reported, taken signal by signal as they arrive: packages ("Package", and
// "Packages" in batches from newer daemons), file lists ("Files"), the first error ("ErrorCode") and the exit
// ("Finished"). A signal whose arguments are not of the types PackageKit sends is passed over.
struct PackageKitReply {
    QStringList packages;               // ids, each once, in the order reported
    QHash<QString, QStringList> files;  // by package id
    std::optional<std::pair<uint, QString>> error;
    std::optional<uint> exit;

    // Adds what one signal of the transaction says.
    void take(const QDBusMessage& signal);

    // Of `installed` (in that order), each package whose reported files hold some of `wanted` that no package
    // before it claimed.
    QList<SystemPackages::Owner> owners(const QStringList& installed, const QStringList& wanted) const;
};

}  // namespace tarnwick

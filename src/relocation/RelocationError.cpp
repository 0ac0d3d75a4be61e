/*
 * Turns the outcome of a relocation into text: a fixed name for each phase, and for an error a
 * translated sentence. A failing step calls failure or fileFailure, which wrap a kind and a detail
 * text as the unexpected side of a std::expected. When the error is to be shown, errorDescription
 * goes from the kind to a key, from the key to the format in the language bundle, and then fills
 * in the amounts or the detail.
 */
#include "relocation/RelocationEngineDetail.h"

#include "core/LanguageStore.h"
#include "platform/data/Format.h"
#include "scan/SizeAccountant.h"

namespace tarnwick {

using Kind = RelocationError::Kind;

namespace relocation_detail {

QString directText(const QString& key)
{
    return LanguageStore::shared().bundle().text(key);
}

// Hands on the kind and the text alone; the byte amounts that errorDescription reads for the two
// space kinds are not arguments here.
std::unexpected<RelocationError> failure(Kind kind, QString text)
{
    return std::unexpected(RelocationError::of(kind, std::move(text)));
}

// Takes an errno value, not a -1 result: copyFailed with ENOSPC carries the system's wording for a
// full disk as its text.
std::unexpected<RelocationError> fileFailure(Kind kind, int error)
{
    return failure(kind, fileErrorDescription(error));
}

}  // namespace relocation_detail

using namespace relocation_detail;

QString relocationPhaseName(RelocationPhase phase)
{
    // Without a default the compiler can warn when a new phase has no name; a value with no case
    // gives a null string.
    switch (phase) {
    case RelocationPhase::copying: return QStringLiteral("copying");
    case RelocationPhase::verifying: return QStringLiteral("verifying");
    case RelocationPhase::linking: return QStringLiteral("linking");
    case RelocationPhase::cleaningUp: return QStringLiteral("cleaningUp");
    }
    return {};
}

QString RelocationError::descriptionKey() const
{
    // The keys can't be built from the enumerator names: verificationFailed ends in verifyFailed,
    // ledgerLockRefused in ledgerLock.
    switch (kind) {
    case Kind::appRunning: return QStringLiteral("error.relocation.appRunning");
    case Kind::insufficientSpace: return QStringLiteral("error.relocation.insufficientSpace");
    case Kind::copyFailed: return QStringLiteral("error.relocation.copyFailed");
    case Kind::verificationFailed: return QStringLiteral("error.relocation.verifyFailed");
    case Kind::linkFailed: return QStringLiteral("error.relocation.linkFailed");
    case Kind::badDestination: return QStringLiteral("error.relocation.badDestination");
    case Kind::sameVolume: return QStringLiteral("error.relocation.sameVolume");
    case Kind::pathOverlap: return QStringLiteral("error.relocation.pathOverlap");
    case Kind::cancelled: return QStringLiteral("error.relocation.cancelled");
    case Kind::sourceMissing: return QStringLiteral("error.relocation.sourceMissing");
    case Kind::alreadyMigrated: return QStringLiteral("error.relocation.alreadyMigrated");
    case Kind::targetExists: return QStringLiteral("error.relocation.targetExists");
    case Kind::targetMissing: return QStringLiteral("error.relocation.targetMissing");
    case Kind::sourceIsRealDirectory: return QStringLiteral("error.relocation.sourceIsRealDirectory");
    case Kind::sourceHoldsMount: return QStringLiteral("error.relocation.sourceHoldsMount");
    case Kind::folderInUse: return QStringLiteral("error.relocation.folderInUse");
    case Kind::journalFailed: return QStringLiteral("error.relocation.journalFailed");
    case Kind::busyElsewhere: return QStringLiteral("error.relocation.busyElsewhere");
    case Kind::specialFiles: return QStringLiteral("error.relocation.specialFiles");
    case Kind::homeInsufficientSpace: return QStringLiteral("error.relocation.insufficientSpaceHome");
    case Kind::volumeDisconnected: return QStringLiteral("error.relocation.volumeDisconnected");
    case Kind::ledgerLockRefused: return QStringLiteral("error.relocation.ledgerLock");
    }
    return {};
}

QString RelocationError::errorDescription() const
{
    const QString format = directText(descriptionKey());
    switch (kind) {
    case Kind::insufficientSpace:
    case Kind::homeInsufficientSpace:
        // The order counts: the needed amount fills the first argument, the available one the
        // second.
        return formatLocalized(format,
                               {SizeAccountant::format(needed).text(), SizeAccountant::format(available).text()});
    case Kind::appRunning:
    case Kind::copyFailed:
    case Kind::verificationFailed:
    case Kind::linkFailed:
    case Kind::sourceHoldsMount:
    case Kind::folderInUse:
    case Kind::journalFailed:
    case Kind::specialFiles:
    case Kind::volumeDisconnected:
    case Kind::ledgerLockRefused: return formatLocalized(format, {text});
    // The format is returned as it is, so a text given with such a kind is dropped; a new kind
    // whose message shows its text must join the cases above, and the default keeps the compiler
    // from warning about it.
    default: return format;
    }
}

}  // namespace tarnwick

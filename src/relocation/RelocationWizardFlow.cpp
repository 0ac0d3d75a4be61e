/*
 * Keeps the wizard's fields in the shared state and judges the destination disk. Construction
 * restores a remembered folder without publishing; a new choice is written to the defaults, its
 * volume facts are read once and the state is announced. `destinationProblem` works from those
 * stored facts and asks the mounts only whether the disk is still at its place, and the text for
 * the user is derived from its answer.
 */
#include "relocation/RelocationWizardFlow.h"

#include "platform/data/Format.h"
#include "platform/fs/Bookmark.h"
#include "platform/fs/VolumeFormat.h"
#include "platform/home/Defaults.h"

namespace tarnwick {

RelocationWizardFlow::RelocationWizardFlow(RelocationContext& context, RelocationStateHolder& state)
    : RelocationFlow(context, state)
{
    restoreDestination();
}

void RelocationWizardFlow::restoreDestination()
{
    Defaults& defaults_ = context_.defaults();
    const MountInfo& mounts = *context_.environment().mounts;
    // The bookmark is tried first; the plain path serves when there is none or when it does not
    // resolve.
    if (const auto data = defaults_.data(bookmarkKey)) {
        // A stale bookmark is used as it resolves; it is not made again.
        if (const auto resolved = Bookmark::resolve(*data, mounts)) {
            state_.destinationRoot = resolved->path;
            state_.destinationVolume = VolumeInfo::info(resolved->path, mounts);
            return;
        }
    }
    if (const auto path = defaults_.string(pathKey)) {
        state_.destinationRoot = *path;
        state_.destinationVolume = VolumeInfo::info(*path, mounts);
    }
}

void RelocationWizardFlow::openWizard(const AppRow& row)
{
    if (!row.dataURL)
        return;
    state_.wizardError.reset();
    state_.wizardRecord.reset();
    state_.wizardRule = row.rule;
    state_.message.reset();
    messageAppID_.reset();
    state_.errorMessage.reset();
    state_.pendingDataURL = row.dataURL;
    publish();
}

void RelocationWizardFlow::closeWizard()
{
    state_.wizardRule.reset();
    state_.wizardRecord.reset();
    state_.wizardError.reset();
    state_.pendingDataURL.reset();
    publish();
}

QString RelocationWizardFlow::destinationStartFolder() const
{
    return state_.destinationRoot.value_or(context_.home());
}

void RelocationWizardFlow::useChosenDestination(const QString& chosen)
{
    Defaults& defaults_ = context_.defaults();
    const MountInfo& mounts = *context_.environment().mounts;
    if (const auto bookmark = Bookmark::create(chosen, mounts)) {
        defaults_.set(bookmarkKey, *bookmark);
        defaults_.remove(pathKey);
    } else {
        defaults_.set(pathKey, chosen);
    }
    state_.destinationRoot = chosen;
    // Empty when the folder cannot be examined, which `destinationProblem` then reports as not
    // connected.
    state_.destinationVolume = VolumeInfo::info(chosen, mounts);
    // What was said about the destination before no longer holds.
    if (state_.wizardError && (*state_.wizardError == text(QStringLiteral("transfer.noDestination")) ||
                               state_.wizardError->startsWith(text(QStringLiteral("error.relocation.badDestination")))))
        state_.wizardError.reset();
    publish();
}

RelocationWizardFlow::DestinationProblem RelocationWizardFlow::destinationProblem() const
{
    using P = DestinationProblem;
    // The order of the tests decides which reason the user sees: an internal disk with an
    // unsuitable format is reported as internal.
    if (!state_.destinationRoot)
        return P::notChosen;
    // The facts are those read when it was chosen; only whether its disk is still there is looked at again.
    if (!state_.destinationVolume)
        return P::notConnected;
    const VolumeInfo& volume = *state_.destinationVolume;
    // Another disk at the old path, or the same disk mounted elsewhere, also counts as not
    // connected: with `/media/me/DISK` stored, a UUID now found at `/media/me/DISK1` fails the
    // comparison. A volume without a UUID skips this test.
    if (volume.uuid &&
        VolumeInfo::mountURLForVolumeUUID(*volume.uuid, *context_.environment().mounts) != volume.mountURL)
        return P::notConnected;
    if (!volume.isExternal)
        return P::internalDisk;
    if (!volume.uuid || volume.uuid->isEmpty())
        return P::noVolumeUUID;
    // The stored format is upper case, as the rule expects: on Linux `EXT4` passes and `EXFAT`
    // does not.
    if (!isRelocatableFileSystem(volume.fileSystem))
        return P::fileSystem;
    return P::none;
}

QString RelocationWizardFlow::destinationProblemText() const
{
    using P = DestinationProblem;
    // A volume whose facts could not be read has no name, so the folder's path takes its place in
    // the text.
    const QString disk =
        state_.destinationVolume ? state_.destinationVolume->name : state_.destinationRoot.value_or(QString());
    switch (destinationProblem()) {
    case P::none:
    // Having chosen no folder yields no text, although `destinationSupported` is false then too.
    case P::notChosen: return {};
    case P::notConnected: return formatLocalized(text(QStringLiteral("relocation.destination.notConnected")), {disk});
    case P::internalDisk: return formatLocalized(text(QStringLiteral("relocation.destination.internal")), {disk});
    case P::noVolumeUUID: return formatLocalized(text(QStringLiteral("relocation.destination.noUUID")), {disk});
    case P::fileSystem:
        return formatLocalized(text(QStringLiteral("relocation.destination.fileSystem")),
                               {disk, formatDisplayName(state_.destinationVolume->fileSystem.toLower())});
    }
    return {};
}

}  // namespace tarnwick

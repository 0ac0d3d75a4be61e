/*
 * Remembers a destination folder and moves the selected large files there, working on the state it
 * shares with the other flows. Choosing, loading and starting go through the same destination
 * check, and their refusals land in the shared banners. start() hands copies of the files, folder
 * and options to a worker; progress and the outcome return through postToGui, and complete() ends
 * the transfer, has the large-files flow forget what moved and words the result. The transferring
 * flag in the state guards against a second start, and cancellation_ belongs to the latest
 * transfer.
 */
#include "deepclean/DeepCleanTransferFlow.h"

#include "core/CancellationFlag.h"
#include "deepclean/DeepCleanContext.h"
#include "deepclean/DeepCleanLargeFilesFlow.h"
#include "deepclean/DeepCleanStateHolder.h"
#include "deepclean/TransferDestination.h"
#include "platform/fs/Bookmark.h"
#include "platform/home/Defaults.h"
#include "platform/system/Workers.h"
#include "scan/SizeAccountant.h"

#include <QPointer>

namespace tarnwick {

// The context, state and large-files flow are held by reference and must outlive this object.
// cancellation_ begins with a flag of its own, so cancel() has something to set even before the
// first transfer.
DeepCleanTransferFlow::DeepCleanTransferFlow(const DeepCleanContext& context, DeepCleanStateHolder& state,
                                             DeepCleanLargeFilesFlow& largeFiles, TransferService::Options options)
    : context_(context), state_(state), largeFiles_(largeFiles), options_(std::move(options)),
      cancellation_(std::make_shared<CancellationFlag>())
{
    // Replaces whatever recycler the caller's options named; start() copies options_ for the
    // worker, so this has to come first.
    options_.recycler = context_.recycler();
    // No one can be connected yet, so the signal sent from here reaches no listener; the owner
    // reads the loaded destination from the state.
    loadSavedDestination();
}

// Does not cancel a running transfer: the worker shares the flag and has its own copies, so it
// carries on without this object.
DeepCleanTransferFlow::~DeepCleanTransferFlow() = default;

// Returns the translated reason for a refusal, so an empty result is the good case.
std::optional<QString> DeepCleanTransferFlow::validateDestination(const QString& folder) const
{
    const auto refusal = destinationRefusal(folder, context_.home(), context_.mounts(), context_.sysRoot());
    return refusal ? std::optional(context_.text(*refusal)) : std::nullopt;
}

void DeepCleanTransferFlow::loadSavedDestination()
{
    Defaults& defaults = context_.defaults();
    std::optional<QString> folder;
    if (const auto data = defaults.data(bookmarkKey)) {
        // A stale bookmark still names the folder; it is not renewed here.
        if (const auto resolved = Bookmark::resolve(*data, context_.mounts()))
            folder = resolved->path;
    }
    // Also reached when a bookmark is kept but no longer resolves, not just when there is none.
    if (!folder) {
        folder = defaults.string(pathKey);
        if (!folder)
            return;
    }
    // destinationRoot is left alone, so a later start() does not use the refused folder, and the
    // setting remains for the next load.
    if (const auto refusal = validateDestination(*folder)) {
        state_.editMessages([&](DeepCleanState::Messages& m) { m.destination = refusal; });
        return;
    }
    state_.edit().transfer.destinationRoot = folder;
    emit destinationRootChanged();
}

QString DeepCleanTransferFlow::destinationStartFolder() const
{
    return state_.state().transfer.destinationRoot.value_or(context_.home());
}

// An empty string counts as no choice and changes nothing, not even the banners.
void DeepCleanTransferFlow::useChosenDestination(const QString& chosen)
{
    if (chosen.isEmpty())
        return;
    const auto refusal = validateDestination(chosen);
    const QString missing = context_.text(QStringLiteral("transfer.noDestination"));
    state_.editMessages([&](DeepCleanState::Messages& m) {
        // Taken before the refusal is replaced. If start() wrote one refusal to both banners, a
        // good folder chosen next clears both, while an unrelated error, such as the causes of a
        // failed transfer, stays.
        const auto earlierRefusal = m.destination;
        m.destination = refusal;
        // What was said of a missing or refused destination no longer holds.
        if (!refusal && m.error && (*m.error == missing || m.error == earlierRefusal))
            m.error.reset();
    });
    // Past this point the folder is accepted; a refused one reaches neither the settings nor
    // destinationRoot.
    if (refusal)
        return;
    Defaults& defaults = context_.defaults();
    if (const auto bookmark = Bookmark::create(chosen, context_.mounts())) {
        defaults.set(bookmarkKey, *bookmark);
        // The path key stands in only for a folder no bookmark could be made of.
        defaults.remove(pathKey);
    } else {
        defaults.set(pathKey, chosen);
    }
    state_.edit().transfer.destinationRoot = chosen;
    emit destinationRootChanged();
}

void DeepCleanTransferFlow::start()
{
    const DeepCleanState& now = state_.state();
    if (now.transfer.isTransferring)
        return;
    if (!now.transfer.destinationRoot) {
        state_.editMessages(
            [&](DeepCleanState::Messages& m) { m.error = context_.text(QStringLiteral("transfer.noDestination")); });
        return;
    }
    // The folder was good when it was chosen, but its disk may have gone since. The refusal goes
    // to both banners, which useChosenDestination relies on to clear them together.
    if (const auto refusal = validateDestination(*now.transfer.destinationRoot)) {
        state_.editMessages([&](DeepCleanState::Messages& m) {
            m.destination = refusal;
            m.error = refusal;
        });
        return;
    }
    const QList<LargeFileScanner::Item> files = now.largeFiles.selected();
    if (files.isEmpty())
        return;

    // Raised before the worker is started, so that a second start() returns at its first check;
    // complete() lowers it.
    setTransferring(true);
    state_.editMessages([](DeepCleanState::Messages& m) {
        m.transfer.reset();
        m.error.reset();
        m.destination.reset();
    });

    auto flag = std::make_shared<CancellationFlag>();
    // Replaces the flag of the last transfer, which may be cancelled already. From here on
    // cancel() acts on this one.
    cancellation_ = flag;
    const QString destination = *now.transfer.destinationRoot;
    // Remembers whether access was really opened, so the worker closes it only in that case.
    const bool scoped = Bookmark::startAccessing(destination);
    QPointer<DeepCleanTransferFlow> self(this);
    // Everything is captured by value because the flow may be destroyed while files are still
    // being copied; `self` then turns null.
    Workers::runNow([self, flag, files, destination, scoped, home = context_.home(), options = options_] {
        const auto progress = [self, flag](const QString& label, double fraction) {
            postToGui(self, [flag, label, fraction](DeepCleanTransferFlow& flow) {
                // Looked at on the GUI thread, so progress that was queued before a cancel is
                // ignored as well.
                if (flag->isCancelled())
                    return;
                auto& transfer = flow.state_.edit().transfer;
                transfer.progress = fraction;
                transfer.label = label;
                emit flow.progressChanged();
            });
        };
        TransferService::Outcome outcome =
            TransferService::transfer(files, destination, home, *flag, progress, options);
        if (scoped)
            Bookmark::stopAccessing(destination);
        // The outcome is delivered after a cancel too, since files moved by then must leave the
        // list.
        postToGui(self, [outcome = std::move(outcome)](DeepCleanTransferFlow& flow) { flow.complete(outcome); });
    });
}

// Returns at once; the transferring flag falls later, when complete() receives the outcome.
void DeepCleanTransferFlow::cancel()
{
    cancellation_->cancel();
}

void DeepCleanTransferFlow::setTransferring(bool transferring)
{
    auto& transfer = state_.edit().transfer;
    transfer.isTransferring = transferring;
    // Listeners to this signal still find the old progress and label; the second signal follows
    // once both are reset.
    emit isTransferringChanged();
    transfer.progress = 0;
    transfer.label.clear();
    emit progressChanged();
}

void DeepCleanTransferFlow::complete(const TransferService::Outcome& outcome)
{
    setTransferring(false);

    QSet<QString> moved;
    for (const auto& [path, copy] : outcome.moved)
        moved.insert(path);
    // Forgets the moved files alone, so those that failed remain listed and can be tried again.
    largeFiles_.forget(moved);

    const int movedCount = int(outcome.moved.size());
    const int failed = int(outcome.failures.size());
    const QString size = SizeAccountant::format(outcome.movedBytes).text();
    const auto text = [this](const QString& key, const QVariantList& args) { return context_.text(key, args); };
    state_.editMessages([&](DeepCleanState::Messages& m) {
        // A cancel outranks failures: with two files moved before it, the text gives 2 and their
        // size, and with none it is the plain cancelled text.
        if (outcome.cancelled) {
            m.transfer = movedCount > 0 ? text(QStringLiteral("transfer.cancelledPartial"), {movedCount, size})
                                        : text(QStringLiteral("transfer.cancelled"), {});
        } else if (failed > 0 && movedCount == 0) {
            // The count alone does not say what to do about it: the causes follow, each once.
            QStringList causes;
            for (const auto& [path, why] : outcome.failures)
                if (!causes.contains(why))
                    causes << why;
            constexpr qsizetype shownCauses = 3;
            // Four distinct causes show the first three and an ellipsis, which keeps the banner
            // short when many files fail differently.
            if (causes.size() > shownCauses) {
                causes.resize(shownCauses);
                causes << QStringLiteral("…");
            }
            m.error = text(QStringLiteral("transfer.allFailed"), {failed}) + u'\n' + causes.join(u'\n');
        } else {
            const QString summary = failed > 0
                                        ? text(QStringLiteral("transfer.partialDone"), {movedCount, size, failed})
                                        : text(QStringLiteral("transfer.done"), {movedCount, size});
            // Each copy under another name, what is to be known of a copy, and what the disk could not keep,
            // are said with the result.
            QStringList lines = {summary, text(QStringLiteral("done.trashHint"), {size})};
            // section() with -1 keeps the part after the last slash, so /data/a/film.mkv is shown
            // as film.mkv.
            for (const auto& [path, copy] : outcome.renamed)
                lines << text(QStringLiteral("transfer.renamed"), {path.section(u'/', -1), copy.section(u'/', -1)});
            for (const auto& [path, note] : outcome.notes)
                lines << note;
            // An empty note is skipped, as it would leave a blank line at the end of the banner.
            if (!outcome.diskNote.isEmpty())
                lines << outcome.diskNote;
            m.transfer = lines.join(u'\n');
        }
    });
}

}  // namespace tarnwick

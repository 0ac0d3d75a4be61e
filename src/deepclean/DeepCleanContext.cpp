#include "deepclean/DeepCleanContext.h"

#include "cleanup/executor/CleanExecutor.h"
#include "core/LanguageStore.h"
#include "platform/home/AppPaths.h"
#include "platform/home/Defaults.h"
#include "platform/fs/DirWalker.h"
#include "platform/data/Format.h"
#include "platform/fs/MountInfo.h"

#include <fcntl.h>

namespace tarnwick {

DeepCleanContext::DeepCleanContext(const DeepCleanStoreDependencies& deps)
    : home_(deps.home.isEmpty() ? AppPaths::homeFolder() : deps.home),
      clock_(deps.clock ? deps.clock : [] { return std::chrono::system_clock::now(); }), defaults_(deps.defaults),
      mounts_(deps.mounts ? deps.mounts : MountInfo::system()),
      sysRoot_(deps.sysRoot.isEmpty() ? QStringLiteral("/sys") : deps.sysRoot), recycler_(deps.recycler)
{
}

Defaults& DeepCleanContext::defaults() const
{
    return defaults_ ? *defaults_ : Defaults::standard();
}

QString DeepCleanContext::text(const QString& key, const QVariantList& args) const
{
    LanguageStore& language = LanguageStore::shared();
    (void)language.token();  // read first, as every look-up of these windows does
    return formatLocalized(language.bundle().textFor(key, args), args);
}

QString DeepCleanContext::failedItemText(const QString& path, const RecycleError& reason) const
{
    const QString cause = CleanExecutor::failureText(
        reason, [this](const QString& key) { return text(key, {}); }, home_);
    return text(QStringLiteral("deepclean.trash.failedItem"), {path.section(u'/', -1), cause});
}

std::expected<void, RecycleError> DeepCleanContext::trashPinned(const QString& path, const FileIdentity& identity) const
{
    if (!recycler_)
        return std::unexpected(RecycleError::changed());
    return recycler_->trashIdentified(path, identity);
}

std::optional<PinnedFile> pinRecorded(const QString& path, const std::optional<FileIdentity>& identity,
                                      const std::optional<std::uint64_t>& mountId)
{
    if (!identity)
        return std::nullopt;
    PinnedFile pinned{UniqueFd(DirWalker::openPath(path, O_PATH | O_NOFOLLOW))};
    if (!pinned.fd)
        return std::nullopt;
    const auto now = fileIdentityOf(pinned.fd.get());
    if (!now || !sameFile(*identity, *now))
        return std::nullopt;
    if (mountId) {
        const auto mount = mountIdOf(pinned.fd.get());
        if (!mount || *mount != *mountId)
            return std::nullopt;
    }
    if (::fstat(pinned.fd.get(), &pinned.st) != 0 || !S_ISREG(pinned.st.st_mode))
        return std::nullopt;
    return pinned;
}

}  // namespace tarnwick

#include "helper/VolumeTrash.h"

#include "helper/allowlist/HelperPathAllowlist.h"
#include "helper/allowlist/HelperProtocol.h"
#include "helper/allowlist/TrashPayload.h"
#include "ipc/IpcInterface.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::helper {
namespace {

// A uid folder name: ASCII digits only, equal to the console user's (who must not be root).
bool isConsoleUid(QStringView digits, std::optional<uid_t> consoleUid)
{
    if (!consoleUid || *consoleUid == 0 || digits.isEmpty() || digits.front() == u'+')
        return false;
    const auto value = parseUnsignedDecimal(digits);
    return value && *value == std::uint64_t(*consoleUid);
}

}  // namespace

std::optional<QString> macVolumeTrashShape(const QString& path, std::optional<uid_t> consoleUid)
{
    if (!isNormalizedAbsolutePath(path))
        return std::nullopt;
    const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    if (parts.size() != 4 || parts[0] != QLatin1String("Volumes") || parts[2] != QLatin1String(".Trashes"))
        return std::nullopt;
    if (parts[1] == QLatin1String(".") || parts[1] == QLatin1String(".."))
        return std::nullopt;
    if (!isConsoleUid(parts[3], consoleUid))
        return std::nullopt;
    return QStringLiteral("/Volumes/") + parts[1];
}

std::optional<QString> volumeTrashShape(const QString& path, std::optional<uid_t> consoleUid)
{
    if (!isNormalizedAbsolutePath(path) || !path.endsWith(QLatin1String("/files")))
        return std::nullopt;
    const QString trash = path.chopped(int(sizeof("/files") - 1));
    const qsizetype slash = trash.lastIndexOf(u'/');
    const QStringView name = QStringView(trash).mid(slash + 1);
    if (!name.startsWith(QLatin1String(".Trash-")) || !isConsoleUid(name.mid(7), consoleUid))
        return std::nullopt;
    if (slash <= 0)  // the root file system's own Trash
        return std::nullopt;
    return trash.left(slash);
}

std::optional<VolumeTrashFolder> openAllowedVolumeTrashRoot(const QString& path, std::optional<uid_t> consoleUid,
                                                            const MountInfo& mounts)
{
    const auto mountPoint = volumeTrashShape(path, consoleUid);
    if (!mountPoint)
        return std::nullopt;
    const auto mount = mounts.mountAt(*mountPoint);
    if (!mount || !mount->isBlockDevice() || MountInfo::isNetworkFileSystem(mount->fsType))
        return std::nullopt;

    auto top = openDirectoryNoFollow(*mountPoint);
    if (!top)
        return std::nullopt;
    struct stat st {};
    std::uint64_t topMount = 0, mountId = 0;
    if (lstatWithMount(top->get(), "", st, topMount) != 0 || std::int64_t(st.st_dev) != mount->device())
        return std::nullopt;
    // Each folder down to files/ on the volume's own mount: one bound there from elsewhere on the same
    // device is not the volume's Trash.
    const auto onVolume = [&](int fd) {
        return lstatWithMount(fd, "", st, mountId) == 0 && std::int64_t(st.st_dev) == mount->device() &&
               mountId == topMount;
    };
    const QString trashName = path.mid(mountPoint->size() + 1).chopped(int(sizeof("/files") - 1));
    auto trash = openSubdirectory(top->get(), nativePath(trashName));
    if (!trash || !onVolume(trash->get()))
        return std::nullopt;
    auto files = openSubdirectory(trash->get(), "files");
    if (!files || !onVolume(files->get()))
        return std::nullopt;
    VolumeTrashFolder folder;
    folder.files = std::move(*files);
    folder.device = st.st_dev;
    if (auto info = openSubdirectory(trash->get(), "info"); info && onVolume(info->get()))
        folder.info = std::move(*info);
    return folder;
}

bool isAllowedVolumeTrashRoot(const QString& path, std::optional<uid_t> consoleUid, const MountInfo& mounts)
{
    return openAllowedVolumeTrashRoot(path, consoleUid, mounts).has_value();
}

BatchResult emptyVolumeTrash(const QString& root, const HelperContext& context)
{
    BatchResult result;
    const auto user = context.consoleUser ? context.consoleUser() : std::nullopt;
    const std::optional<uid_t> uid = user ? std::optional(user->uid) : std::nullopt;
    const auto folder = context.mounts ? openAllowedVolumeTrashRoot(root, uid, *context.mounts) : std::nullopt;
    if (!folder) {
        context.log.error("拒绝卷回收站路径: %{public}s", {root});
        result.failures.insert(root, QLatin1String(HelperProtocol::kPathNotAllowed));
        return result;
    }
    std::vector<QByteArray> names;
    const int listed = forEachEntry(folder->files.get(), [&](const QByteArray& name) { names.push_back(name); });
    if (listed != 0) {
        context.log.error("读取卷回收站失败: %{public}s", {root});
        result.failures.insert(root, errnoDescription(listed));
        return result;
    }
    // The reply must fit its frame: entries beyond what it can name stay for the next request.
    qint64 replyBytes = 64 + ipcJsonStringBytes(root);
    qint64 answered = 0;
    for (const QByteArray& name : names) {
        const QString path = root + u'/' + QFile::decodeName(name);
        replyBytes += ipcJsonStringBytes(path) + kIpcMaxReplyTextBytes + 8;
        if (++answered > kIpcMaxItems || replyBytes > kIpcMaxReplyBytes)
            break;
        // Nothing on another mount inside an entry (a bind mount of the same device included) is removed;
        // such an entry stays, and says why.
        if (const int error = removeTree(folder->files.get(), name, folder->device); error != 0) {
            context.log.error("清空卷回收站条目失败: %{public}s", {path});
            result.failures.insert(path, error == EXDEV ? QLatin1String(HelperProtocol::kMountPointInItem)
                                                        : errnoDescription(error));
            continue;
        }
        result.deleted.append(path);
        if (folder->info)
            ::unlinkat(folder->info.get(), (name + ".trashinfo").constData(), 0);
    }
    return result;
}

}  // namespace tarnwick::helper

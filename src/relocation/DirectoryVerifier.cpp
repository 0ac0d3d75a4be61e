#include "relocation/DirectoryVerifier.h"

#include "core/LanguageStore.h"
#include "platform/Crypto.h"
#include "platform/Format.h"
#include "platform/UniqueFd.h"

#include <QByteArray>
#include <QFile>
#include <QHash>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace tarnwick::DirectoryVerifier {
namespace {

enum class Kind { file, directory, symlink, other };

struct Entry {
    Kind kind = Kind::other;
    std::int64_t size = 0;
    std::optional<QByteArray> linkTarget;
};

// Relative paths stay raw bytes: a name on disk need not decode.
using Snapshot = QHash<QByteArray, Entry>;

constexpr std::int64_t kPiece = 1024 * 1024;
constexpr std::int64_t kProgressEvery = 200;

QString text(const QString& key) { return LanguageStore::shared().bundle().text(key); }

QString failure(const char* key, const QByteArray& relative) {
    return formatLocalized(text(QString::fromLatin1(key)), {QFile::decodeName(relative)});
}

std::optional<QByteArray> readLink(int dirFd, const char* name, std::int64_t hint) {
    QByteArray buffer(qsizetype(std::max<std::int64_t>(hint, 255) + 1), Qt::Uninitialized);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t n = ::readlinkat(dirFd, name, buffer.data(), size_t(buffer.size()));
        if (n < 0) return std::nullopt;
        if (n < buffer.size()) return buffer.left(qsizetype(n));
        buffer.resize(buffer.size() * 2);
    }
    return std::nullopt;
}

std::optional<Entry> entryAt(int dirFd, const char* name) {
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    Entry entry;
    if (S_ISLNK(st.st_mode)) {
        entry.kind = Kind::symlink;
        entry.linkTarget = readLink(dirFd, name, st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
        entry.kind = Kind::directory;
    } else if (S_ISREG(st.st_mode)) {
        entry.kind = Kind::file;
        entry.size = st.st_size;
    }
    return entry;
}

UniqueFd openRoot(const QString& path) {
    return UniqueFd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Names of one folder, "." and ".." left out; nothing when it cannot be listed.
std::optional<std::vector<QByteArray>> listNames(int dirFd) {
    const int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return std::nullopt;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return std::nullopt;
    }
    std::vector<QByteArray> names;
    errno = 0;
    while (const dirent* item = ::readdir(dir)) {
        const QByteArray name(item->d_name);
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed) return std::nullopt;
    return names;
}

// The folder at `relative` below the root, refusing a link at every step, so a component swapped for a
// link cannot lead the walk or a read elsewhere. An empty path gives the root again.
UniqueFd openFolderBelow(int rootFd, const QList<QByteArray>& parts) {
    UniqueFd current(::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const QByteArray& part : parts) {
        if (!current.isOpen()) break;
        current = UniqueFd(::openat(current.get(), part.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return current;
}

// Pending folders are kept as paths, not descriptors, so a wide tree cannot run out of descriptors.
std::optional<Snapshot> snapshot(const QString& root, const CancellationTest& isCancelled, const Progress& progress) {
    const UniqueFd rootFd = openRoot(root);
    if (!rootFd.isOpen()) return std::nullopt;
    Snapshot map;
    std::int64_t bytes = 0;
    std::vector<QByteArray> stack{QByteArray()};
    while (!stack.empty()) {
        const QByteArray parent = std::move(stack.back());
        stack.pop_back();
        if (isCancelled()) return std::nullopt;
        const UniqueFd dirFd = openFolderBelow(rootFd.get(), parent.isEmpty() ? QList<QByteArray>() : parent.split('/'));
        if (!dirFd.isOpen()) return std::nullopt;
        const auto names = listNames(dirFd.get());
        if (!names) return std::nullopt;
        for (const QByteArray& name : *names) {
            if (isCancelled()) return std::nullopt;
            const QByteArray relative = parent.isEmpty() ? name : parent + '/' + name;
            const auto entry = entryAt(dirFd.get(), name.constData());
            if (!entry) continue;
            map.insert(relative, *entry);
            if (entry->kind == Kind::file) bytes += entry->size;
            if (entry->kind == Kind::directory) stack.push_back(relative);
            if (map.size() % kProgressEvery == 0) progress(map.size(), bytes);
        }
    }
    progress(map.size(), bytes);
    return map;
}

UniqueFd openFileBelow(const QString& root, const QByteArray& relative) {
    const UniqueFd rootFd = openRoot(root);
    if (!rootFd.isOpen()) return UniqueFd();
    QList<QByteArray> parts = relative.split('/');
    const QByteArray name = parts.takeLast();
    const UniqueFd folder = openFolderBelow(rootFd.get(), parts);
    if (!folder.isOpen()) return UniqueFd();
    UniqueFd file(::openat(folder.get(), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!file.isOpen() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    return file;
}

// SHA-256 of the whole file, streamed in 1 MiB pieces; nothing on a read error or cancellation.
std::optional<QByteArray> contentHash(const QString& root, const QByteArray& relative, bool dropCache,
                                      const CancellationTest& isCancelled) {
    UniqueFd fd = openFileBelow(root, relative);
    if (!fd.isOpen()) return std::nullopt;
    if (dropCache) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    if (isCancelled()) return std::nullopt;
    Sha256 hash;
    QByteArray piece(qsizetype(kPiece), Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(fd.get(), piece.data(), size_t(piece.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        hash.update(piece.constData(), size_t(n));
        if (isCancelled()) return std::nullopt;
    }
    return hash.finish().toHex();
}

}  // namespace

std::optional<QString> verify(const QString& source, const QString& destination, const CancellationTest& isCancelled,
                              const Progress& progress) {
    const auto sourceMap = snapshot(source, isCancelled, progress);
    const auto destinationMap = sourceMap ? snapshot(destination, isCancelled, progress) : std::nullopt;
    if (!sourceMap || !destinationMap) return text(QStringLiteral("relocation.verify.cancelled"));
    if (sourceMap->size() != destinationMap->size())
        return formatLocalized(text(QStringLiteral("relocation.verify.countMismatch")),
                               {qint64(sourceMap->size()), qint64(destinationMap->size())});

    for (auto it = sourceMap->cbegin(); it != sourceMap->cend(); ++it) {
        if (isCancelled()) return text(QStringLiteral("relocation.verify.cancelled"));
        const QByteArray& relative = it.key();
        const Entry& mine = it.value();
        const auto other = destinationMap->constFind(relative);
        if (other == destinationMap->cend()) return failure("relocation.verify.missingEntry", relative);
        if (mine.kind != other->kind) return failure("relocation.verify.typeMismatch", relative);
        if (mine.kind == Kind::file) {
            if (mine.size != other->size) return failure("relocation.verify.sizeMismatch", relative);
            const auto sourceHash = contentHash(source, relative, false, isCancelled);
            const auto copyHash = sourceHash ? contentHash(destination, relative, true, isCancelled) : std::nullopt;
            if (!sourceHash || !copyHash || *sourceHash != *copyHash)
                return failure("relocation.verify.contentMismatch", relative);
        } else if (mine.kind == Kind::symlink && mine.linkTarget != other->linkTarget) {
            return failure("relocation.verify.contentMismatch", relative);
        }
    }
    return std::nullopt;
}

}  // namespace tarnwick::DirectoryVerifier

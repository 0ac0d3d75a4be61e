#include "support/DeepTree.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarnwick::test {
namespace {

void removeBelow(int parentFd, const char* name)
{
    struct stat st;
    if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlinkat(parentFd, name, 0);
        return;
    }
    // Recursive: fixtures are a few hundred levels deep at most.
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        ::fchmod(fd, 0700);
        std::vector<std::string> names;
        if (DIR* dir = ::fdopendir(::dup(fd))) {
            while (const dirent* entry = ::readdir(dir)) {
                const std::string child = entry->d_name;
                if (child != "." && child != "..")
                    names.push_back(child);
            }
            ::closedir(dir);
        }
        for (const std::string& child : names)
            removeBelow(fd, child.c_str());
        ::close(fd);
    }
    ::unlinkat(parentFd, name, AT_REMOVEDIR);
}

}  // namespace

bool makeDeepChain(const QString& base, int levels, const QString& name, const QByteArray& leafContent)
{
    int fd = ::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const QByteArray raw = QFile::encodeName(name);
    for (int i = 0; i < levels && fd >= 0; ++i) {
        ::mkdirat(fd, raw.constData(), 0755);
        const int next = ::openat(fd, raw.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    if (fd < 0)
        return false;
    const int file = ::openat(fd, "leaf", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool ok =
        file >= 0 && ::write(file, leafContent.constData(), size_t(leafContent.size())) == leafContent.size();
    if (file >= 0)
        ::close(file);
    ::close(fd);
    return ok;
}

void removeTree(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    const QString parent = slash <= 0 ? QStringLiteral("/") : path.left(slash);
    const int fd = ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    removeBelow(fd, QFile::encodeName(path.mid(slash + 1)).constData());
    ::close(fd);
}

}  // namespace tarnwick::test

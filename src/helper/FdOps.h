#pragma once
#include <QByteArray>
#include <QString>

#include <expected>
#include <functional>
#include <sys/stat.h>
#include <utility>

namespace tarnwick::helper {

// Owns one descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

private:
    int fd_ = -1;
};

QByteArray nativePath(const QString& path);
QString errnoDescription(int error);

// Opens a folder by walking its absolute path from "/" one component at a time, following no link, so the
// descriptor is the folder that path names now. Fails with the errno of the step that failed.
std::expected<UniqueFd, int> openDirectoryNoFollow(const QString& absolutePath);

// Opens `name` in `dirFd` as a folder, following no link.
std::expected<UniqueFd, int> openSubdirectory(int dirFd, const QByteArray& name);

// Removes `name` in `dirFd` and, for a folder, everything below it, following no link and entering nothing
// on another device than `device`. Returns 0 or the errno of the first failure.
int removeTree(int dirFd, const QByteArray& name, dev_t device);

// Calls `visit` for every entry name of an open folder ("." and ".." left out), in listing order.
// Returns 0 or the errno of the listing.
int forEachEntry(int dirFd, const std::function<void(const QByteArray&)>& visit);

}  // namespace tarnwick::helper

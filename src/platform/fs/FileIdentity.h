#pragma once
#include <QString>

#include <cstdint>
#include <expected>
#include <optional>
#include <sys/stat.h>
#include <utility>

namespace tarnwick {

// A moment as the file system records it.
struct FileStamp {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};

// What says "the same file" between a look and a later act. Linux hands a freed inode number to the next
// file at once (ext4 does), so device and inode alone do not: the type and the birth time must agree too,
// and where the file system keeps no birth time the change time must be unchanged.
struct FileIdentity {
    std::int64_t device = 0;            // st_dev, 64-bit
    std::uint64_t inode = 0;            // st_ino
    std::uint32_t type = 0;             // the S_IFMT bits of st_mode; 0 when not known
    std::optional<FileStamp> birth{};   // statx btime, when the file system records one
    std::optional<FileStamp> change{};  // ctime

    bool operator==(const FileIdentity&) const = default;
};

// Whether `now` is the file `then` was taken from. Birth times are compared where both have one, else
// change times; an identity that holds neither (made from device and inode alone) compares device, inode
// and, where both know it, the type.
bool sameFile(const FileIdentity& then, const FileIdentity& now);

// The identity of `name` in `dirFd` (AT_FDCWD for a path), never following a link; an empty name gives
// the identity of `dirFd` itself. The error is an errno.
std::expected<FileIdentity, int> fileIdentityAt(int dirFd, const char* name);
// The same for an open descriptor.
std::expected<FileIdentity, int> fileIdentityOf(int fd);
// The identity of the entry at an absolute or relative path, not following a final link.
std::expected<FileIdentity, int> fileIdentityOfPath(const QString& path);
// From an lstat already at hand: no birth time, so later comparisons use the change time.
FileIdentity fileIdentityFromStat(const struct stat& st);

// The mount that holds `name` in `dirFd` (or `fd` itself), as the kernel numbers mounts: a bind mount of
// the same file system has the same st_dev but another mount id. The error is an errno.
std::expected<std::uint64_t, int> mountIdAt(int dirFd, const char* name);
std::expected<std::uint64_t, int> mountIdOf(int fd);
// Both in one look; the mount id is none where the kernel gives none.
std::expected<std::pair<FileIdentity, std::optional<std::uint64_t>>, int> fileIdentityAndMountAt(int dirFd,
                                                                                                 const char* name);

// What one look at an entry gives: its identity, what lstat says of it and its mount (none where the kernel
// gives none). An empty name looks at `dirFd` itself. The error is an errno.
struct EntryStatus {
    FileIdentity identity;
    struct stat st {};
    std::optional<std::uint64_t> mountId;
};
// Every look here asks the file system itself: a FUSE mount's kernel keeps times of its own making (a rename's
// change time) until it asks the driver again, and the driver's are what the next mount shows.
std::expected<EntryStatus, int> entryStatusAt(int dirFd, const char* name);

// What one look at an open file gives: its identity, its mount and its length.
struct OpenFileStatus {
    FileIdentity identity;
    std::optional<std::uint64_t> mountId;
    std::int64_t size = 0;
};
std::expected<OpenFileStatus, int> openFileStatus(int fd);

// The type and times of an identity as one token, "<type in octal>:b<seconds>.<nanoseconds>" with the
// birth time or "...:c..." with the change time, for records and requests that carry device and inode
// apart. Parsing gives the identity with those fields set (device and inode left 0).
QString identityStampText(const FileIdentity& identity);
std::optional<FileIdentity> parseIdentityStamp(QStringView text);

}  // namespace tarnwick

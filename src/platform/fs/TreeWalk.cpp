/*
 * Walks a directory tree through open descriptors and deletes trees on top of that walk. A caller
 * loops on TreeWalk::next() and answers an Entry step it wants opened with descend(), which only
 * sets a flag; the following next() moves the FolderCursor down, lists the folder whole and pushes
 * a level. When a level's names run out, the cursor goes back up before the Leave step is given,
 * so that step's dirFd is the parent and removeTree can remove the emptied folder there. Folders
 * are recognised by device and inode, and one that no longer matches gives ESTALE.
 */
#include "platform/fs/TreeWalk.h"

#include "platform/fs/FileIdentity.h"
#include "platform/fs/FolderFd.h"
#include "platform/fs/UniqueFd.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tarnwick {

int forEachEntry(int dirFd, const std::function<void(const QByteArray&)>& visit)
{
    // fdopendir takes over its descriptor, so hand it a duplicate of a fresh open of the folder itself.
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return errno;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        const int error = errno;
        ::close(listFd);
        return error;
    }
    // The listing is read whole and the stream closed before the first visit, so a callback may
    // change the folder without disturbing readdir, and a listing that fails part way visits
    // nothing.
    std::vector<QByteArray> names;
    int error = 0;
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end,
        // so only a zero set before the call tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            error = errno;
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    if (error != 0)
        return error;
    for (const QByteArray& name : names)
        visit(name);
    return 0;
}

int lstatWithMount(int dirFd, const char* name, struct stat& st, std::uint64_t& mountId)
{
    const auto status = entryStatusAt(dirFd, name);
    if (!status)
        return status.error();
    st = status->st;
    mountId = status->mountId.value_or(0);
    return 0;
}

namespace {

// Gives the owner read, write and search permission on the folder `name` in `dirFd` when it is still the
// folder `seen` and belongs to this process's user. The folder may be closed to its owner, so it is held by
// a path-only descriptor and changed through that descriptor's /proc name, which names that inode alone.
int unlockOwnFolder(int dirFd, const QByteArray& name, const struct stat& seen)
{
    // Someone else's folder, or one already open to its owner, also gives 0: it is left as it is,
    // and whether it can be entered shows when the walk opens it.
    if (seen.st_uid != ::geteuid() || (seen.st_mode & S_IRWXU) == S_IRWXU)
        return 0;
    UniqueFd held(::openat(dirFd, name.constData(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!held || ::fstat(held.get(), &st) != 0)
        return errno;
    // The name may have passed to another folder since the walk looked at it, so the inode is
    // compared before its mode is touched.
    if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino || st.st_uid != ::geteuid())
        return ESTALE;
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", held.get());
    // fchmod refuses a path-only descriptor, hence the /proc name. The mask keeps the set-id and
    // sticky bits and drops the file type: 0555 becomes 0755.
    if (::chmod(self, (st.st_mode & 07777) | S_IRWXU) != 0)
        return errno;
    return 0;
}

}  // namespace

// Failures are noted and the walk goes on, so one stubborn entry does not keep its siblings. A
// folder refused here is not descended into, gets no Leave step and stays.
int removeTree(int dirFd, const QByteArray& name, dev_t device, bool unlockOwnFolders, qint64* released)
{
    // The link count is the walk's look just before the removal: a name that was not the last frees nothing.
    const auto freed = [released](const struct stat& st) {
        // st_blocks counts 512-byte units whatever the file system's block size: 8 blocks are 4096
        // bytes. Folders skip the link test, as their count commonly exceeds 1.
        if (released && (S_ISDIR(st.st_mode) || st.st_nlink <= 1))
            *released += qint64(st.st_blocks) * 512;
    };
    int first = 0;
    const auto note = [&first](int error) {
        if (first == 0)
            first = error;
    };
    struct stat parent {};
    std::uint64_t mount = 0;
    if (const int error = lstatWithMount(dirFd, "", parent, mount); error != 0)
        return error;
    TreeWalk walk(dirFd, name);
    while (auto step = walk.next()) {
        switch (step->kind) {
        case TreeWalk::Step::Kind::Entry:
            if (step->error != 0) {
                // Once dirFd's mount is known, an entry whose own id is unknown (0) differs from
                // it and is refused too.
                note(step->error);
            } else if (mount != 0 && step->mountId != mount) {
                note(EXDEV);  // a mount inside, or bound over the entry: what it shows is not ours to remove
            } else if (!S_ISDIR(step->st.st_mode)) {
                if (::unlinkat(step->dirFd, step->name.constData(), 0) != 0)
                    note(errno);
                else
                    freed(step->st);
            } else if (step->st.st_dev != device) {
                note(EXDEV);
            } else if (const int unlocked = unlockOwnFolders ? unlockOwnFolder(step->dirFd, step->name, step->st) : 0;
                       unlocked != 0) {
                note(unlocked);
            } else {
                walk.descend();
            }
            break;
        case TreeWalk::Step::Kind::Leave:
            // A folder whose entries did not all go fails here too, after its first failure was noted.
            if (step->error != 0)
                note(step->error);
            else if (::unlinkat(step->dirFd, step->name.constData(), AT_REMOVEDIR) != 0)
                note(errno);
            else
                freed(step->st);
            break;
        case TreeWalk::Step::Kind::Aborted: note(step->error); break;
        }
    }
    return first;
}

// ---------------------------------------------------------------------------------------------------------

FolderCursor::FolderCursor(int topParentFd) : top_(::fcntl(topParentFd, F_DUPFD_CLOEXEC, 0))
{
    // If the duplication failed, top_ stays empty and descend() answers EBADF.
    struct stat st {};
    if (top_ && ::fstat(top_.get(), &st) == 0)
        here_ = {st.st_dev, st.st_ino};
}

int FolderCursor::descend(const QByteArray& name, const struct stat* expected)
{
    if (!top_)
        return EBADF;
    UniqueFd next(FolderFd::openFolderAt(fd(), name.constData()));
    if (!next)
        return errno;
    struct stat st {};
    if (::fstat(next.get(), &st) != 0)
        return errno;
    if (expected && (st.st_dev != expected->st_dev || st.st_ino != expected->st_ino))
        return ESTALE;
    // Reached only after the checks, so a failed descent leaves the cursor where it was.
    above_.push_back(here_);
    here_ = {st.st_dev, st.st_ino};
    current_ = std::move(next);
    return 0;
}

std::expected<UniqueFd, int> FolderCursor::ascend()
{
    if (above_.empty())
        return std::unexpected(EINVAL);
    const Identity target = above_.back();
    UniqueFd parent;
    // With one identity left, the folder above is the top's parent, still open in top_: current_
    // is left empty and fd() falls back to it. For a/b the stack is {parent, a}: leaving b opens
    // ".." and compares it with a, leaving a opens nothing.
    if (above_.size() > 1) {
        parent = UniqueFd(::openat(current_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (!parent)
            return std::unexpected(errno);
        if (::fstat(parent.get(), &st) != 0)
            return std::unexpected(errno);
        // Moved meanwhile: this is not the way we came down.
        if (st.st_dev != target.device || st.st_ino != target.inode)
            return std::unexpected(ESTALE);
    }
    UniqueFd left = std::move(current_);
    current_ = std::move(parent);
    here_ = target;
    above_.pop_back();
    return left;
}

TreeWalk::TreeWalk(int parentFd, QByteArray name, QString topPath)
    : cursor_(parentFd), topName_(std::move(name)), topPath_(std::move(topPath))
{
}

QString TreeWalk::pathOf(const Step& step) const
{
    // Below the top, every step's entry lies in the folder the cursor is in.
    if (step.depth == 0)
        return topPath_;
    return topPath_ + path_ + u'/' + QFile::decodeName(step.name);
}

std::optional<TreeWalk::Step> TreeWalk::next()
{
    left_.reset();
    if (done_)
        return std::nullopt;
    if (!started_) {
        started_ = true;
        last_ = Step{};
        last_.dirFd = cursor_.fd();
        last_.name = topName_;
        last_.error = lstatWithMount(last_.dirFd, topName_.constData(), last_.st, last_.mountId);
        return last_;
    }
    if (descend_) {
        descend_ = false;
        Level level;
        level.name = last_.name;
        level.st = last_.st;
        level.mountId = last_.mountId;
        level.parentPathLength = path_.size();
        // Passing the earlier lstat makes the cursor refuse a folder swapped in since then.
        const int entered = S_ISDIR(last_.st.st_mode) ? cursor_.descend(last_.name, &last_.st) : ENOTDIR;
        if (entered != 0) {
            // No level was pushed and the cursor did not move, so the copied dirFd and depth still
            // hold, and the walk goes on with the next sibling.
            Step leave = last_;
            leave.kind = Step::Kind::Leave;
            leave.error = entered;
            return leave;
        }
        if (last_.depth > 0)
            path_ += u'/' + QFile::decodeName(last_.name);
        // A failed listing leaves no names, so the next step is this folder's Leave, carrying the
        // error.
        level.error = forEachEntry(cursor_.fd(), [&level](const QByteArray& child) {
            level.names += child;
            level.names += '\0';
        });
        levels_.push_back(std::move(level));
    }
    if (levels_.empty()) {
        done_ = true;
        return std::nullopt;
    }
    Level& level = levels_.back();
    // With names "ab\0c\0", the first pass finds end 2, gives "ab" and sets next to 3; the second
    // gives "c" and sets next to 5, the size, so the Leave follows.
    if (level.next < level.names.size()) {
        const qsizetype end = level.names.indexOf('\0', level.next);
        last_ = Step{};
        last_.dirFd = cursor_.fd();
        last_.name = level.names.mid(level.next, end - level.next);
        last_.depth = levels_.size();
        level.next = end + 1;
        last_.error = lstatWithMount(last_.dirFd, last_.name.constData(), last_.st, last_.mountId);
        return last_;
    }

    Step leave;
    leave.kind = Step::Kind::Leave;
    auto left = cursor_.ascend();
    if (!left) {
        done_ = true;
        leave.kind = Step::Kind::Aborted;
        leave.error = left.error();
        leave.name = level.name;
        leave.depth = levels_.size() - 1;
        return leave;
    }
    // Kept in the walk so that folderFd stays open until the next call resets it.
    left_ = std::move(*left);
    leave.dirFd = cursor_.fd();
    leave.name = level.name;
    leave.st = level.st;
    leave.mountId = level.mountId;
    leave.error = level.error;
    leave.folderFd = left_.get();
    leave.depth = levels_.size() - 1;
    // Must precede the pop, which destroys `level`. Entering b from "/a" stored 2, so "/a/b" is
    // cut back to "/a" and pathOf() fits the Leave step.
    path_.truncate(level.parentPathLength);
    levels_.pop_back();
    if (levels_.empty())
        done_ = true;
    return leave;
}

}  // namespace tarnwick

#include "helper/WritingAsUser.h"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarnwick::helper {

WritingAsUser::WritingAsUser(uid_t uid, gid_t gid)
{
    // capget and capset through the system call act on this thread only, as setfsuid and setfsgid do.
    if (::syscall(SYS_capget, header(), saved_) != 0)
        return;
    savedGid_ = gid_t(::setfsgid(gid));
    savedUid_ = uid_t(::setfsuid(uid));
    changed_ = true;
    // setfsuid answers with the old value either way; asking again tells whether it took.
    if (uid_t(::setfsuid(uid_t(-1))) != uid || gid_t(::setfsgid(gid_t(-1))) != gid) {
        restore();
        return;
    }
    // Leaving fsuid 0 lowered the file-system capabilities; a copy needs those, only not the reserve.
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[CAP_TO_INDEX(CAP_SYS_RESOURCE)].effective &= ~CAP_TO_MASK(CAP_SYS_RESOURCE);
    ok_ = ::syscall(SYS_capset, header(), lowered) == 0;
    if (!ok_)
        restore();
}

WritingAsUser::~WritingAsUser()
{
    restore();
}

void WritingAsUser::restore()
{
    if (!changed_)
        return;
    ::setfsuid(savedUid_);
    ::setfsgid(savedGid_);
    ::syscall(SYS_capset, header(), saved_);
    changed_ = false;
}

__user_cap_header_struct* WritingAsUser::header()
{
    header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
    return &header_;
}

}  // namespace tarnwick::helper

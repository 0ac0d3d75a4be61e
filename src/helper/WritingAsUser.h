#pragma once
#include <linux/capability.h>
#include <sys/types.h>

namespace tarnwick::helper {

// While it lives, the file system counts what this thread writes as the user's writing: the user's fsuid
// and no CAP_SYS_RESOURCE, so the kernel itself keeps the blocks reserved for root out of it, however fast
// another writer takes the free space between a check and a write. Root's other powers stay, so a copy can
// still be made inside folders only root may enter; entries it creates belong to the user until changed.
// Only the calling thread is affected.
class WritingAsUser {
public:
    WritingAsUser(uid_t uid, gid_t gid);
    ~WritingAsUser();
    WritingAsUser(const WritingAsUser&) = delete;
    WritingAsUser& operator=(const WritingAsUser&) = delete;
    // False when the thread could not take the user's part; it is then as it was before.
    bool ok() const { return ok_; }

private:
    void restore();
    __user_cap_header_struct* header();
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    uid_t savedUid_ = 0;
    gid_t savedGid_ = 0;
    bool changed_ = false;
    bool ok_ = false;
};

}  // namespace tarnwick::helper

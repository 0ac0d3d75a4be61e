#include "support/RunAsUnprivileged.h"

#include <unistd.h>

namespace tarnwick::test {

bool isRoot()
{
    return ::geteuid() == 0;
}

UnprivilegedResult runAsUnprivileged(const char* role, const QStringList& args, unsigned uid, unsigned gid)
{
    return runChild(role, args, ChildUser{uid_t(uid), gid_t(gid)});
}

}  // namespace tarnwick::test

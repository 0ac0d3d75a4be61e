#pragma once
#include "support/TestChild.h"

namespace tarnwick::test {

using UnprivilegedResult = TestChild::Result;

inline constexpr unsigned kNobodyId = 65534;

// Runs the child role (TEST_CHILD) as uid/gid 65534, without groups, in a fresh copy of the test program,
// and gives what it returned. Used for "cannot read" cases, which root would not see.
UnprivilegedResult runAsUnprivileged(const char* role, const QStringList& args = {}, unsigned uid = kNobodyId,
                                     unsigned gid = kNobodyId);

bool isRoot();

}  // namespace tarnwick::test

#pragma once

// Reaps children whose Child handle went away before they ended, so none stays a zombie.

#include <platform/fd.hpp>

#include <sys/types.h>

namespace platform::process::detail {

// Takes over an unreaped child (and its process descriptor, which may be empty). A background
// thread reaps it once it has terminated, telling the keeper first when it is `kept`; the
// thread ends when nothing is left to reap.
void adopt(pid_t pid, Fd pidfd, bool kept);

}  // namespace platform::process::detail

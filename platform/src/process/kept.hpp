#pragma once

// What the keeper of this process's kept children (Command::kept) is told, and how a group and
// the session of the same number are signalled and looked at, by the gateway and the keeper.

#include <sys/types.h>

#include <optional>

#include <platform/process.hpp>

namespace platform::process::detail {

// Tells the keeper, when one runs, to end the group and session `id` once this process has
// ended; and that it no longer needs to, which must come before the leader `id` is reaped.
void keep(pid_t id);
void unkeep(pid_t id);

// The status of the child `pid` once it has terminated, left for a later reap; none while it
// runs.
Result<std::optional<ExitStatus>> status_unreaped(pid_t pid);

// Whether the child `pid` has terminated, without reaping it; true when it cannot be waited for
// (ECHILD: no longer ours).
bool terminated_unreaped(pid_t pid);

// Sends `sig` to the process group `id` and to every process of the session `id` (/proc tells
// which, when it shows this PID namespace). Whether any process got it.
bool signal_everything(pid_t id, int sig);

// Whether a process of the group or session `id` runs, zombies aside. Without a /proc of this
// PID namespace, whether the group has a process at all (zombies included).
bool anything_runs(pid_t id);

}  // namespace platform::process::detail

#pragma once

// What the keeper of this process's kept children (Command::kept) is told, and how a group and
// the session of the same number are found in /proc, signalled and looked at, by the gateway and
// the keeper.

#include <sys/types.h>

#include <optional>
#include <span>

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

// Whether /proc shows this PID namespace: in a container that shares the host's, its process
// ids are not ours.
bool proc_is_ours();

// Calls `each(context, pid, group, session)` for every process /proc lists (and that is still
// there to be asked). Cheaper than reading each one's stat: read that only of those that matter.
// False, with errno, when /proc cannot be listed (out of descriptors or memory) or a listing
// fails midway.
bool each_process(void* context, void (*each)(void*, pid_t, pid_t, pid_t));

template <class F>
bool each_process(F&& f) {
  return each_process(&f, [](void* c, pid_t pid, pid_t group, pid_t session) {
    (*static_cast<F*>(c))(pid, group, session);
  });
}

// A process descriptor for `pid` while it is still the process `seen` describes (the same start
// time), running, and in the group or session `id`; empty otherwise. Holding it, the process is
// signalled without hitting a later one that took its number. Empty with `by_number` set when
// the process may run but no descriptor can be had: where the system has none (before 5.3), or
// none for now (out of descriptors or memory); signal and hold it by its number then.
Fd pin(pid_t pid, const Stat& seen, pid_t id, bool& by_number);

// Sends `sig` (0: none) to every running process of the session `id` that is not in the group
// `id` (that one the caller signals as a whole), and holds every running process of either,
// found in one walk of /proc shared by the callers that ask meanwhile. None when /proc does not
// show this PID namespace. The caller must keep the leader `id` unreaped meanwhile.
std::optional<Held> session_members(pid_t id, int sig);

// session_members for each of `ids` in the same walk, holding nothing.
void signal_sessions(std::span<const pid_t> ids, int sig);

// Adds a process to `held`: by its descriptor, or by its number alone without process
// descriptors; `group`: the whole group `pid`, looked at with kill(-pid, 0).
void hold(Held& held, pid_t pid, Fd fd, bool group = false);

}  // namespace platform::process::detail

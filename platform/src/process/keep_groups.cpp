// The keeper's own work, in a process of its own: it reads what its writer keeps, and once the
// writer has ended, ends those groups and sessions.
#include <platform/process.hpp>

#include "kept.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/pidfd.h>
#include <time.h>
#include <unistd.h>

namespace platform::process {

namespace {

// How long the groups get between SIGTERM and SIGKILL once the keeper's writer has ended, and
// how often the keeper looks whether they are gone meanwhile.
constexpr auto keeper_grace = std::chrono::seconds(1);
constexpr auto keeper_look = std::chrono::milliseconds(20);

// Each kept id and its leader's start time (0: not told).
using Kept = std::map<pid_t, std::uint64_t>;

// Now, in the clock ticks after boot that /proc gives start times in.
std::uint64_t ticks_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(ts.tv_sec) * hz +
         static_cast<std::uint64_t>(ts.tv_nsec) / (1'000'000'000 / hz);
}

// Applies one line, "+ID START" (or "+ID") or "-ID"; anything else is noise.
void apply(std::string_view line, Kept& kept) {
  if (line.size() < 2 || (line.front() != '+' && line.front() != '-')) return;
  const char* at = line.data() + 1;
  const char* end = line.data() + line.size();
  pid_t id = 0;
  auto got = std::from_chars(at, end, id);
  if (got.ec != std::errc() || id <= 1) return;
  if (line.front() == '-') {
    if (got.ptr == end) kept.erase(id);
    return;
  }
  std::uint64_t start = 0;
  if (got.ptr != end) {
    if (*got.ptr != ' ') return;
    auto time = std::from_chars(got.ptr + 1, end, start);
    if (time.ec != std::errc() || time.ptr != end) return;
  }
  kept[id] = start;
}

// One step of the end: `sig` to every running process of the kept groups and sessions that is
// still the writer's, each pinned by its descriptor and added to `held`. A process is the
// writer's when it started no later than the clock tick in which the writer's end was seen
// (`ended`; start times come in ticks), and its group or session number is not carried by
// another process than the leader told: a number freed after the writer's end may already be
// another's, who may have made it a session or group of its own.
void end_step(const Kept& kept, std::uint64_t ended, int sig, Held& held) {
  // Only the groups can be reached, as they are now.
  auto groups = [&] {
    for (const auto& [id, start] : kept) {
      if (::kill(-id, sig) == 0) detail::hold(held, id, Fd(), true);
    }
  };
  if (!detail::proc_is_ours()) {
    groups();
    return;
  }
  struct Found {
    pid_t pid;
    Stat stat;
    pid_t id;
  };
  std::vector<Found> found;
  std::map<pid_t, std::uint64_t> carriers;  // each kept number's process now, by start time
  const bool listed = detail::each_process([&](pid_t pid, pid_t group, pid_t session) {
    auto it = kept.find(group);
    if (it == kept.end()) it = kept.find(session);
    const bool carrier = kept.contains(pid);
    if (it == kept.end() && !carrier) return;
    auto s = read_stat(pid);
    if (!s) {
      // Whose it is cannot be told, and a later process's must never be signalled.
      std::fprintf(stderr, "process keeper: process %d of a kept group is not signalled: %s\n",
                   static_cast<int>(pid), s.error().message().c_str());
      return;
    }
    if (!*s) return;
    if (carrier) carriers[pid] = (*s)->start;
    if (it != kept.end() && (*s)->running() && (*s)->start <= ended) {
      found.push_back({pid, **s, it->first});
    }
  });
  if (!listed) {
    std::fprintf(stderr,
                 "process keeper: /proc cannot be listed (%s): the kept groups are "
                 "signalled as they are now\n",
                 std::strerror(errno));
    groups();
  }
  for (const Found& f : found) {
    const std::uint64_t leader = kept.at(f.id);
    const auto carrier = carriers.find(f.id);
    if (leader != 0 && carrier != carriers.end() && carrier->second != leader) continue;
    bool by_number = false;
    Fd fd = detail::pin(f.pid, f.stat, f.id, by_number);
    if (fd) {
      if (::pidfd_send_signal(fd.get(), sig, nullptr, 0) == 0) {
        detail::hold(held, f.pid, std::move(fd));
      }
    } else if (by_number && ::kill(f.pid, sig) == 0) {
      detail::hold(held, f.pid, Fd());
    }
  }
}

}  // namespace

void keep_groups(int fd) {
  Kept kept;
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      apply(std::string_view(pending.data() + start, nl - start), kept);
      start = nl + 1;
    }
    pending.erase(0, start);
    if (pending.size() > sizeof buf) pending.clear();  // no line is that long: noise
  }
  // The writer has ended: what starts from now on is not its own. Its kept children are reaped
  // by others from now on, so a number may be freed and taken by another process.
  const std::uint64_t ended = ticks_now();
  if (kept.empty()) return;
  Held held;
  end_step(kept, ended, SIGTERM, held);
  if (held.empty()) return;
  const auto until = std::chrono::steady_clock::now() + keeper_grace;
  while (held.any_running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(keeper_look);
  }
  Held rest;
  end_step(kept, ended, SIGKILL, rest);
}

}  // namespace platform::process

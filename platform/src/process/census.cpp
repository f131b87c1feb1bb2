// Finding the processes of a group and session in /proc: one walk serves every caller that asks
// while the previous walk runs, so many kernels ending at once cost a walk each at most, and
// usually far fewer.
#include <platform/process.hpp>

#include "kept.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <unistd.h>

namespace platform::process {

namespace detail {

void hold(Held& held, pid_t pid, Fd fd, bool group) {
  held.handles_.push_back(Held::Handle{pid, std::move(fd), group});
}

namespace {

// The least time from the end of one walk to the start of the next.
constexpr auto walk_interval = std::chrono::milliseconds(10);

struct Ask {
  pid_t id;
  int sig;
  Held found;
  bool listed = false;  // the walk saw every process /proc lists
  bool done = false;    // under the census lock
};

// Serves `asks` with one walk of /proc.
void walk(const std::vector<Ask*>& asks) noexcept {
  try {
    const bool listed = each_process([&](pid_t pid, pid_t group, pid_t session) {
      std::optional<Result<std::optional<Stat>>> read;
      for (Ask* a : asks) {
        if (group != a->id && session != a->id) continue;
        if (!read) read = read_stat(pid);
        // Gone, or ended and left for its parent. One whose stat cannot be read for want of
        // means may run: it is signalled and held by its number.
        const Result<std::optional<Stat>>& s = *read;
        if (s && (!*s || !(*s)->running())) return;
        bool by_number = !s;
        Fd fd = s ? pin(pid, **s, a->id, by_number) : Fd();
        // Members of the group itself have the signal already.
        const bool send = a->sig != 0 && group != a->id;
        if (fd) {
          if (send && ::pidfd_send_signal(fd.get(), a->sig, nullptr, 0) != 0) continue;
          hold(a->found, pid, std::move(fd));
        } else if (by_number && (!send || ::kill(pid, a->sig) == 0)) {
          hold(a->found, pid, Fd());
        }
      }
    });
    for (Ask* a : asks) a->listed = listed;
  } catch (...) {
    // Out of memory: what was found so far is answered.
  }
}

class Census {
 public:
  // Serves `asks`, all in the same walk.
  void serve(std::span<Ask> asks) {
    std::unique_lock lk(mu_);
    for (Ask& a : asks) waiting_.push_back(&a);
    auto served = [&] {
      return std::all_of(asks.begin(), asks.end(), [](Ask& a) { return a.done; });
    };
    while (!served()) {
      if (walking_) {
        done_.wait(lk);
        continue;
      }
      // Nobody walks: this caller walks for everyone waiting, itself included. Right after
      // another walk it first gathers those who ask meanwhile: many children ending in a burst
      // cost a walk per interval, not one each.
      walking_ = true;
      if (const auto next = last_walk_ + walk_interval; std::chrono::steady_clock::now() < next) {
        lk.unlock();
        std::this_thread::sleep_until(next);
        lk.lock();
      }
      std::vector<Ask*> batch;
      batch.swap(waiting_);
      lk.unlock();
      walk(batch);
      lk.lock();
      last_walk_ = std::chrono::steady_clock::now();
      for (Ask* a : batch) a->done = true;
      walking_ = false;
      done_.notify_all();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  bool walking_ = false;                             // under mu_
  std::vector<Ask*> waiting_;                        // under mu_; asks not yet taken by a walk
  std::chrono::steady_clock::time_point last_walk_;  // under mu_: when the last walk ended
};

Census& census() {
  // Never destroyed: a last kernel may end while the program exits.
  static Census& c = *new Census;
  return c;
}

}  // namespace

std::optional<Held> session_members(pid_t id, int sig) {
  if (!proc_is_ours()) return std::nullopt;
  Ask ask{id, sig, Held()};
  census().serve(std::span<Ask>(&ask, 1));
  // A walk cut short may have missed members: the group is held as well.
  if (!ask.listed && ::kill(-id, 0) == 0) hold(ask.found, id, Fd(), true);
  return std::move(ask.found);
}

void signal_sessions(std::span<const pid_t> ids, int sig) {
  if (!proc_is_ours()) return;
  std::vector<Ask> asks;
  for (pid_t id : ids) asks.push_back(Ask{id, sig, Held()});
  census().serve(asks);
}

}  // namespace detail

bool signal_own_session(int sig) {
  // A session lives as long as its leader, so no other can take its number meanwhile.
  const pid_t self = ::getpid();
  if (::getsid(0) != self) return false;
  (void)detail::session_members(self, sig);
  return true;
}

bool Held::any_running() const {
  std::vector<pollfd> fds;
  for (const Handle& h : handles_) {
    if (h.fd) {
      fds.push_back({h.fd.get(), POLLIN, 0});
    } else if (h.group) {
      if (::kill(-h.pid, 0) == 0) return true;
    } else {
      // One that cannot be looked at for want of means is taken to run.
      auto s = read_stat(h.pid);
      if (!s || (*s && (*s)->running())) return true;
    }
  }
  if (fds.empty()) return false;
  int n;
  do {
    n = ::poll(fds.data(), fds.size(), 0);
  } while (n < 0 && errno == EINTR);
  // A process descriptor polls readable once its process has terminated.
  return n < 0 || static_cast<std::size_t>(n) < fds.size();
}

}  // namespace platform::process

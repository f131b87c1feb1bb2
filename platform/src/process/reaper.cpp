#include "reaper.hpp"

#include "kept.hpp"

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/wait.h>

namespace platform::process::detail {

namespace {

// How often orphans without a process descriptor are checked.
constexpr int k_fallback_poll_ms = 100;

struct Orphan {
  pid_t pid;
  Fd pidfd;
  bool kept;
};

class Reaper {
 public:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void adopt(pid_t pid, Fd pidfd, bool kept) {
    std::lock_guard lk(mu_);
    orphans_.push_back({pid, std::move(pidfd), kept});
    if (running_) {
      if (wake_) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
      }
      return;
    }
    try {
      std::thread t([this] { run(); });
      // Named before it can be seen: a thread not yet run would carry the process's name.
      ::pthread_setname_np(t.native_handle(), "process-reaper");
      t.detach();
      running_ = true;
    } catch (...) {
      // No thread now: the orphan waits in the list for the next adoption to start one.
    }
  }

 private:
  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      int timeout = -1;
      fds.clear();
      {
        std::lock_guard lk(mu_);
        reap_locked();
        if (orphans_.empty()) {
          running_ = false;
          return;
        }
        for (const Orphan& o : orphans_) {
          if (o.pidfd) {
            fds.push_back({o.pidfd.get(), POLLIN, 0});
          } else {
            timeout = k_fallback_poll_ms;
          }
        }
        if (wake_) {
          fds.push_back({wake_.get(), POLLIN, 0});
        } else {
          timeout = k_fallback_poll_ms;
        }
      }
      // The descriptors polled stay open: only this thread removes orphans.
      if (::poll(fds.data(), fds.size(), timeout) > 0 && wake_) {
        std::uint64_t n;
        [[maybe_unused]] auto r = ::read(wake_.get(), &n, sizeof n);
      }
    }
  }

  void reap_locked() {
    std::erase_if(orphans_, [](Orphan& o) {
      if (o.kept) {
        if (!terminated_unreaped(o.pid)) return false;
        unkeep(o.pid);
        o.kept = false;
      }
      pid_t r;
      do {
        r = ::waitpid(o.pid, nullptr, WNOHANG);
      } while (r < 0 && errno == EINTR);
      return r != 0;  // reaped, or no longer ours to reap (ECHILD)
    });
  }

  std::mutex mu_;
  std::vector<Orphan> orphans_;  // guarded by mu_
  bool running_ = false;         // guarded by mu_
  Fd wake_;
};

}  // namespace

void adopt(pid_t pid, Fd pidfd, bool kept) {
  // Never destroyed: the detached thread may still use it while the program exits.
  static Reaper& reaper = *new Reaper;
  reaper.adopt(pid, std::move(pidfd), kept);
}

}  // namespace platform::process::detail

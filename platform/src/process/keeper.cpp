// The writing side of the keeper: what this process tells it, and a keeper that ends while this
// process runs replaced by one that is told everything still kept.
#include <platform/os_error.hpp>
#include <platform/process.hpp>

#include "kept.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace platform::process {

namespace {

// The least time between two starts of a keeper, so that one that cannot run is not started
// over and over.
constexpr auto restart_pause = std::chrono::seconds(1);

struct Keeping {
  std::atomic<bool> on{false};  // a keeper was started once: from then on the set is kept
  std::mutex mu;
  std::map<pid_t, std::uint64_t>
      kept;                 // under mu: each id and its leader's start time (0: unknown)
  Fd pipe;                  // under mu: to the running keeper; empty while none runs
  Child* keeper = nullptr;  // under mu; replaced by the watcher alone
  std::chrono::steady_clock::time_point started;  // under mu: when `keeper` was started
  std::vector<std::string> argv;                  // how a keeper is started
};

Keeping& keeping() {
  // Never destroyed: the watcher may still use it while the program exits.
  static Keeping& k = *new Keeping;
  return k;
}

// "+ID START\n" or "-ID\n": one write of at most PIPE_BUF bytes, so a line never mixes with
// another.
std::string_view line(char (&buf)[48], char what, pid_t id, std::uint64_t start = 0) {
  char* end = buf + sizeof buf;
  buf[0] = what;
  char* at = std::to_chars(buf + 1, end, id).ptr;
  if (what == '+') {
    *at++ = ' ';
    at = std::to_chars(at, end, start).ptr;
  }
  *at++ = '\n';
  return {buf, static_cast<std::size_t>(at - buf)};
}

// Writes `text` whole on the blocking pipe `fd`; false when the reader is gone.
bool write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void tell_locked(Keeping& k, std::string_view text) {
  if (!k.pipe) return;  // none runs now: the next one is told the whole set
  ssize_t n;
  do {
    n = ::write(k.pipe.get(), text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(text.size()) || (n < 0 && errno == EPIPE)) return;
  // A keeper that takes no more (its pipe full) would end the wrong set: it makes way for one
  // told the right one. An ended keeper (EPIPE) is replaced anyway.
  k.pipe.reset();
  if (k.keeper != nullptr) (void)k.keeper->signal(SIGKILL);
}

// Starts a keeper and tells it the whole set before anything else: should this process die at
// once, the keeper still reads everything up to its end of file.
Result<void> launch_locked(Keeping& k) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error::from_errno(errno);
  Fd reader(ends[0]), writer(ends[1]);
  // Room for many thousands of lines, should the keeper fall behind for a while.
  (void)::fcntl(writer.get(), F_SETPIPE_SZ, 1 << 20);
  std::string all;
  for (const auto& [id, start] : k.kept) {
    char buf[48];
    all += line(buf, '+', id, start);
  }
  const int flags = ::fcntl(writer.get(), F_GETFL);
  if (flags < 0 || ::fcntl(writer.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Error::from_errno(errno);
  }
  std::string_view rest(all);
  while (!rest.empty()) {
    const ssize_t n = ::write(writer.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // full: the rest once the keeper reads
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  Command cmd;
  cmd.argv = k.argv;
  cmd.env = current_env();
  cmd.cwd.emplace(1, '/');  // holds no folder of this process busy
  cmd.in = Stdio::fd(reader.get());
  cmd.out = Stdio::null();
  // Out of this process's group: a signal to all of it (kill -9 -PGID) leaves the keeper to
  // end the rest.
  cmd.grouping = Grouping::own_group;
  auto child = spawn(cmd);
  if (!child) return child.error();
  reader.reset();
  auto keeper = std::make_unique<Child>(std::move(*child));
  if (!rest.empty() && !write_whole(writer.get(), rest)) {
    (void)keeper->signal(SIGKILL);
  }
  k.keeper = keeper.release();
  k.pipe = std::move(writer);
  k.started = std::chrono::steady_clock::now();
  return {};
}

void say(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
}

// Waits for the keeper's end, reaps it, and starts another, for as long as this process runs.
void watch() {
  Keeping& k = keeping();
  for (;;) {
    Child* keeper;
    {
      std::lock_guard lk(k.mu);
      keeper = k.keeper;
    }
    auto how = keeper->wait();
    std::chrono::steady_clock::time_point started;
    {
      std::lock_guard lk(k.mu);
      k.pipe.reset();
      k.keeper = nullptr;
      started = k.started;
    }
    delete keeper;
    say("process keeper ended (" + (how ? how->describe() : how.error().message()) +
        "); another takes over the processes of kernels, terminals and command chains");
    for (bool told = false;;) {
      std::this_thread::sleep_until(started + restart_pause);
      std::lock_guard lk(k.mu);
      started = std::chrono::steady_clock::now();
      auto launched = launch_locked(k);
      if (launched) break;
      if (!told) {
        say("process keeper: " + launched.error().message() +
            "; the processes of kernels, terminals and command chains may outlive this process "
            "until one starts");
      }
      told = true;
    }
  }
}

}  // namespace

namespace detail {

void keep(pid_t id) {
  Keeping& k = keeping();
  if (!k.on.load(std::memory_order_acquire)) return;
  // The leader is this process's unreaped child: the stat read is its own. Unread, its start
  // is told as unknown.
  auto s = read_stat(id);
  const std::uint64_t start = s && *s ? (*s)->start : 0;
  char buf[48];
  std::lock_guard lk(k.mu);
  k.kept[id] = start;
  tell_locked(k, line(buf, '+', id, start));
}

void unkeep(pid_t id) {
  Keeping& k = keeping();
  if (!k.on.load(std::memory_order_acquire)) return;
  char buf[48];
  std::lock_guard lk(k.mu);
  k.kept.erase(id);
  tell_locked(k, line(buf, '-', id));
}

}  // namespace detail

Result<void> start_keeper(std::vector<std::string> argv) {
  Keeping& k = keeping();
  std::lock_guard lk(k.mu);
  if (k.on.load()) return {};
  k.argv = std::move(argv);
  if (auto launched = launch_locked(k); !launched) return launched.error();
  try {
    std::thread t(watch);
    // Named before it can be seen: a thread not yet run would carry the process's name.
    ::pthread_setname_np(t.native_handle(), "process-keeper");
    t.detach();
  } catch (const std::system_error& e) {
    // Kept all the same; only a keeper's end would go unnoticed.
    say(std::string("process keeper: ") + e.what() + "; a keeper that ends is not replaced");
  }
  k.on.store(true, std::memory_order_release);
  return {};
}

}  // namespace platform::process

#include <platform/os_error.hpp>
#include <platform/process.hpp>

#include "kept.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::process {

namespace {

// How long the groups get between SIGTERM and SIGKILL once the keeper's writer has ended, and
// how often the keeper looks whether they are gone meanwhile.
constexpr auto keeper_grace = std::chrono::seconds(1);
constexpr auto keeper_look = std::chrono::milliseconds(20);

// The writing end of the keeper's pipe; -1 while there is no keeper.
std::atomic<int> keeper_fd{-1};
std::atomic<bool> keeper_failed{false};

// One line per message, "+ID" or "-ID": one write of at most PIPE_BUF bytes, so lines written by
// several threads never mix. The pipe does not block: a keeper that reads nothing must not stop
// this process.
void tell(char what, pid_t id) {
  const int fd = keeper_fd.load(std::memory_order_acquire);
  if (fd < 0) return;
  char line[24];
  line[0] = what;
  auto [end, ec] = std::to_chars(line + 1, line + sizeof line - 1, id);
  *end++ = '\n';
  const auto size = static_cast<std::size_t>(end - line);
  ssize_t n;
  do {
    n = ::write(fd, line, size);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(size) || keeper_failed.exchange(true)) return;
  const std::string why = n < 0 ? os_error_text(errno) : std::string("short write");
  std::fprintf(stderr,
               "process keeper: %s; the processes of kernels and command chains may outlive "
               "this process\n",
               why.c_str());
}

// The fields of one /proc/PID/stat line the keeper needs.
struct Stat {
  char state = '?';
  pid_t group = 0;
  pid_t session = 0;
};

bool read_stat(pid_t pid, Stat& out) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  // The name in parentheses may hold anything; the fields after it are numbers but the state.
  std::string_view line(buf, static_cast<std::size_t>(n));
  const auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size()) return false;
  line.remove_prefix(close + 2);
  out.state = line.front();
  // state ppid pgrp session
  long fields[3] = {0, 0, 0};
  std::size_t at = 1;
  for (long& field : fields) {
    while (at < line.size() && line[at] == ' ') ++at;
    auto [p, e] = std::from_chars(line.data() + at, line.data() + line.size(), field);
    if (e != std::errc()) return false;
    at = static_cast<std::size_t>(p - line.data());
  }
  out.group = static_cast<pid_t>(fields[1]);
  out.session = static_cast<pid_t>(fields[2]);
  return true;
}

bool running(const Stat& s) {
  return s.state != 'Z' && s.state != 'X' && s.state != 'x';
}

// Whether /proc shows this PID namespace: in a container that shares the host's, its process
// ids are not ours.
bool proc_is_ours() {
  char self[32];
  const ssize_t n = ::readlink("/proc/self", self, sizeof self - 1);
  if (n <= 0) return false;
  pid_t shown = 0;
  auto [end, ec] = std::from_chars(self, self + n, shown);
  return ec == std::errc() && end == self + n && shown == ::getpid();
}

// Calls `f(pid, stat)` for every process /proc lists, until it answers true; whether it did.
template <class F>
bool any_process(F f) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    pid_t pid = 0;
    const std::string_view name(e->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    Stat s;
    if (read_stat(pid, s)) found = f(pid, s);
  }
  ::closedir(dir);
  return found;
}

// `sig` to `pid` when it is still a process of session `session`: a process descriptor pins
// the process while its stat is read again, so a number reused since the scan is never hit.
bool signal_member(pid_t pid, pid_t session, int sig) {
  const int fd = ::pidfd_open(pid, 0);
  if (fd < 0) return errno == ENOSYS && ::kill(pid, sig) == 0;
  Stat again;
  const bool member = read_stat(pid, again) && again.session == session;
  const bool sent = member && ::pidfd_send_signal(fd, sig, nullptr, 0) == 0;
  ::close(fd);
  return sent;
}

std::mutex keeper_start;
Child* keeper_child = nullptr;  // under keeper_start

}  // namespace

namespace detail {

void keep(pid_t id) {
  tell('+', id);
}

void unkeep(pid_t id) {
  tell('-', id);
}

bool terminated_unreaped(pid_t pid) {
  auto status = status_unreaped(pid);
  return !status || status->has_value();
}

bool signal_everything(pid_t id, int sig) {
  if (id <= 1) return false;  // -1 would be every process, 0 the caller's own group
  bool any = ::kill(-id, sig) == 0;
  if (!proc_is_ours()) return any;
  any_process([&](pid_t pid, const Stat& s) {
    // Members of the group itself already have it.
    if (s.session == id && s.group != id && running(s)) any = signal_member(pid, id, sig) || any;
    return false;
  });
  return any;
}

bool anything_runs(pid_t id) {
  if (id <= 1) return false;
  if (!proc_is_ours()) return ::kill(-id, 0) == 0;
  return any_process(
      [id](pid_t, const Stat& s) { return (s.group == id || s.session == id) && running(s); });
}

}  // namespace detail

Result<void> start_keeper(std::vector<std::string> argv) {
  std::lock_guard lock(keeper_start);
  if (keeper_fd.load() >= 0) return {};
  Command cmd;
  cmd.argv = std::move(argv);
  cmd.env = current_env();
  cmd.cwd = "/";  // holds no folder of this process busy
  cmd.in = Stdio::pipe(true);
  cmd.out = Stdio::null();
  // Out of this process's group: a signal to all of it (kill -9 -PGID) leaves the keeper to
  // end the rest.
  cmd.grouping = Grouping::own_group;
  auto child = spawn(cmd);
  if (!child) return child.error();
  Fd pipe = child->take_stdin();
  // Room for many thousands of lines, should the keeper fall behind for a while.
  (void)::fcntl(pipe.get(), F_SETPIPE_SZ, 1 << 20);
  // Never reaped while this process runs, and never destroyed: the keeper outlives it.
  keeper_child = new Child(std::move(*child));
  keeper_fd.store(pipe.release(), std::memory_order_release);
  return {};
}

void keep_groups(int fd) {
  std::set<pid_t> kept;
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      const std::string_view line(pending.data() + start, nl - start);
      start = nl + 1;
      pid_t id = 0;
      if (line.size() < 2) continue;
      auto [end, ec] = std::from_chars(line.data() + 1, line.data() + line.size(), id);
      if (ec != std::errc() || end != line.data() + line.size() || id <= 1) continue;
      if (line.front() == '+') kept.insert(id);
      if (line.front() == '-') kept.erase(id);
    }
    pending.erase(0, start);
    if (pending.size() > sizeof buf) pending.clear();  // no line is that long: noise
  }
  // The writer has ended: its kept children are reaped by others from now on, but each group
  // and session number stays taken while a process of it is left.
  std::erase_if(kept, [](pid_t id) { return !detail::signal_everything(id, SIGTERM); });
  const auto until = std::chrono::steady_clock::now() + keeper_grace;
  while (!kept.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(keeper_look);
    std::erase_if(kept, [](pid_t id) { return !detail::anything_runs(id); });
  }
  for (pid_t id : kept) (void)detail::signal_everything(id, SIGKILL);
}

}  // namespace platform::process

#include <platform/process.hpp>

#include "kept.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <unistd.h>

namespace platform::process {

namespace {

// Field `n` (counted from 1, the state being 3) of `fields`, the line from the state on.
template <class T>
bool field(std::string_view fields, int n, T& out) {
  std::size_t at = 0;
  for (int i = 3; i < n; ++i) {
    at = fields.find(' ', at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  auto [end, ec] = std::from_chars(fields.data() + at, fields.data() + fields.size(), out);
  return ec == std::errc() && (end == fields.data() + fields.size() || *end == ' ' || *end == '\n');
}

}  // namespace

std::optional<Stat> parse_stat(std::string_view line) {
  // The name in parentheses before the state may hold anything, spaces and parentheses included.
  const auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size()) return std::nullopt;
  const std::string_view fields = line.substr(close + 2);
  Stat s;
  s.state = fields.front();
  // state ppid pgrp session ... starttime (22)
  if (!field(fields, 4, s.parent) || !field(fields, 5, s.group) || !field(fields, 6, s.session) ||
      !field(fields, 22, s.start)) {
    return std::nullopt;
  }
  return s;
}

Result<std::optional<Stat>> read_stat(pid_t pid) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  // ENOENT: gone before the open; ESRCH: gone after it, while the line was made.
  auto gone = [](int err) { return err == ENOENT || err == ESRCH; };
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (gone(errno)) return std::nullopt;
    return Error::from_errno(errno);
  }
  // The line comes whole from one read; fields past the start time may be cut off here.
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (n < 0 && !gone(err)) return Error::from_errno(err);
  if (n <= 0) return std::nullopt;
  // Nothing, or a line cut short: the process went while it was read.
  return parse_stat(std::string_view(buf, static_cast<std::size_t>(n)));
}

namespace detail {

bool proc_is_ours() {
  char self[32];
  const ssize_t n = ::readlink("/proc/self", self, sizeof self - 1);
  if (n <= 0) return false;
  pid_t shown = 0;
  auto [end, ec] = std::from_chars(self, self + n, shown);
  return ec == std::errc() && end == self + n && shown == ::getpid();
}

bool each_process(void* context, void (*each)(void*, pid_t, pid_t, pid_t)) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return false;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) return errno == 0;
    pid_t pid = 0;
    const std::string_view name(e->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    // Two system calls, where reading the stat file costs an open, a read that formats some
    // fifty fields, and a close.
    const pid_t group = ::getpgid(pid);
    const pid_t session = ::getsid(pid);
    // -1: gone meanwhile. 0 is a number all the same: a group or session whose leader lies
    // outside this PID namespace, as that of a service started with no session of its own is.
    if (group >= 0 && session >= 0) each(context, pid, group, session);
  }
}

Fd pin(pid_t pid, const Stat& seen, pid_t id, bool& by_number) {
  by_number = false;
  Fd fd(::pidfd_open(pid, 0));
  if (!fd) {
    // ENOSYS: no process descriptors here; EMFILE, ENOMEM...: none for now. It may still run.
    by_number = errno != ESRCH;
    return fd;
  }
  // Unreadable for want of means, it is taken for what it was a moment ago.
  auto again = read_stat(pid);
  if (again && (!*again || (*again)->start != seen.start || !(*again)->running() ||
                ((*again)->group != id && (*again)->session != id))) {
    fd.reset();
  }
  return fd;
}

}  // namespace detail

}  // namespace platform::process

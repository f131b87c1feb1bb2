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

// The stat line of process `pid` from its third field on (the state), in `buf`; empty when it
// cannot be read. The name in parentheses before it may hold anything, spaces and parentheses
// included.
std::string_view stat_fields(pid_t pid, char (&buf)[1024]) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return {};
  std::string_view line(buf, static_cast<std::size_t>(n));
  const auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size()) return {};
  line.remove_prefix(close + 2);
  return line;
}

// Field `n` (counted from 1, the state being 3) of the fields that `stat_fields` gave.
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

std::optional<std::uint64_t> stat_field(pid_t pid, int n) {
  if (n < 4) return std::nullopt;
  char buf[1024];
  std::uint64_t value = 0;
  if (!field(stat_fields(pid, buf), n, value)) return std::nullopt;
  return value;
}

namespace detail {

bool read_stat(pid_t pid, Stat& out) {
  char buf[1024];
  const std::string_view fields = stat_fields(pid, buf);
  if (fields.empty()) return false;
  out.state = fields.front();
  // state ppid pgrp session ... starttime (22)
  return field(fields, 5, out.group) && field(fields, 6, out.session) &&
         field(fields, 22, out.start);
}

bool proc_is_ours() {
  char self[32];
  const ssize_t n = ::readlink("/proc/self", self, sizeof self - 1);
  if (n <= 0) return false;
  pid_t shown = 0;
  auto [end, ec] = std::from_chars(self, self + n, shown);
  return ec == std::errc() && end == self + n && shown == ::getpid();
}

void each_process(void* context, void (*each)(void*, pid_t, pid_t, pid_t)) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return;
  while (const dirent* e = ::readdir(dir.get())) {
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

Fd pin(pid_t pid, const Stat& seen, pid_t id, bool& no_pidfds) {
  Fd fd(::pidfd_open(pid, 0));
  if (!fd) {
    no_pidfds = errno == ENOSYS;
    return fd;
  }
  Stat again;
  if (!read_stat(pid, again) || again.start != seen.start || !again.running() ||
      (again.group != id && again.session != id)) {
    fd.reset();
  }
  return fd;
}

}  // namespace detail

}  // namespace platform::process

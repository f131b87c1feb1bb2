// What tests of processes and threads read from /proc: threads by name, and whether a process has
// ended.
#pragma once

#include <platform/process.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/types.h>

namespace process_test {

// How many threads of this process carry `name`.
inline int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string s;
    std::getline(comm, s);
    n += s == name;
  }
  return n;
}

// Gone, or ended and left for its parent to reap; not while it cannot be looked at.
inline bool process_gone(pid_t pid) {
  auto s = platform::process::read_stat(pid);
  return s && (!*s || !(*s)->running());
}

}  // namespace process_test

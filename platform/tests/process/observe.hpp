// What tests of processes and threads read from /proc: threads by name, whether a process has
// ended, and this process's open descriptors.
#pragma once

#include <platform/process.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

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

// This process's open descriptors and what each points to, the directory being read left out.
inline std::map<int, std::string> open_descriptors() {
  const std::string listing = "/proc/" + std::to_string(::getpid()) + "/fd";
  std::map<int, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target != listing) out.emplace(std::stoi(e.path().filename().string()), target);
  }
  return out;
}

// The descriptors open now that were not in `before` (a number now pointing elsewhere counts as
// new), as "number -> target". Descriptors of others that closed meanwhile are no concern.
inline std::vector<std::string> opened_since(const std::map<int, std::string>& before) {
  std::vector<std::string> out;
  for (const auto& [fd, target] : open_descriptors()) {
    const auto was = before.find(fd);
    if (was == before.end() || was->second != target) {
      out.push_back(std::to_string(fd) + " -> " + target);
    }
  }
  return out;
}

}  // namespace process_test

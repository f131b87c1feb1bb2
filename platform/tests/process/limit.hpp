// A lowered limit on this process's descriptors, for tests of what runs out of them.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace process_test {

// While it lives, this process may open at most `spare` more descriptors: opens beyond fail
// with EMFILE. Other threads are held to it too: keep it short.
class FdLimit {
 public:
  explicit FdLimit(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // the lowest free number
    if (lowest >= 0) ::close(lowest);
    rlimit lower = old_;
    lower.rlim_cur = static_cast<rlim_t>(lowest + spare);
    ::setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~FdLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  FdLimit(const FdLimit&) = delete;
  FdLimit& operator=(const FdLimit&) = delete;

 private:
  rlimit old_{};
};

}  // namespace process_test

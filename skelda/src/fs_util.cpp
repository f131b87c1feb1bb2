#include "fs_util.hpp"

#include <fmt/format.h>

#include <cstring>

namespace skelda::fs {

std::string os_error_text(int err) {
  char buf[256];
  // The GNU variant returns the text, which may or may not live in buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

ssize_t read_some(int fd, char* buf, std::size_t len) {
  while (true) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

int read_file(const std::string& path, std::string& out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno;
  out.clear();
  char buf[16384];
  while (true) {
    ssize_t n = read_some(fd.get(), buf, sizeof buf);
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace skelda::fs

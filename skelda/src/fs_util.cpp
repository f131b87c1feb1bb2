#include "fs_util.hpp"

namespace skelda::fs {

ssize_t read_some(int fd, char* buf, std::size_t len) {
  while (true) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace skelda::fs

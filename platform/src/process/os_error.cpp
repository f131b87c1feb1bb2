#include <platform/os_error.hpp>

#include <fmt/format.h>

#include <string.h>

namespace platform {

std::string os_error_text(int err) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be `buf`.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

}  // namespace platform

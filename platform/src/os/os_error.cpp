#include <platform/os_error.hpp>

#include <cstring>

#include <fmt/format.h>

namespace platform {

std::string errno_text(int err) {
  char buf[256];
  // The GNU variant returns the text, which may or may not live in buf.
  return ::strerror_r(err, buf, sizeof buf);
}

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", errno_text(err), err);
}

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace platform

#pragma once

// The one form in which operating-system errors reach users: the C library's description of
// the error number, then " (os error N)", e.g. "No such file or directory (os error 2)".

#include <string>

namespace platform {

[[nodiscard]] std::string os_error_text(int err);

}  // namespace platform

#pragma once

// The texts of operating-system errors.

#include <string>
#include <system_error>

namespace platform {

// The C library's description of an error number: "No such file or directory".
[[nodiscard]] std::string errno_text(int err);

// "{description} (os error {number})": the one form in which system errors reach clients.
[[nodiscard]] std::string os_error_text(int err);
[[nodiscard]] std::string os_error_text(const std::error_code& ec);

}  // namespace platform

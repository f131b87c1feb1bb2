#pragma once

// The terminal library's one error type: the error number (0 when the failure is not the
// system's), the text users see and, for a failed start of the child, which part failed.

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <platform/process.hpp>

#include <string>

namespace tessik {

struct Error {
  int code = 0;
  std::string msg;
  platform::process::Step step = platform::process::Step::setup;

  [[nodiscard]] const std::string& message() const noexcept { return msg; }
  friend bool operator==(const Error&, const Error&) = default;
};

// Called only when a caller reads the value of a failed result (a programming error).
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

}  // namespace tessik

// Errors of the async toolkit, as values.
#pragma once

#include <boost/assert/source_location.hpp>

#include <string>
#include <string_view>

namespace platform::async {

enum class ErrorCode {
  sender_dropped,   // a oneshot's sender went away without sending
  blocking_failed,  // a function run by spawn_blocking threw
};

// The code and its filled-in text; the texts are fixed in one table (error.cpp).
class Error {
 public:
  // result<T, Error>::error() needs a default; it is never an outcome of its own.
  Error() : Error(ErrorCode::sender_dropped) {}
  explicit Error(ErrorCode code, std::string_view detail = {});

  ErrorCode code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.code_ == b.code_; }

 private:
  ErrorCode code_;
  std::string message_;
};

// For boost::system::result<T, Error>::value() on an error.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace platform::async

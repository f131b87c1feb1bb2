#pragma once

// The search library's one error type: a message text, whose texts are all made in one place
// (src/messages.cpp). No exception leaves the library: what a walker thread throws becomes one
// of these too.

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <ostream>
#include <string>

namespace skelda {

struct SkeldaError {
  std::string msg;

  [[nodiscard]] const std::string& message() const noexcept { return msg; }
  friend bool operator==(const SkeldaError&, const SkeldaError&) = default;
};

// Debug form: the type name with its field.
std::ostream& operator<<(std::ostream& os, const SkeldaError& e);

// Called only when a caller reads the value of a failed result (a programming error).
[[noreturn]] void throw_exception_from_error(const SkeldaError& e,
                                             const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, SkeldaError>;

}  // namespace skelda

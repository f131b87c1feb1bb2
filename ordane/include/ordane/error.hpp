#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <utility>

namespace ordane {

// The one error of the editing package: its display form is the text alone.
struct EditError {
  std::string msg;

  const std::string& message() const noexcept { return msg; }
  friend bool operator==(const EditError&, const EditError&) = default;
};

// Called only when a caller reads the value of a failed result (a programming error).
[[noreturn]] void throw_exception_from_error(const EditError& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, EditError>;

}  // namespace ordane

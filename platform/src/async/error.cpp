#include <platform/async/error.hpp>

#include <boost/throw_exception.hpp>

#include <stdexcept>

namespace platform::async {

namespace {

std::string message_for(ErrorCode code, std::string_view detail) {
  switch (code) {
    case ErrorCode::sender_dropped:
      return "sender dropped";
    case ErrorCode::blocking_failed:
      return "blocking task failed: " + std::string(detail.empty() ? "unknown exception" : detail);
  }
  return "unknown error";
}

}  // namespace

Error::Error(ErrorCode code, std::string_view detail)
    : code_(code), message_(message_for(code, detail)) {}

void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message()), loc);
}

}  // namespace platform::async

#pragma once

// The error value of the kernel framework: a message and the messages of its causes, outermost
// first. Every failure a kernel's tasks carry up (a failed start-up, a reply that cannot be
// delivered, a language's own failure) is one of these.

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace velkin {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // This error with `context` in front: the old message becomes the first cause.
  [[nodiscard]] Error wrap(std::string context) const&;

  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] const std::vector<std::string>& causes() const { return causes_; }
  // The message followed by each cause, each after ": ".
  [[nodiscard]] std::string full() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

// The text a send to a writer or queue that has ended fails with.
inline constexpr std::string_view channel_closed = "channel closed";

}  // namespace velkin

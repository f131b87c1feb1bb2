#include "velkin/error.hpp"

#include <ostream>
#include <stdexcept>

#include <boost/throw_exception.hpp>

namespace velkin {

Error Error::wrap(std::string context) const& {
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  causes.push_back(message_);
  causes.insert(causes.end(), causes_.begin(), causes_.end());
  return Error(std::move(context), std::move(causes));
}

std::string Error::full() const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << e.full();
}

void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.full()), loc);
}

}  // namespace velkin

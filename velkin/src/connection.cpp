#include "velkin/connection.hpp"

#include <ostream>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/throw_exception.hpp>

namespace velkin::connection {

namespace {

// Display texts of the kinds, in kind order.
constexpr std::string_view error_texts[] = {
    "only connection files with the tcp transport are supported",
    "unsupported signature scheme {}",
};

}  // namespace

std::string Error::message() const {
  return fmt::format(fmt::runtime(error_texts[static_cast<int>(kind_)]), detail_);
}

std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << e.message();
}

void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message()), loc);
}

Result<std::string> ConnectionInfo::address(std::uint16_t port) const {
  if (transport != "tcp") return Error(Error::Kind::UnsupportedTransport, transport);
  if (signature_scheme != "hmac-sha256")
    return Error(Error::Kind::UnsupportedSignatureScheme, signature_scheme);
  return fmt::format("{}:{}", ip, port);
}

}  // namespace velkin::connection

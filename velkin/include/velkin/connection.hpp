#pragma once

// The Jupyter connection file: where a kernel listens and how its messages are signed. Read and
// written with the JSON layer's typed records:
//   auto info = platform::json::read_text<ConnectionInfo>(text);

#include <cstdint>
#include <iosfwd>
#include <string>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <platform/json_record.hpp>

namespace velkin::connection {

// Why a connection file cannot be used.
class Error {
 public:
  enum class Kind {
    UnsupportedTransport,        // "only connection files with the tcp transport are supported"
    UnsupportedSignatureScheme,  // "unsupported signature scheme {}"
  };

  Error() = default;
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  // The offending value as written in the file.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] std::string message() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Kind kind_ = Kind::UnsupportedTransport;
  std::string detail_;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

struct ConnectionInfo {
  std::string transport;
  std::string ip;
  std::uint16_t shell_port = 0;
  std::uint16_t iopub_port = 0;
  std::uint16_t stdin_port = 0;
  std::uint16_t control_port = 0;
  std::uint16_t hb_port = 0;
  std::string key;  // absent in the file: empty, which turns signing off
  std::string signature_scheme;

  // "{ip}:{port}" once the transport is "tcp" and the scheme "hmac-sha256" (checked in that
  // order at every call); `ip` is used as written.
  [[nodiscard]] Result<std::string> address(std::uint16_t port) const;
};

TOLVAR_RECORD(
    ConnectionInfo, "A Jupyter connection file",
    TOLVAR_FIELD(transport, "The transport; only \"tcp\" is usable"),
    TOLVAR_FIELD(ip, "The address to listen on"), TOLVAR_FIELD(shell_port, "Shell channel port"),
    TOLVAR_FIELD(iopub_port, "Iopub channel port"), TOLVAR_FIELD(stdin_port, "Stdin channel port"),
    TOLVAR_FIELD(control_port, "Control channel port"), TOLVAR_FIELD(hb_port, "Heartbeat port"),
    TOLVAR_FIELD(key,
                 platform::json::doc("The HMAC signing key; empty turns signing off").defaulted()),
    TOLVAR_FIELD(signature_scheme, "The signature scheme; only \"hmac-sha256\" is usable"))

}  // namespace velkin::connection

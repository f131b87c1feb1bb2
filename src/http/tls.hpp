#pragma once
// The HTTPS material: a fresh P-256 key and a self-signed certificate per start, kept only in
// memory, and the TLS configuration offering "h2" then "http/1.1" by ALPN.
#include <memory>
#include <string>
#include <string_view>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace boost::asio::ssl {
class context;
}

namespace tolvar::tls {

class Error {
 public:
  enum class Code { certificate, config };

  Error() = default;
  Error(Code code, std::string reason) : code_(code), reason_(std::move(reason)) {}
  [[nodiscard]] Code code() const { return code_; }
  // "self-signed certificate: {reason}" or "tls config: {reason}".
  [[nodiscard]] std::string message() const;

 private:
  Code code_ = Code::certificate;
  std::string reason_;
};

[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

struct Material {
  std::string certificate_pem;
  std::string key_pem;
};

// A new ECDSA P-256 key and a certificate whose subject alternative names are `host` (an IP
// address entry for an address literal, else a DNS name, which must be 7-bit ASCII) and
// "localhost".
[[nodiscard]] boost::system::result<Material, Error> make_self_signed(std::string_view host);

// The server's TLS configuration.
class Config {
 public:
  [[nodiscard]] static boost::system::result<std::shared_ptr<Config>, Error> create(
      const Material& material);
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  [[nodiscard]] boost::asio::ssl::context& context() { return *context_; }

 private:
  explicit Config(std::unique_ptr<boost::asio::ssl::context> context);
  std::unique_ptr<boost::asio::ssl::context> context_;
};

}  // namespace tolvar::tls

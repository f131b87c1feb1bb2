#include "http/tls.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/asio/ssl/context.hpp>

namespace tolvar::tls {

std::string Error::message() const {
  switch (code_) {
    case Code::certificate:
      return fmt::format("self-signed certificate: {}", reason_);
    case Code::config:
      return fmt::format("tls config: {}", reason_);
  }
  return reason_;
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.message());
}

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
template <class T, void (*F)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, F>>;

using PkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = Owned<X509, X509_free>;
using BioPtr = Owned<BIO, BIO_free_all>;
using BnPtr = Owned<BIGNUM, BN_free>;
using NamesPtr = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;

// The reason OpenSSL gives for its last failure, clearing its error queue.
std::string openssl_reason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Error cert_error(std::string reason) {
  return Error(Error::Code::certificate, std::move(reason));
}

std::optional<std::string> bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  if (n <= 0 || data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(n));
}

// The subject alternative name for `host`: an IP address entry for an address literal,
// otherwise a DNS name.
boost::system::result<GENERAL_NAME*, Error> host_name_entry(const std::string& host) {
  unsigned char addr[16];
  int addr_len = 0;
  if (inet_pton(AF_INET, host.c_str(), addr) == 1) {
    addr_len = 4;
  } else if (inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    addr_len = 16;
  }
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (name == nullptr) return cert_error(openssl_reason());
  if (addr_len != 0) {
    ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
    if (ip == nullptr || ASN1_OCTET_STRING_set(ip, addr, addr_len) != 1) {
      ASN1_OCTET_STRING_free(ip);
      GENERAL_NAME_free(name);
      return cert_error(openssl_reason());
    }
    GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
    return name;
  }
  for (unsigned char c : host) {
    if (c >= 0x80) {
      GENERAL_NAME_free(name);
      return cert_error(fmt::format("host name {} is not 7-bit ASCII", host));
    }
  }
  ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
  if (dns == nullptr || ASN1_STRING_set(dns, host.data(), static_cast<int>(host.size())) != 1) {
    ASN1_IA5STRING_free(dns);
    GENERAL_NAME_free(name);
    return cert_error(openssl_reason());
  }
  GENERAL_NAME_set0_value(name, GEN_DNS, dns);
  return name;
}

boost::system::result<GENERAL_NAME*, Error> dns_entry(std::string_view text) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
  if (name == nullptr || dns == nullptr ||
      ASN1_STRING_set(dns, text.data(), static_cast<int>(text.size())) != 1) {
    ASN1_IA5STRING_free(dns);
    GENERAL_NAME_free(name);
    return cert_error(openssl_reason());
  }
  GENERAL_NAME_set0_value(name, GEN_DNS, dns);
  return name;
}

// Offers "h2" first, then "http/1.1"; a client that offers neither gets no ALPN answer.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  static const unsigned char ours[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

boost::system::result<Material, Error> make_self_signed(std::string_view host_text) {
  std::string host(host_text);
  if (host.find('\0') != std::string::npos) return cert_error("host name holds a NUL byte");

  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return cert_error(openssl_reason());
  auto host_entry = host_name_entry(host);
  if (!host_entry) return host_entry.error();
  sk_GENERAL_NAME_push(names.get(), *host_entry);
  auto localhost = dns_entry("localhost");
  if (!localhost) return localhost.error();
  sk_GENERAL_NAME_push(names.get(), *localhost);

  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return cert_error(openssl_reason());

  X509Ptr cert(X509_new());
  if (!cert) return cert_error(openssl_reason());
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return cert_error(openssl_reason());
  serial_bytes[0] &= 0x7f;  // a positive serial
  BnPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  X509_NAME* subject = X509_get_subject_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>("tolvar self-signed");
  bool ok = serial && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600) != nullptr &&
            X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, cn, -1, -1, 0) == 1 &&
            X509_set_issuer_name(cert.get(), subject) == 1 &&
            X509_set_pubkey(cert.get(), key.get()) == 1 &&
            X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, 0) == 1 &&
            X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return cert_error(openssl_reason());

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return cert_error(openssl_reason());
  }
  auto cert_pem = bio_text(cert_bio.get());
  auto key_pem = bio_text(key_bio.get());
  if (!cert_pem || !key_pem) return cert_error("empty PEM output");
  return Material{std::move(*cert_pem), std::move(*key_pem)};
}

Config::Config(std::unique_ptr<boost::asio::ssl::context> context) : context_(std::move(context)) {}

Config::~Config() = default;

boost::system::result<std::shared_ptr<Config>, Error> Config::create(const Material& material) {
  namespace ssl = boost::asio::ssl;
  auto fail = [](const boost::system::error_code& ec) {
    return Error(Error::Code::config, ec.message());
  };
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  context->use_certificate_chain(
      boost::asio::buffer(material.certificate_pem.data(), material.certificate_pem.size()), ec);
  if (ec) return fail(ec);
  context->use_private_key(boost::asio::buffer(material.key_pem.data(), material.key_pem.size()),
                           ssl::context::pem, ec);
  if (ec) return fail(ec);
  SSL_CTX_set_alpn_select_cb(context->native_handle(), select_alpn, nullptr);
  return std::shared_ptr<Config>(new Config(std::move(context)));
}

}  // namespace tolvar::tls

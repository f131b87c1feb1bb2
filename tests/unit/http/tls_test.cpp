#include "http/tls.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/server.hpp"

namespace tolvar {
namespace {

struct San {
  int type;
  std::string value;  // raw bytes for IP entries
  bool operator==(const San&) const = default;
};

X509* parse_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

std::vector<San> sans(X509* cert) {
  std::vector<San> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    const ASN1_STRING* s = n->type == GEN_DNS ? n->d.dNSName : n->d.iPAddress;
    out.push_back({n->type, std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                        static_cast<std::size_t>(ASN1_STRING_length(s)))});
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string curve_of(X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  char name[64] = {};
  std::size_t len = 0;
  EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len);
  return name;
}

TEST(SelfSigned, SubjectNamesAndKey) {
  struct Case {
    std::string host;
    San first;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", {GEN_IPADD, std::string("\x7f\x00\x00\x01", 4)}},
      {"::1", {GEN_IPADD, std::string(15, '\0') + "\x01"}},
      {"0.0.0.0", {GEN_IPADD, std::string(4, '\0')}},
      {"gateway.example", {GEN_DNS, "gateway.example"}},
      {"[::1]", {GEN_DNS, "[::1]"}},
  };
  for (const auto& c : cases) {
    auto material = tls::make_self_signed(c.host);
    ASSERT_TRUE(material) << c.host;
    X509* cert = parse_cert(material->certificate_pem);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(sans(cert), (std::vector<San>{c.first, {GEN_DNS, "localhost"}})) << c.host;
    EXPECT_EQ(curve_of(cert), "prime256v1");
    EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
    X509_free(cert);
    EXPECT_TRUE(tls::Config::create(*material)) << c.host;
  }
}

TEST(SelfSigned, FreshKeyEachTime) {
  auto a = tls::make_self_signed("127.0.0.1");
  auto b = tls::make_self_signed("127.0.0.1");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->key_pem, b->key_pem);
}

TEST(SelfSigned, NonAsciiHostRefused) {
  auto got = tls::make_self_signed("b\xc3\xa4r.example");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("self-signed certificate: ", 0), 0u)
      << got.error().message();
}

TEST(TlsConfig, BadMaterialRefused) {
  auto got = tls::Config::create(tls::Material{"not a certificate", "not a key"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("tls config: ", 0), 0u) << got.error().message();
}

TEST(SelfUrl, NamesAnAddressTheListenerAccepts) {
  using http::SocketAddress;
  struct Case {
    bool tls;
    SocketAddress bound;
    std::string want;
  };
  std::array<unsigned char, 16> loop6{};
  loop6[15] = 1;
  std::array<unsigned char, 16> some6{0x20, 0x01, 0x0d, 0xb8};
  some6[15] = 7;
  const std::vector<Case> cases = {
      {false, SocketAddress::ipv4({127, 0, 0, 1}, 8787), "http://127.0.0.1:8787"},
      {true, SocketAddress::ipv4({127, 0, 0, 1}, 443), "https://127.0.0.1:443"},
      {false, SocketAddress::ipv4({0, 0, 0, 0}, 4000), "http://127.0.0.1:4000"},
      {false, SocketAddress::ipv4({127, 0, 0, 5}, 4000), "http://127.0.0.5:4000"},
      {false, SocketAddress::ipv4({192, 168, 1, 5}, 80), "http://192.168.1.5:80"},
      {false, SocketAddress::ipv6(loop6, 9000), "http://[::1]:9000"},
      {true, SocketAddress::ipv6({}, 9000), "https://[::1]:9000"},
      {false, SocketAddress::ipv6(some6, 1), "http://[2001:db8::7]:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::self_url_for(c.tls, c.bound), c.want);
}

}  // namespace
}  // namespace tolvar

#include "api/auth.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/http_test_support.hpp"

namespace {

using namespace tolvar;
using tolvar::test_support::FakeIo;
using tolvar::test_support::make_request;
using tolvar::test_support::run;

http::SocketAddress v4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  return http::SocketAddress::ipv4({a, b, c, d}, 5000);
}

http::SocketAddress v6(std::vector<unsigned char> tail) {
  std::array<unsigned char, 16> b{};
  std::copy(tail.begin(), tail.end(), b.end() - static_cast<long>(tail.size()));
  return http::SocketAddress::ipv6(b, 5000);
}

TEST(Auth, LoopbackPeers) {
  struct Case {
    http::SocketAddress peer;
    bool loopback;
  };
  const Case cases[] = {
      {v4(127, 0, 0, 1), true},
      {v4(127, 0, 0, 5), true},
      {v4(127, 255, 255, 255), true},
      {v4(128, 0, 0, 1), false},
      {v4(10, 0, 0, 2), false},
      {v4(0, 0, 0, 0), false},
      {v6({1}), true},                                      // ::1
      {v6({0xff, 0xff, 127, 0, 0, 1}), true},               // ::ffff:127.0.0.1
      {v6({0xff, 0xff, 127, 9, 8, 7}), true},               // ::ffff:127.9.8.7
      {v6({0xff, 0xff, 10, 0, 0, 1}), false},               // ::ffff:10.0.0.1
      {v6({127, 0, 0, 1}), false},                          // ::127.0.0.1, IPv4-compatible
      {v6({}), false},                                      // ::
      {v6({2}), false},                                     // ::2
      {v6({0x01, 0x00, 0xff, 0xff, 127, 0, 0, 1}), false},  // not the mapped prefix
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::is_loopback(c.peer), c.loopback) << c.peer.address_text();
  }
  std::array<unsigned char, 16> link_local{0xfe, 0x80};
  link_local[15] = 1;
  EXPECT_FALSE(auth::is_loopback(http::SocketAddress::ipv6(link_local, 1)));
}

TEST(Auth, AuthorizationHeader) {
  struct Case {
    std::string value;
    bool passes;
  };
  const Case cases[] = {
      {"Bearer s3cret", true},
      {"BeArEr   s3cret", true},
      {"bearer s3cret", true},
      {"token s3cret", true},
      {"TOKEN s3cret", true},
      {"Bearer \t s3cret", true},
      {"Bearer s3cret ", false},  // trailing white space is kept
      {"Basic s3cret", false},
      {"Bearers3cret", false},
      {"s3cret", false},
      {"Bearer\ts3cret", false},  // the split is at a space
      {"Bearer s3cre", false},
      {"Bearer S3CRET", false},
      {"Bearer s3cret\x7f", false},
      {"Bearer s3cr\xc3\xa9t", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::header_presents(c.value, "s3cret"), c.passes) << c.value;
  }
}

TEST(Auth, QueryPiece) {
  struct Case {
    std::string query;
    std::string token;
    bool passes;
  };
  const Case cases[] = {
      {"token=s3cret", "s3cret", true},
      {"a=1&token=s3cret&b=2", "s3cret", true},
      {"a=1&token=s3cret", "s3cret", true},
      {"&&token=s3cret&", "s3cret", true},
      {"token=s3cret2", "s3cret", false},
      {"token=s3cre%74", "s3cret", false},
      {"TOKEN=s3cret", "s3cret", false},
      {"xtoken=s3cret", "s3cret", false},
      {"", "s3cret", false},
      {"token=a&b", "a&b", false},  // a token holding "&" only passes through the header
      {"token=a%20b", "a b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::query_presents(c.query, c.token), c.passes) << c.query;
  }
}

struct Scenario {
  const char* name;
  std::optional<std::string> token;
  bool trust_loopback;
  std::string host_option;
  http::SocketAddress peer;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  bool passes;
};

TEST(Auth, Decisions) {
  const auto lo = v4(127, 0, 0, 1);
  const auto far = v4(10, 0, 0, 2);
  const std::string h = "127.0.0.1";
  const Scenario cases[] = {
      {"open, no credentials", std::nullopt, false, h, far, "/x", {{"host", "127.0.0.1"}}, true},
      {"open with trust", std::nullopt, true, h, far, "/x", {{"host", "127.0.0.1"}}, true},
      {"token missing", "s3cret", false, h, lo, "/no/such", {}, false},
      {"token in header",
       "s3cret",
       false,
       h,
       far,
       "/x",
       {{"Authorization", "BeArEr   s3cret"}},
       true},
      {"token in query", "s3cret", false, h, far, "/x?token=s3cret", {}, true},
      {"bad header, good query",
       "s3cret",
       false,
       h,
       far,
       "/x?a=b&token=s3cret",
       {{"authorization", "Basic s3cret"}},
       true},
      {"wrong token",
       "s3cret",
       false,
       h,
       far,
       "/x?token=nope",
       {{"authorization", "token nope"}},
       false},
      {"trusted 127.0.0.5",
       "s3cret",
       true,
       h,
       v4(127, 0, 0, 5),
       "/x",
       {{"host", "localhost"}},
       true},
      {"trusted mapped",
       "s3cret",
       true,
       h,
       v6({0xff, 0xff, 127, 0, 0, 1}),
       "/x",
       {{"host", "127.0.0.1:1"}},
       true},
      {"trust needs loopback", "s3cret", true, h, far, "/x", {}, false},
      {"loopback without trust", "s3cret", false, h, lo, "/x", {}, false},
      // Cross-site requests admitted without the token.
      {"foreign origin",
       std::nullopt,
       false,
       h,
       lo,
       "/api/kernels",
       {{"host", "127.0.0.1:8787"}, {"origin", "http://evil.example"}},
       false},
      {"same origin",
       std::nullopt,
       false,
       h,
       lo,
       "/api/kernels",
       {{"host", "127.0.0.1:8787"}, {"origin", "http://127.0.0.1:8787"}},
       true},
      {"local front end on another port",
       std::nullopt,
       false,
       h,
       lo,
       "/api/kernels",
       {{"host", "127.0.0.1:8787"}, {"origin", "http://localhost:5173"}},
       false},
      {"local front end on another port, with the token",
       "s3cret",
       true,
       h,
       lo,
       "/api/kernels?token=s3cret",
       {{"host", "127.0.0.1:8787"}, {"origin", "http://localhost:5173"}},
       true},
      {"rebound name",
       std::nullopt,
       false,
       h,
       lo,
       "/api/kernels",
       {{"host", "evil.example:8787"}, {"origin", "http://evil.example:8787"}},
       false},
      {"rebound name, no origin",
       std::nullopt,
       false,
       h,
       lo,
       "/api/kernels",
       {{"host", "evil.example:8787"}},
       false},
      {"rebound name, trusted peer",
       "s3cret",
       true,
       h,
       lo,
       "/files/x",
       {{"host", "evil.example:8787"}},
       false},
      {"rebound name with the token",
       "s3cret",
       false,
       h,
       far,
       "/files/x?token=s3cret",
       {{"host", "evil.example:8787"}},
       true},
      {"no host, no origin", std::nullopt, false, h, lo, "/x", {}, false},
      {"no host, trusted peer", "s3cret", true, h, lo, "/x", {}, false},
      {"no host with the token", "s3cret", false, h, far, "/x?token=s3cret", {}, true},
      {"localhost, no origin",
       std::nullopt,
       false,
       h,
       lo,
       "/x",
       {{"host", "localhost:8787"}},
       true},
      {"host with a bad port", std::nullopt, false, h, lo, "/x", {{"host", "localhost:x"}}, false},
      {"host without a name", std::nullopt, false, h, lo, "/x", {{"host", ":8787"}}, false},
      {"the --host name",
       std::nullopt,
       false,
       "Box.lan",
       lo,
       "/x",
       {{"host", "box.lan:8787"}, {"origin", "http://box.lan:8787"}},
       true},
      {"IPv6 literal",
       std::nullopt,
       false,
       h,
       lo,
       "/x",
       {{"host", "[::1]:8787"}, {"origin", "http://[::1]:8787"}},
       true},
      {"LAN address",
       std::nullopt,
       false,
       "0.0.0.0",
       far,
       "/x",
       {{"host", "192.168.1.4:8787"}, {"origin", "http://192.168.1.4:8787"}},
       true},
      {"opaque origin",
       std::nullopt,
       false,
       h,
       lo,
       "/x",
       {{"host", "127.0.0.1:8787"}, {"origin", "null"}},
       false},
      {"origin without host",
       std::nullopt,
       false,
       h,
       lo,
       "/x",
       {{"origin", "http://127.0.0.1:8787"}},
       false},
      {"trusted peer, foreign origin",
       "s3cret",
       true,
       h,
       lo,
       "/x",
       {{"host", "127.0.0.1:8787"}, {"origin", "https://evil.example"}},
       false},
      {"token, foreign origin",
       "s3cret",
       true,
       h,
       lo,
       "/x?token=s3cret",
       {{"host", "127.0.0.1:8787"}, {"origin", "https://evil.example"}},
       true},
  };
  for (const auto& c : cases) {
    auth::Policy policy{c.token, c.trust_loopback, c.host_option};
    http::Headers headers;
    for (const auto& [n, v] : c.headers) headers.add(n, v);
    FakeIo io;
    // Exactly these headers: no "host" unless the case gives one.
    http::Request req("POST", c.target, headers, c.peer, http::Protocol::http1, &io);
    int calls = 0;
    http::Handler next = [&calls](http::Request& r) -> boost::asio::awaitable<http::Response> {
      ++calls;
      co_return http::Response::empty(r.headers().contains("authorization") ? 299 : 200);
    };
    auto resp = run(auth::auth_mw(policy, c.peer, req, next));
    if (c.passes) {
      EXPECT_EQ(calls, 1) << c.name;
      EXPECT_NE(resp.status, 403u) << c.name;
    } else {
      EXPECT_EQ(calls, 0) << c.name;
      EXPECT_EQ(resp.status, 403u) << c.name;
      EXPECT_EQ(resp.body, R"({"message":"forbidden"})") << c.name;
      EXPECT_EQ(resp.headers.get("content-type"), "application/json") << c.name;
    }
    EXPECT_EQ(io.reads, 0) << c.name;  // the check never reads a body
  }
}

// Which (Host, Origin) pairs a token-less gateway admits: the same origin alone, every
// loopback name counting as the same host.
TEST(Auth, OriginMustBeTheGatewaysOwn) {
  struct Case {
    std::string host;
    std::string origin;
    bool passes;
  };
  const Case plain[] = {
      {"127.0.0.1:8787", "http://127.0.0.1:8787", true},
      {"127.0.0.1:8787", "http://localhost:8787", true},
      {"localhost:8787", "http://127.0.0.1:8787", true},
      {"127.0.0.1:8787", "http://app.localhost:8787", true},
      {"127.0.0.1:8787", "http://127.9.8.7:8787", true},
      {"127.0.0.1:8787", "http://[::1]:8787", true},
      {"[::1]:8787", "http://LocalHost.:8787", true},
      {"127.0.0.1:8787", "http://127.0.0.1:8787/", true},
      {"127.0.0.1:8787", "http://127.0.0.1:08787", true},
      {"127.0.0.1:80", "http://127.0.0.1", true},
      {"127.0.0.1", "http://127.0.0.1:80", true},
      {"127.0.0.1", "http://localhost", true},
      {"127.0.0.1:", "http://127.0.0.1", true},
      {"192.168.1.4:8787", "http://192.168.1.4:8787", true},
      // Another port is another origin.
      {"127.0.0.1:8787", "http://127.0.0.1:3000", false},
      {"127.0.0.1:8787", "http://localhost:3000", false},
      {"127.0.0.1:8787", "http://127.0.0.1", false},
      {"127.0.0.1:8787", "http://127.0.0.1:", false},
      {"127.0.0.1", "http://127.0.0.1:8787", false},
      {"127.0.0.1:8787", "http://127.0.0.1:878", false},
      {"127.0.0.1:8787", "http://127.0.0.1:65536", false},
      {"127.0.0.1:8787", "http://127.0.0.1:8787x", false},
      // Another scheme, host or form.
      {"127.0.0.1:8787", "https://127.0.0.1:8787", false},
      {"127.0.0.1:80", "https://127.0.0.1", false},
      {"127.0.0.1:8787", "ws://127.0.0.1:8787", false},
      {"127.0.0.1:8787", "HTTP://127.0.0.1:8787", false},
      {"127.0.0.1:8787", "null", false},
      {"127.0.0.1:8787", "", false},
      {"127.0.0.1:8787", "http://evil.example:8787", false},
      {"127.0.0.1:8787", "http://127.0.0.1.evil.example:8787", false},
      {"127.0.0.1:8787", "http://user@127.0.0.1:8787", false},
      {"127.0.0.1:8787", "http://127.0.0.1:8787@evil.example", false},
      {"192.168.1.4:8787", "http://127.0.0.1:8787", false},
      {"192.168.1.4:8787", "http://192.168.1.5:8787", false},
  };
  const Case tls[] = {
      {"127.0.0.1:8787", "https://localhost:8787", true},
      {"127.0.0.1", "https://127.0.0.1:443", true},
      {"127.0.0.1:443", "https://127.0.0.1", true},
      {"127.0.0.1:8787", "http://127.0.0.1:8787", false},
      {"127.0.0.1", "https://127.0.0.1:80", false},
  };
  auto check = [](const Case& c, bool tls, std::optional<std::string> token, bool trust,
                  std::string target, bool passes) {
    auth::Policy policy{std::move(token), trust, "127.0.0.1", tls};
    http::Headers headers;
    headers.add("host", c.host);
    headers.add("origin", c.origin);
    FakeIo io;
    auto req = make_request("GET", target, io, headers, v4(127, 0, 0, 1));
    http::Handler next = [](http::Request&) -> boost::asio::awaitable<http::Response> {
      co_return http::Response::empty(200);
    };
    EXPECT_EQ(run(auth::auth_mw(policy, req.peer(), req, next)).status, passes ? 200u : 403u)
        << (tls ? "https " : "http ") << (trust ? "trusted " : "") << target << " " << c.host << " "
        << c.origin;
  };
  for (const auto& c : plain) {
    check(c, false, std::nullopt, false, "/x", c.passes);
    // Trusted loopback peers are admitted without the token, and so are held to the same rule.
    check(c, false, "s3cret", true, "/x", c.passes);
    // With the token the token decides.
    check(c, false, "s3cret", false, "/x?token=s3cret", true);
    check(c, false, "s3cret", false, "/x", false);
  }
  for (const auto& c : tls) check(c, true, std::nullopt, false, "/x", c.passes);
}

TEST(Auth, SplitOrigin) {
  auto parts = auth::split_origin("https://a.b:1/c/d");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "https");
  EXPECT_EQ(parts->authority, "a.b:1");
  EXPECT_EQ(auth::split_origin("http://x")->authority, "x");
  for (std::string_view v : {"null", "ws://x", "HTTP://x", "file:///x", "http:/x", ""}) {
    EXPECT_FALSE(auth::split_origin(v)) << v;
  }
}

TEST(Auth, RequestGoesOnUnchanged) {
  auth::Policy policy{"s3cret", false, "127.0.0.1"};
  http::Headers headers;
  headers.add("authorization", "Bearer s3cret");
  FakeIo io;
  auto req = make_request("GET", "/x?token=s3cret", io, headers, v4(10, 0, 0, 2));
  std::string seen;
  http::Handler next = [&seen](http::Request& r) -> boost::asio::awaitable<http::Response> {
    seen = std::string(*r.headers().get("authorization")) + "|" + std::string(r.query());
    co_return http::Response::empty(204);
  };
  auto resp = run(auth::auth_mw(policy, req.peer(), req, next));
  EXPECT_EQ(resp.status, 204u);
  EXPECT_EQ(seen, "Bearer s3cret|token=s3cret");
}

}  // namespace

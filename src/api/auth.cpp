#include "api/auth.hpp"

#include <arpa/inet.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cctype>

#include <platform/ascii.hpp>

#include "api/api.hpp"

namespace tolvar::auth {

namespace {

using platform::iequals_ascii;
using platform::to_ascii_lower;

// A "host[:port]" or "[v6][:port]" authority: the host lower-cased, without the trailing dot
// of a name ("localhost." is "localhost"), and the port when one is written. None when there is
// no host or the port is not a number of 0..65535.
struct Authority {
  std::string host;
  std::optional<unsigned> port;
};

std::optional<Authority> parse_authority(std::string_view authority) {
  std::string_view host;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else {
    auto colon = std::min(authority.find(':'), authority.size());
    host = authority.substr(0, colon);
    rest = authority.substr(colon);
    if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  }
  if (host.empty()) return std::nullopt;
  Authority out{to_ascii_lower(host), std::nullopt};
  if (rest.empty()) return out;
  if (rest.front() != ':') return std::nullopt;
  rest.remove_prefix(1);
  if (rest.empty()) return out;  // "host:" names the default port, as URLs read it
  unsigned port = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  out.port = port;
  return out;
}

std::optional<std::array<unsigned char, 4>> parse_v4(const std::string& host) {
  std::array<unsigned char, 4> b{};
  if (::inet_pton(AF_INET, host.c_str(), b.data()) != 1) return std::nullopt;
  return b;
}

std::optional<std::array<unsigned char, 16>> parse_v6(const std::string& host) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return std::nullopt;
  std::string inner = host.substr(1, host.size() - 2);
  std::array<unsigned char, 16> b{};
  if (::inet_pton(AF_INET6, inner.c_str(), b.data()) != 1) return std::nullopt;
  return b;
}

bool is_ip_literal(const std::string& host) {
  return parse_v4(host).has_value() || parse_v6(host).has_value();
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  constexpr std::string_view suffix = ".localhost";
  if (host.size() > suffix.size() && host.ends_with(suffix)) return true;
  if (auto v4 = parse_v4(host)) return (*v4)[0] == 127;
  if (auto v6 = parse_v6(host)) {
    return is_loopback(http::SocketAddress::ipv6(*v6, 0));
  }
  return false;
}

// Equal texts, in a time that does not depend on where they differ: a guessing client learns
// nothing from how long a refusal takes (only the length is not hidden).
bool same_secret(std::string_view given, std::string_view token) {
  return given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// Whether a Host names this machine or the gateway's own --host: a loopback name, an IP
// literal or the option's value.
bool host_is_own(const Authority& host, std::string_view host_option) {
  std::string option = to_ascii_lower(host_option);
  if (option.size() > 1 && option.back() == '.') option.pop_back();
  return is_loopback_host(host.host) || is_ip_literal(host.host) || host.host == option;
}

// Whether an Origin value names the same origin as `own`, the request's Host, on a gateway
// speaking `scheme`: the same scheme, the same port (the scheme's default where none is
// written) and the same host, any two loopback names counting as one.
bool same_origin(std::string_view origin, const Authority& own, std::string_view scheme) {
  auto parts = split_origin(origin);
  if (!parts || parts->scheme != scheme) return false;
  auto from = parse_authority(parts->authority);
  if (!from) return false;
  const unsigned default_port = scheme == "https" ? 443 : 80;
  if (from->port.value_or(default_port) != own.port.value_or(default_port)) return false;
  // Every loopback name reaches this machine alone: a page on "localhost" may talk to a
  // gateway addressed as 127.0.0.1 on the same port.
  return from->host == own.host || (is_loopback_host(from->host) && is_loopback_host(own.host));
}

}  // namespace

Policy policy_of(const AppState& state) {
  Policy p;
  p.token = state.token;
  p.trust_loopback = state.trust_loopback;
  p.host = state.host;
  p.tls = state.self_url && state.self_url->starts_with("https://");
  return p;
}

bool is_loopback(const http::SocketAddress& peer) {
  const auto& b = peer.bytes;
  if (!peer.v6) return b[0] == 127;
  bool zero10 = true;
  for (int i = 0; i < 10; ++i) zero10 = zero10 && b[i] == 0;
  if (!zero10) return false;
  if (b[10] == 0xff && b[11] == 0xff) return b[12] == 127;  // IPv4-mapped
  if (b[10] != 0 || b[11] != 0) return false;
  return b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;  // ::1
}

bool header_presents(std::string_view value, std::string_view token) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  auto space = value.find(' ');
  if (space == std::string_view::npos) return false;
  auto scheme = value.substr(0, space);
  if (!iequals_ascii(scheme, "token") && !iequals_ascii(scheme, "bearer")) return false;
  auto rest = value.substr(space + 1);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  return same_secret(rest, token);
}

bool query_presents(std::string_view query, std::string_view token) {
  for (;;) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    if (piece.starts_with("token=") && same_secret(piece.substr(6), token)) return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

Admission admit(const Policy& policy, const http::SocketAddress& peer,
                const http::Request& request) {
  if (policy.token) {
    auto header = request.headers().get("authorization");
    if ((header && header_presents(*header, *policy.token)) ||
        query_presents(request.query(), *policy.token)) {
      return Admission::token;
    }
  }
  if (policy.trust_loopback && is_loopback(peer)) return Admission::without_token;
  if (!policy.token) return Admission::without_token;
  return Admission::refused;
}

std::optional<OriginParts> split_origin(std::string_view origin) {
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const auto scheme = origin.substr(0, sep);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  auto authority = origin.substr(sep + 3);
  return OriginParts{scheme, authority.substr(0, authority.find('/'))};
}

bool is_cross_site(const http::Request& request, std::string_view host_option, bool tls) {
  // A browser always names the host it talks to; a request without one cannot be told apart
  // from a page of any site.
  auto host_header = request.headers().get("host");
  if (!host_header) return true;
  auto own = parse_authority(*host_header);
  // A page reached through a name of its own (DNS rebinding) carries that name as Host, with
  // or without an Origin: its same-origin reads would otherwise be answered.
  if (!own || !host_is_own(*own, host_option)) return true;
  auto origin = request.headers().get("origin");
  return origin && !same_origin(*origin, *own, tls ? "https" : "http");
}

boost::asio::awaitable<http::Response> auth_mw(const Policy& policy,
                                               const http::SocketAddress& peer,
                                               http::Request& request, const http::Handler& next) {
  auto admission = admit(policy, peer, request);
  if (admission == Admission::refused ||
      (admission == Admission::without_token && is_cross_site(request, policy.host, policy.tls))) {
    co_return api::err(403, "forbidden");
  }
  co_return co_await next(request);
}

}  // namespace tolvar::auth

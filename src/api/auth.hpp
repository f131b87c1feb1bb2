#pragma once
// The access check in front of every request: the access token (in an "authorization" header
// or a "token=" query piece), or a loopback peer under --trust-loopback, or open access when no
// token is configured. A request admitted without the token is refused when it comes from a
// web page of another origin (another port of this machine included), names no host, or names
// the gateway by a name that is not its own (DNS rebinding), so a page the user happens to open
// cannot drive a token-less gateway through the browser. Token comparisons take the same time
// wherever the texts differ.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/app_state.hpp"
#include "http/server.hpp"

namespace tolvar::auth {

// What the check needs to know, fixed at start-up.
struct Policy {
  std::optional<std::string> token;  // none: open access
  bool trust_loopback = false;
  // The --host value: a name that the Host header of a browser request may carry.
  std::string host = "127.0.0.1";
  bool tls = false;  // the gateway speaks https: the scheme of its own pages' origin
};

[[nodiscard]] Policy policy_of(const AppState& state);

// 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104; nothing else.
[[nodiscard]] bool is_loopback(const http::SocketAddress& peer);

// The "authorization" value passes: plain visible ASCII (tab allowed), scheme "token" or
// "bearer" in any letter case, one or more spaces, then exactly the token.
[[nodiscard]] bool header_presents(std::string_view authorization, std::string_view token);

// One "&"-separated piece of the raw query is exactly "token=" and the token (not decoded).
[[nodiscard]] bool query_presents(std::string_view raw_query, std::string_view token);

enum class Admission {
  token,          // the request presented the token
  without_token,  // open access, or a trusted loopback peer
  refused,
};

// The credential tests alone, in the order that decides.
[[nodiscard]] Admission admit(const Policy& policy, const http::SocketAddress& peer,
                              const http::Request& request);

// An Origin value "http://..." or "https://..." cut into its scheme and its authority (the
// text after "://" up to the first "/"). None for any other scheme, "null" included.
struct OriginParts {
  std::string_view scheme;
  std::string_view authority;
};
[[nodiscard]] std::optional<OriginParts> split_origin(std::string_view origin);

// A request that names no host, or whose "Host" is not a loopback name, an IP literal or
// `host_option` (a page reached through DNS rebinding), or that carries an "Origin" other than
// the gateway's own as its "Host" names it: scheme (https when `tls`), host and port, where
// every loopback name is the same host and an absent port is the scheme's default.
[[nodiscard]] bool is_cross_site(const http::Request& request, std::string_view host_option,
                                 bool tls);

// The whole decision: admitted requests go on to `next` unchanged, the others get 403
// {"message":"forbidden"} and their body is never read.
[[nodiscard]] boost::asio::awaitable<http::Response> auth_mw(const Policy& policy,
                                                             const http::SocketAddress& peer,
                                                             http::Request& request,
                                                             const http::Handler& next);

}  // namespace tolvar::auth

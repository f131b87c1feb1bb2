#pragma once
// Requests built in memory for the HTTP layer's unit tests: a body source that stands in for
// the transport, and a way to run one coroutine to its end.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <platform/json.hpp>

#include "http/server.hpp"

namespace tolvar::test_support {

// The transport's body: `announced` is the length the client declared (the transport refuses
// it past the limit without reading, as over the wire), `failure` a read that breaks off.
class FakeIo : public http::RequestIo {
 public:
  std::string body;
  std::optional<std::size_t> announced;
  std::optional<std::string> failure;
  int reads = 0;
  std::optional<std::size_t> limit_seen;

  boost::asio::awaitable<boost::system::result<std::string, http::BodyError>> read_body(
      std::size_t limit) override {
    ++reads;
    limit_seen = limit;
    if (failure) co_return http::BodyError(http::BodyError::Code::read_failed, *failure);
    if (announced.value_or(body.size()) > limit) {
      co_return http::BodyError(http::BodyError::Code::length_limit);
    }
    co_return body;
  }
};

inline http::SocketAddress loopback_peer() {
  return http::SocketAddress::ipv4({127, 0, 0, 1}, 40000);
}

// A request as a client sends it: with a "host" naming the loopback gateway unless `headers`
// name one (the access check refuses a request without).
inline http::Request make_request(std::string method, std::string target, FakeIo& io,
                                  http::Headers headers = {},
                                  http::SocketAddress peer = loopback_peer(),
                                  http::Protocol protocol = http::Protocol::http1) {
  if (!headers.contains("host")) headers.add("host", "127.0.0.1:8787");
  return http::Request(std::move(method), std::move(target), std::move(headers), peer, protocol,
                       &io);
}

// The "message" of a JSON error answer, or a text that shows the body when it has none.
inline std::string message_of(const http::Response& r) {
  auto v = platform::json::parse(r.body);
  if (!v || !v->find("message") || !v->find("message")->as_string()) {
    return "<no message: " + r.body + ">";
  }
  return std::string(*v->find("message")->as_string());
}

template <class T>
T run(boost::asio::awaitable<T> aw) {
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, std::move(aw), boost::asio::use_future);
  ctx.run();
  return fut.get();
}

}  // namespace tolvar::test_support

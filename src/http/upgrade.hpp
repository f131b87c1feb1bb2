#pragma once
// A connection taken over from the HTTP server for a WebSocket. Include this only where a
// WebSocket is served: it brings in Beast.
#include <memory>
#include <variant>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace tolvar::http {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// The upgrade request and the stream it came on, owned by the handler from now on. Hand
// `request` to `websocket::stream::async_accept`, which answers the handshake.
class Upgrade {
 public:
  Upgrade(std::variant<PlainStream, TlsStream> stream,
          boost::beast::http::request<boost::beast::http::empty_body> request,
          std::shared_ptr<void> lease = nullptr)
      : stream(std::move(stream)), request(std::move(request)), lease(std::move(lease)) {}

  std::variant<PlainStream, TlsStream> stream;
  boost::beast::http::request<boost::beast::http::empty_body> request;
  // Kept by the handler for as long as it serves the connection, and let go with what the
  // connection held: the server then gives the memory freed back to the system once it is
  // quiet, as after a request, though none may follow.
  std::shared_ptr<void> lease;
};

}  // namespace tolvar::http

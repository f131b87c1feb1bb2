#pragma once
// HTTP/2 connections through nghttp2's server session, and the per-connection bookkeeping
// the server's drain shares with the HTTP/1.1 side. Private to server.cpp and h2.cpp.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/server.hpp"
#include "http/upgrade.hpp"

namespace tolvar::http::detail {

// One accepted connection as the server sees it. Everything but `id` and `strand` is touched
// only on `strand`.
struct Connection {
  Connection(std::uint64_t id, boost::asio::strand<boost::asio::any_io_executor> strand,
             Limits limits)
      : id(id), strand(std::move(strand)), limits(limits) {}

  const std::uint64_t id;
  const boost::asio::strand<boost::asio::any_io_executor> strand;
  const Limits limits;
  bool draining = false;
  // Installed by the protocol serving the connection: finish politely, or close at once.
  std::function<void()> on_drain;
  std::function<void()> on_close;
  // Tells the server the connection is no longer its own (ended or upgraded).
  std::function<void()> leave;
  // Tells the server a request was answered. Set before serving starts; callable on any thread.
  std::function<void()> answered;
};

// Clears the connection's hooks and tells the server once that it left.
void leave_once(Connection& conn);

// Runs the handler; one that throws answers 500 instead of taking the connection down.
boost::asio::awaitable<Response> call_handler(const Handler& handler, Request& request);

// Waits until cancelled, then throws operation_aborted.
boost::asio::awaitable<void> until_cancelled();

// 1xx, 204 and 304 answers carry neither a body nor a content-length.
bool status_without_body(unsigned status);

}  // namespace tolvar::http::detail

namespace tolvar::http::h2 {

// The first bytes an HTTP/2 client sends.
inline constexpr std::string_view client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves one HTTP/2 connection until it ends; `initial` holds bytes already read from it.
boost::asio::awaitable<void> serve(PlainStream stream, boost::beast::flat_buffer initial,
                                   std::shared_ptr<detail::Connection> conn,
                                   std::shared_ptr<const Handler> handler, SocketAddress peer);
boost::asio::awaitable<void> serve(TlsStream stream, boost::beast::flat_buffer initial,
                                   std::shared_ptr<detail::Connection> conn,
                                   std::shared_ptr<const Handler> handler, SocketAddress peer);

}  // namespace tolvar::http::h2

#pragma once

// Private helpers of the socket servers.

#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pellum/wire.hpp>

#include "velkin/error.hpp"

namespace velkin::transport::detail {

namespace asio = boost::asio;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// One line on standard error, written with a single system call so that lines of concurrent
// tasks never interleave.
void print_line(std::string_view text);

// Why a connection ended: quiet when the peer closed it cleanly at a message boundary.
struct Ended {
  bool quiet = false;
  std::string text;
};

inline Ended ended_by(const pellum::wire::Error& e) {
  return Ended{e.kind() == pellum::wire::Error::Kind::Closed, e.message()};
}

inline Error error_of(const pellum::wire::Error& e) {
  return Error(e.message());
}

// Starts a detached coroutine whose failures (it should have none) are swallowed: nobody awaits
// a connection task, and an exception must not reach the runtime.
template <class Executor, class Awaitable>
void spawn_detached(const Executor& ex, Awaitable&& aw) {
  asio::co_spawn(ex, std::forward<Awaitable>(aw), [](std::exception_ptr) {});
}

}  // namespace velkin::transport::detail

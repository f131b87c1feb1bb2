#pragma once

// Waiting on several queues at once without losing an item: the receives run in parallel, the
// first to complete cancels the others, and whatever any of them received (a cancelled receive
// takes nothing, one that completed keeps its item) comes back. All start together, so none is
// favoured.

#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <platform/async/channel.hpp>

namespace velkin::engine::detail {

namespace asio = boost::asio;

// For each queue: nothing (not ready), or what its receive gave (nullopt: closed and drained).
template <class... Ts>
using Received = std::tuple<std::optional<std::optional<Ts>>...>;

// The group's result: the completion order, then (exception, value) for each receive; a receive
// without an exception completed.
template <std::size_t I, class Got, class Out>
void take_received(Got& got, Out& out) {
  if (!std::get<1 + 2 * I>(got)) std::get<I>(out).emplace(std::move(std::get<2 + 2 * I>(got)));
}

template <class... Ts, class Got, std::size_t... I>
Received<Ts...> take_all_received(Got& got, std::index_sequence<I...>) {
  Received<Ts...> out;
  (take_received<I>(got, out), ...);
  return out;
}

template <class... Ts>
asio::awaitable<Received<Ts...>> receive_any(platform::async::Receiver<Ts>&... queues) {
  auto ex = co_await asio::this_coro::executor;
  // Not a structured binding: g++ 12 mishandles those of non-trivial values from co_await.
  auto got = co_await asio::experimental::make_parallel_group(
                 asio::co_spawn(ex, queues.receive(), asio::deferred)...)
                 .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return take_all_received<Ts...>(got, std::index_sequence_for<Ts...>{});
}

}  // namespace velkin::engine::detail

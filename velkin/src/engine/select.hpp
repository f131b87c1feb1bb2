#pragma once

// Waiting on two queues at once without losing an item: both receives run in parallel, the first
// to complete cancels the other, and whatever either received (a cancelled receive takes nothing,
// one that completed keeps its item) comes back.

#include <optional>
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
template <class A, class B>
struct Either {
  std::optional<std::optional<A>> first;
  std::optional<std::optional<B>> second;
};

template <class A, class B>
asio::awaitable<Either<A, B>> receive_either(platform::async::Receiver<A>& a,
                                             platform::async::Receiver<B>& b) {
  auto ex = co_await asio::this_coro::executor;
  // Not a structured binding: g++ 12 mishandles those of non-trivial values from co_await.
  auto got = co_await asio::experimental::make_parallel_group(
                 asio::co_spawn(ex, a.receive(), asio::deferred),
                 asio::co_spawn(ex, b.receive(), asio::deferred))
                 .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  Either<A, B> out;
  if (!std::get<1>(got)) out.first = std::move(std::get<2>(got));
  if (!std::get<3>(got)) out.second = std::move(std::get<4>(got));
  co_return out;
}

}  // namespace velkin::engine::detail

// Waiting with a time limit.
//
// - `co_await receive_for(rx, 500ms)` receives like rx.receive() but gives up after the limit. A
//   message that arrives in the same turn as the time-out is still returned, never lost: the
//   receive and the timer run side by side and whatever the receive got comes back.
// - `co_await within(op(), 1s)` runs an awaitable and abandons it once the limit has passed
//   (its frame unwinds, so its guards run); none (false for an awaitable<void>) when it was
//   abandoned.
// - `co_await within_keeping(op(), 1s)` as `within`, but what the operation finished with comes
//   back even when the limit passed first in the same turn: an operation that takes something
//   (a message off a connection) never loses it to the time-out.
//
// Both run their two waits side by side in the caller's executor: call them from a coroutine on
// a strand (every task of spawn_task runs on one), as Asio's parallel groups require, so that
// the side that finishes first never cancels the other while that one runs on another thread.
#pragma once

#include <platform/async/channel.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace platform::async {

// What a receive with a time limit got.
template <class T>
struct Timed {
  enum class Status { received, closed, timed_out };
  Status status = Status::timed_out;
  std::optional<T> value;  // filled when received

  bool received() const noexcept { return status == Status::received; }
  bool closed() const noexcept { return status == Status::closed; }
  bool timed_out() const noexcept { return status == Status::timed_out; }
};

// The next message of `rx`, or closed (closed and drained), or timed_out after `limit`.
template <class T>
boost::asio::awaitable<Timed<T>> receive_for(Receiver<T>& rx,
                                             std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  using Status = typename Timed<T>::Status;
  if (auto now = rx.try_receive(); now.status != ReceiveStatus::empty) {
    if (now.status == ReceiveStatus::closed) co_return Timed<T>{Status::closed, std::nullopt};
    co_return Timed<T>{Status::received, std::move(now.value)};
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  // Not a structured binding: g++ 12 mishandles those of non-trivial values from co_await.
  auto got = co_await asio::experimental::make_parallel_group(
                 asio::co_spawn(ex, rx.receive(), asio::deferred), timer.async_wait(asio::deferred))
                 .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // A receive that completed keeps its message even when the timer finished first.
  if (!std::get<1>(got)) {
    auto& value = std::get<2>(got);
    if (!value) co_return Timed<T>{Status::closed, std::nullopt};
    co_return Timed<T>{Status::received, std::move(value)};
  }
  co_return Timed<T>{Status::timed_out, std::nullopt};
}

// The result of `op`, or none when `limit` passed first (the operation is then abandoned).
template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> op,
                                                std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto got = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (got.index() == 0) co_return std::optional<T>(std::move(std::get<0>(got)));
  co_return std::nullopt;
}

// The result of `op`, or none when `limit` passed first and `op`, told to stop, ended with an
// exception. An `op` that finished meanwhile, or that answers being told to stop with a value of
// its own (an error saying so), gives that value: its caller tells such a value apart.
template <class T>
boost::asio::awaitable<std::optional<T>> within_keeping(boost::asio::awaitable<T> op,
                                                        std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  // Not a structured binding: g++ 12 mishandles those of non-trivial values from co_await.
  auto got =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(op), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (std::get<1>(got)) {
    if (std::get<0>(got)[0] == 0) std::rethrow_exception(std::get<1>(got));
    co_return std::nullopt;
  }
  co_return std::optional<T>(std::move(std::get<2>(got)));
}

// The same for an operation without a result: whether it finished within `limit`.
inline boost::asio::awaitable<bool> within(boost::asio::awaitable<void> op,
                                           std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto got = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return got.index() == 0;
}

}  // namespace platform::async

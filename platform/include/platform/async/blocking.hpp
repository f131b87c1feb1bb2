// Running blocking functions on a thread pool from coroutines.
#pragma once

#include <platform/async/error.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace boost::asio {
class thread_pool;
}

namespace platform::async {

namespace detail {

// A call that must run exactly once on the pool; it catches everything itself.
struct BlockingCall {
  void* context;
  void (*run)(void*) noexcept;
};

// Runs `call` on `pool` and resumes on the awaiting coroutine's executor. Not cancellable: the
// call may use the caller's frame until it returns.
boost::asio::awaitable<void> run_blocking(boost::asio::any_io_executor pool, BlockingCall call);

template <class R, class F>
boost::system::result<R, Error> invoke_catching(F& fn) noexcept {
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return boost::system::result<R, Error>(boost::system::in_place_value, fn());
    }
  } catch (const std::exception& e) {
    return boost::system::result<R, Error>(boost::system::in_place_error,
                                           ErrorCode::blocking_failed, e.what());
  } catch (...) {
    return boost::system::result<R, Error>(boost::system::in_place_error,
                                           ErrorCode::blocking_failed);
  }
}

template <class R, class F>
boost::asio::awaitable<boost::system::result<R, Error>> spawn_blocking_on(
    boost::asio::any_io_executor pool, F fn) {
  std::optional<boost::system::result<R, Error>> out;
  auto call = [&]() noexcept { out.emplace(invoke_catching<R>(fn)); };
  const BlockingCall blocking{&call,
                              [](void* c) noexcept { (*static_cast<decltype(call)*>(c))(); }};
  co_await run_blocking(std::move(pool), blocking);
  co_return std::move(*out);
}

}  // namespace detail

// Runs `fn` (no arguments) on a thread pool — an asio::thread_pool, or an executor of one — and
// resumes on the awaiting coroutine's executor with what it returned. An exception thrown by `fn`
// becomes ErrorCode::blocking_failed carrying its text; nothing escapes.
//
// The wait cannot be cancelled: `fn` may refer to the caller's frame and to what its guards
// protect, so the caller stays suspended until `fn` has returned. A task aborted meanwhile stops
// at its next co_await.
template <class PoolOrExecutor, class F>
auto spawn_blocking(PoolOrExecutor&& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  static_assert(std::is_void_v<R> || std::is_object_v<R>, "return a value, not a reference");
  if constexpr (requires { pool.get_executor(); }) {
    return detail::spawn_blocking_on<R>(pool.get_executor(), std::move(fn));
  } else {
    return detail::spawn_blocking_on<R>(boost::asio::any_io_executor(pool), std::move(fn));
  }
}

// Waits, for at most `limit`, until `pool` has run all its work and its threads have ended. The
// awaiting coroutine's executor keeps running meanwhile, so jobs can still post their results to
// it. False when work is still running at the end (a call stuck in the kernel, say): the pool is
// then left as it is, its last job still running, and must not be waited for again. Call it once
// per pool, from outside the pool.
boost::asio::awaitable<bool> finished_within(std::shared_ptr<boost::asio::thread_pool> pool,
                                             std::chrono::milliseconds limit);

}  // namespace platform::async

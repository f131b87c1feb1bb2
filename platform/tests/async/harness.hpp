// Runs test coroutines on a real io_context, single- or multi-threaded, under a watchdog.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

// ASSERT_TRUE for coroutine bodies, which cannot `return`.
#define CO_ASSERT_TRUE(cond)                        \
  if (!(cond)) {                                    \
    ADD_FAILURE() << "expected to be true: " #cond; \
    co_return;                                      \
  } else                                            \
    (void)0

namespace async_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// The io_context executor of the running test (no strand): tasks spawned on it run in parallel.
inline asio::any_io_executor& io_executor() {
  static asio::any_io_executor ex;
  return ex;
}

// Spawns `body()` on a strand of an io_context run by `threads` threads and returns when it has
// finished and the context ran out of work. Tasks the body spawns on its own executor are
// serialized with it (deterministic order, whatever the thread count); tasks spawned on
// io_executor() run in parallel. A failure escaping the body fails the test; so does a body that
// has not finished after `limit` (generous: the machine may be loaded), which stops the context.
template <class F>
void run_io(int threads, F body, std::chrono::seconds limit = std::chrono::seconds(120)) {
  asio::io_context io(threads);
  io_executor() = io.get_executor();
  std::exception_ptr failure;
  bool finished = false;
  bool timed_out = false;
  auto guard_strand = asio::make_strand(io);
  asio::steady_timer guard(guard_strand, limit);
  guard.async_wait([&](boost::system::error_code ec) {
    if (!ec) {
      timed_out = true;
      io.stop();
    }
  });
  asio::co_spawn(asio::make_strand(io), body, [&](std::exception_ptr e) {
    failure = e;
    finished = true;
    asio::post(guard_strand, [&] { guard.cancel(); });
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) {
    pool.emplace_back([&] { io.run(); });
  }
  io.run();
  for (auto& t : pool) {
    t.join();
  }
  io_executor() = asio::any_io_executor();
  ASSERT_FALSE(timed_out) << "the test body did not finish in time";
  ASSERT_TRUE(finished);
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      FAIL() << "the test body threw: " << e.what();
    }
  }
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A few turns of the body's strand: every task spawned on it so far runs up to its first real wait
// (the tasks here reach their wait without any intermediate hop).
inline asio::awaitable<void> settle(int turns = 8) {
  for (int i = 0; i < turns; ++i) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

// True when `aw` threw operation_aborted.
template <class T>
asio::awaitable<bool> aborted(asio::awaitable<T> aw) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(aw);
    } else {
      [[maybe_unused]] T got = co_await std::move(aw);
    }
  } catch (const boost::system::system_error& e) {
    co_return e.code() == asio::error::operation_aborted;
  }
  co_return false;
}

}  // namespace async_test

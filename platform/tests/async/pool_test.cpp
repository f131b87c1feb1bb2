// Waiting for a blocking pool to finish, with a bound for work that never does.
#include <platform/async/blocking.hpp>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "harness.hpp"

#include <atomic>
#include <future>
#include <memory>

namespace {

using namespace async_test;
using platform::async::finished_within;
using platform::async::spawn_blocking;

asio::awaitable<void> job(std::shared_ptr<asio::thread_pool> pool, std::atomic<int>* done) {
  co_await spawn_blocking(*pool, [] { std::this_thread::sleep_for(20ms); });
  ++*done;
}

TEST(FinishedWithin, WaitsForQueuedWorkThatPostsBack) {
  std::atomic<int> done{0};
  run_io(2, [&done]() -> asio::awaitable<void> {
    auto pool = std::make_shared<asio::thread_pool>(2);
    // Jobs still queued when the wait begins run, and resume their callers on this context.
    for (int i = 0; i < 8; ++i) asio::co_spawn(io_executor(), job(pool, &done), asio::detached);
    CO_ASSERT_TRUE(co_await finished_within(pool, 60s));
  });
  EXPECT_EQ(done.load(), 8);  // run_io returns once the context ran out of work
}

TEST(FinishedWithin, GivesUpOnWorkThatNeverEnds) {
  std::promise<void> release;
  auto stuck = release.get_future().share();
  run_io(1, [stuck]() -> asio::awaitable<void> {
    auto pool = std::make_shared<asio::thread_pool>(1);
    asio::post(*pool, [stuck] { stuck.wait(); });
    // The work is released only after this returns: waiting for it would never end.
    auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(co_await finished_within(pool, 200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  });
  release.set_value();  // the joining thread then ends, and with it the pool
}

}  // namespace

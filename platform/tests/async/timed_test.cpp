// Waits with a time limit: a receive that gives up, and an operation abandoned at its limit.
#include <platform/async/timed.hpp>

#include "harness.hpp"

#include <atomic>
#include <optional>

namespace {

using namespace async_test;
using platform::async::channel;
using platform::async::receive_for;
using platform::async::within;
using platform::async::within_keeping;

TEST(Timed, ReceiveForTellsMessagesClosingAndTimeOutsApart) {
  run_io(2, []() -> asio::awaitable<void> {
    auto ends = channel<int>(4);
    auto& [tx, rx] = ends;
    EXPECT_TRUE(tx.try_send(1).sent());
    auto got = co_await receive_for(rx, 10s);
    CO_ASSERT_TRUE(got.received());
    EXPECT_EQ(got.value, 1);

    auto nothing = co_await receive_for(rx, 20ms);
    EXPECT_TRUE(nothing.timed_out());
    EXPECT_FALSE(nothing.value.has_value());

    // A message sent while the receive waits arrives; the timer is let go.
    auto late = [&ends]() -> asio::awaitable<void> {
      co_await sleep_for(20ms);
      EXPECT_TRUE(ends.first.try_send(2).sent());
    };
    auto both = co_await (late() && receive_for(rx, 30s));
    EXPECT_TRUE(both.received());
    EXPECT_EQ(both.value, 2);

    EXPECT_TRUE(tx.try_send(3).sent());
    tx.close();
    auto last = co_await receive_for(rx, 10s);
    EXPECT_EQ(last.value, 3);  // closing loses nothing queued
    EXPECT_TRUE((co_await receive_for(rx, 10s)).closed());
  });
}

// Many receives racing their time-outs against sends: every message is received exactly once.
TEST(Timed, AReceiveThatTimesOutNeverLosesAMessage) {
  run_io(2, []() -> asio::awaitable<void> {
    constexpr int total = 2000;
    auto ends = channel<int>(8);
    auto producer = [&ends]() -> asio::awaitable<void> {
      for (int i = 0; i < total; ++i) {
        auto sent = co_await ends.first.send(i);
        EXPECT_TRUE(sent.sent());
        if (i % 16 == 0) co_await sleep_for(std::chrono::microseconds(50));
      }
    };
    auto consumer = [&ends]() -> asio::awaitable<void> {
      int next = 0;
      while (next < total) {
        auto got = co_await receive_for(ends.second, std::chrono::microseconds(30));
        if (got.timed_out()) continue;
        CO_ASSERT_TRUE(got.received());
        EXPECT_EQ(got.value, next);
        ++next;
      }
    };
    co_await (producer() && consumer());
  });
}

// Sleeps far past any limit of these tests; `unwound` is set once its frame unwinds.
asio::awaitable<int> outlives_its_limit(std::shared_ptr<std::atomic<bool>> unwound) {
  struct Guard {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Guard() { *flag = true; }
  } guard{std::move(unwound)};
  co_await sleep_for(30s);
  co_return 1;
}

TEST(Timed, WithinAbandonsWhatOutlivesItsLimit) {
  run_io(2, []() -> asio::awaitable<void> {
    auto quick = []() -> asio::awaitable<int> { co_return 7; };
    EXPECT_EQ(co_await within(quick(), 10s), std::optional<int>(7));

    auto unwound = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(co_await within(outlives_its_limit(unwound), 20ms), std::nullopt);
    EXPECT_TRUE(*unwound);  // its frame unwound: its guards ran

    auto done = []() -> asio::awaitable<void> { co_return; };
    EXPECT_TRUE(co_await within(done(), 10s));
    auto never = []() -> asio::awaitable<void> { co_await sleep_for(30s); };
    EXPECT_FALSE(co_await within(never(), 20ms));
  });
}

// An operation that has taken something by the time its limit passes hands it over: `within`
// would drop it with the operation.
TEST(Timed, WithinKeepingGivesWhatTheOperationTookAtItsLimit) {
  run_io(2, []() -> asio::awaitable<void> {
    auto taken = std::make_shared<std::atomic<int>>(0);
    // Takes an item at 40 ms, past a limit of 10 ms, and cannot be stopped before (as an
    // operation that had taken it already when told to stop).
    auto take = [taken]() -> asio::awaitable<int> {
      co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
      co_await sleep_for(40ms);
      ++*taken;
      co_return 5;
    };
    EXPECT_EQ(co_await within(take(), 10ms), std::nullopt);
    EXPECT_EQ(*taken, 1);  // taken, and lost with the operation
    EXPECT_EQ(co_await within_keeping(take(), 10ms), std::optional<int>(5));
    EXPECT_EQ(*taken, 2);

    auto quick = []() -> asio::awaitable<int> { co_return 7; };
    EXPECT_EQ(co_await within_keeping(quick(), 10s), std::optional<int>(7));
    auto unwound = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(co_await within_keeping(outlives_its_limit(unwound), 20ms), std::nullopt);
    EXPECT_TRUE(*unwound);
  });
}

}  // namespace

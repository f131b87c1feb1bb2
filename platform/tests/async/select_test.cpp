#include <platform/async/notify.hpp>
#include <platform/async/select.hpp>

#include "harness.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace async_test;
using namespace platform::async;
using Clock = std::chrono::steady_clock;

// Plain coroutines, not capturing lambdas: g++ 12 miscompiles those created inside coroutines.
template <class T>
asio::awaitable<void> send_later(Sender<T> tx, T value, std::chrono::milliseconds after) {
  co_await sleep_for(after);
  (void)co_await tx.send(std::move(value));
}

// A receiver with a message, a closed one and a moved-from one are ready at once, and the wait
// takes nothing; a ready source wins over a deadline that has passed.
TEST(ReadyAny, ReadyAtOnceTakesNothing) {
  run_io(1, []() -> asio::awaitable<void> {
    auto [tx1, rx1] = channel<int>(4);
    auto [tx2, rx2] = channel<int>(4);
    EXPECT_TRUE(tx2.try_send(7).sent());
    EXPECT_EQ(co_await ready_any(Clock::now() - 1s, rx1, rx2), std::optional<std::size_t>(1));
    EXPECT_EQ(rx2.try_receive().value, std::optional<int>(7));

    tx1.close();
    EXPECT_EQ(co_await ready_any(std::nullopt, rx2, rx1), std::optional<std::size_t>(1));
    auto gone = std::move(rx2);
    EXPECT_EQ(co_await ready_any(std::nullopt, rx2), std::optional<std::size_t>(0));
  });
}

// Waits until a message arrives on either receiver; the losing wait is withdrawn, so that both
// channels go on serving receives and sends as before.
TEST(ReadyAny, WakesOnTheFirstMessage) {
  run_io(2, []() -> asio::awaitable<void> {
    auto [tx1, rx1] = channel<int>(1);
    auto [tx2, rx2] = channel<std::string>(1);
    for (int round = 0; round < 50; ++round) {
      const bool second = round % 2 == 1;
      if (second) {
        asio::co_spawn(io_executor(), send_later<std::string>(tx2, "x", 1ms), asio::detached);
      } else {
        asio::co_spawn(io_executor(), send_later(tx1, round, 1ms), asio::detached);
      }
      auto ready = co_await ready_any(std::nullopt, rx1, rx2);
      CO_ASSERT_TRUE(ready.has_value());
      EXPECT_EQ(*ready, second ? 1u : 0u);
      if (second) {
        EXPECT_EQ(rx2.try_receive().value, std::optional<std::string>("x"));
      } else {
        EXPECT_EQ(rx1.try_receive().value, std::optional<int>(round));
      }
    }
    // Both channels are as new: a full buffer refuses, a receive gets what was sent.
    EXPECT_TRUE(tx1.try_send(1).sent());
    EXPECT_EQ(tx1.try_send(2).status, SendStatus::full);
    EXPECT_EQ(co_await rx1.receive(), std::optional<int>(1));
  });
}

TEST(ReadyAny, DeadlinePasses) {
  run_io(2, []() -> asio::awaitable<void> {
    auto [tx, rx] = channel<int>(1);
    const auto start = Clock::now();
    EXPECT_EQ(co_await ready_any(start + 20ms, rx), std::nullopt);
    EXPECT_GE(Clock::now() - start, 20ms);
    // The withdrawn wait left the channel working, and a later deadline does not fire early.
    asio::co_spawn(io_executor(), send_later(tx, 3, 5ms), asio::detached);
    EXPECT_EQ(co_await ready_any(Clock::now() + 100s, rx), std::optional<std::size_t>(0));
    EXPECT_EQ(co_await rx.receive(), std::optional<int>(3));
  });
}

// A cancelled wait throws operation_aborted and takes nothing, whether the message came before
// the cancellation reached it or not.
TEST(ReadyAny, CancelledWaitTakesNothing) {
  run_io(2, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = channel<int>(2);
    for (bool value_first : {false, true}) {
      asio::cancellation_signal signal;
      Notify done;
      bool was_aborted = false;
      asio::co_spawn(ex, aborted(ready_any(Clock::now() + 100s, rx)),
                     asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, bool a) {
                       was_aborted = a;
                       done.notify_one();
                     }));
      co_await settle();
      if (value_first) {
        EXPECT_TRUE(tx.try_send(5).sent());
      }
      signal.emit(asio::cancellation_type::terminal);
      co_await done.notified();
      // Granted first, the wait completes normally; cancelled first, it is aborted.
      EXPECT_EQ(was_aborted, !value_first);
      EXPECT_TRUE(tx.try_send(6).sent());
      if (value_first) {
        EXPECT_EQ(co_await rx.receive(), std::optional<int>(5));
      }
      EXPECT_EQ(co_await rx.receive(), std::optional<int>(6));
    }
    // Raced with a timer, the wait loses cleanly.
    auto raced = co_await (ready_any(std::nullopt, rx) || sleep_for(5ms));
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_TRUE(tx.try_send(8).sent());
    EXPECT_EQ(co_await rx.receive(), std::optional<int>(8));
  });
}

// A wait run outside a strand: a source ready at once completes it while the later sources are
// still being registered, and the waiting coroutine may go on meanwhile on another thread.
asio::awaitable<void> waits_ready_at_once() {
  auto [tx, ready] = channel<int>(1);
  auto [tx1, rx1] = channel<int>(1);
  auto [tx2, rx2] = channel<int>(1);
  auto [tx3, rx3] = channel<int>(1);
  auto [tx4, rx4] = channel<int>(1);
  auto [tx5, rx5] = channel<int>(1);
  auto [tx6, rx6] = channel<int>(1);
  EXPECT_TRUE(tx.try_send(1).sent());
  for (int round = 0; round < 5000; ++round) {
    auto got = co_await ready_any(std::nullopt, ready, rx1, rx2, rx3, rx4, rx5, rx6);
    CO_ASSERT_TRUE(got == std::optional<std::size_t>(0));
  }
}

TEST(ReadyAny, ReadyAtOnceWhileLaterSourcesRegister) {
  run_io(4, []() -> asio::awaitable<void> {
    co_await asio::co_spawn(io_executor(), waits_ready_at_once(), asio::use_awaitable);
  });
}

// Producers on foreign threads feed two channels while one consumer waits on both: every message
// arrives, each channel's in order, and no wake-up is lost.
TEST(ReadyAny, ManyProducersNoLostWakeUp) {
  run_io(4, []() -> asio::awaitable<void> {
    constexpr int kEach = 3000;
    auto [tx1, rx1] = channel<int>(8);
    auto [tx2, rx2] = channel<int>(unbounded);
    std::vector<std::thread> threads;
    threads.emplace_back([mine = std::move(tx1)] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(mine.send_blocking(i).sent());
    });
    threads.emplace_back([mine = std::move(tx2)] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(mine.try_send(i).sent());
    });
    int next1 = 0;
    int next2 = 0;
    bool open1 = true;
    bool open2 = true;
    while (open1 || open2) {
      (void)co_await ready_any(Clock::now() + 60s, rx1, rx2);
      for (;;) {
        auto r = rx1.try_receive();
        if (r.status == ReceiveStatus::closed) open1 = false;
        if (!r.value) break;
        EXPECT_EQ(*r.value, next1++);
      }
      for (;;) {
        auto r = rx2.try_receive();
        if (r.status == ReceiveStatus::closed) open2 = false;
        if (!r.value) break;
        EXPECT_EQ(*r.value, next2++);
      }
    }
    EXPECT_EQ(next1, kEach);
    EXPECT_EQ(next2, kEach);
    for (auto& t : threads) t.join();
  });
}

}  // namespace

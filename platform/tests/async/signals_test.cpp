// Notify, the watch cell and oneshot replies.
#include <platform/async/notify.hpp>
#include <platform/async/oneshot.hpp>
#include <platform/async/task.hpp>
#include <platform/async/watch.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "harness.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace async_test;
using platform::async::ErrorCode;
using platform::async::Notify;
using platform::async::oneshot;
using platform::async::spawn_task;
using platform::async::TaskHandle;
using platform::async::TaskOutcome;
using platform::async::watch_channel;
using platform::async::WatchResult;

// Waits for `n` without giving up: true when it was notified within a generous limit.
asio::awaitable<bool> gets_notified(Notify& n, std::chrono::milliseconds limit = 10s) {
  auto r = co_await (n.notified() || sleep_for(limit));
  co_return r.index() == 0;
}

TEST(Notify, StoresOnePermit) {
  run_io(1, []() -> asio::awaitable<void> {
    Notify n;
    n.notify_one();
    n.notify_one();  // still one permit
    EXPECT_TRUE(co_await gets_notified(n));
    EXPECT_FALSE(co_await gets_notified(n, 10ms));
    n.notify_one();
    EXPECT_TRUE(co_await gets_notified(n));
  });
}

TEST(Notify, WakesWaitersInOrderAndSkipsCancelledOnes) {
  run_io(4, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Notify n;
    std::vector<int> woken;
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 4; ++i) {
      tasks.push_back(spawn_task(ex, [&, i]() -> asio::awaitable<void> {
        co_await n.notified();
        woken.push_back(i);
      }));
      co_await settle();
    }
    tasks[1].abort();
    EXPECT_EQ(co_await tasks[1].join(), TaskOutcome::aborted);
    for (int i = 0; i < 3; ++i) {
      n.notify_one();
      co_await settle();
    }
    for (auto& t : tasks) {
      co_await t.join();
    }
    EXPECT_EQ(woken, (std::vector<int>{0, 2, 3}));
    EXPECT_FALSE(co_await gets_notified(n, 10ms)) << "no permit left over";
  });
}

// A wait cancelled by `||` does not consume the notification that comes after it, and one that
// was granted but cancelled before it resumed passes the notification on.
TEST(Notify, CancelledWaitNeverConsumes) {
  run_io(1, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Notify n;
    EXPECT_FALSE(co_await gets_notified(n, 5ms));
    n.notify_one();
    EXPECT_TRUE(co_await gets_notified(n));

    asio::cancellation_signal signal;
    Notify done;
    bool was_aborted = false;
    asio::co_spawn(ex, aborted(n.notified()),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, bool a) {
                     was_aborted = a;
                     done.notify_one();
                   }));
    co_await settle();
    n.notify_one();  // granted to the waiter; its completion is posted, not yet run
    signal.emit(asio::cancellation_type::terminal);
    co_await done.notified();
    EXPECT_TRUE(was_aborted);
    EXPECT_TRUE(co_await gets_notified(n, 10ms)) << "the permit was passed on";
  });
}

TEST(Notify, DestroyedWhileWaitedOn) {
  run_io(4, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto n = std::make_unique<Notify>();
    bool was_aborted = false;
    TaskHandle t = spawn_task(
        ex, [&]() -> asio::awaitable<void> { was_aborted = co_await aborted(n->notified()); });
    co_await settle();
    n.reset();
    co_await t.join();
    EXPECT_TRUE(was_aborted);
  });
}

// notify_one from threads that run no executor.
TEST(Notify, FromForeignThreads) {
  run_io(4, []() -> asio::awaitable<void> {
    Notify n;
    for (int i = 0; i < 50; ++i) {
      std::thread t([&] { n.notify_one(); });
      EXPECT_TRUE(co_await gets_notified(n));
      t.join();
    }
  });
}

TEST(Watch, ChangesAreSeenOnce) {
  run_io(1, []() -> asio::awaitable<void> {
    auto [tx, rx] = watch_channel<std::string>("a");
    EXPECT_EQ(rx.borrow(), "a");
    auto first = co_await (rx.changed() || sleep_for(5ms));
    EXPECT_EQ(first.index(), 1u) << "the initial value counts as seen";
    tx.send("b");
    tx.send("c");  // both sends are one change for a receiver that was not looking
    EXPECT_EQ(co_await rx.changed(), WatchResult::changed);
    EXPECT_EQ(rx.borrow(), "c");
    auto again = co_await (rx.changed() || sleep_for(5ms));
    EXPECT_EQ(again.index(), 1u);
  });
}

TEST(Watch, SenderEndIsReportedAfterTheLastValue) {
  run_io(1, []() -> asio::awaitable<void> {
    auto [tx, rx] = watch_channel<bool>(false);
    auto copy = rx;
    {
      auto sender = std::move(tx);
      sender.send(true);
    }
    EXPECT_EQ(co_await rx.changed(), WatchResult::changed);
    EXPECT_TRUE(rx.borrow());
    EXPECT_EQ(co_await rx.changed(), WatchResult::closed);
    EXPECT_EQ(co_await rx.changed(), WatchResult::closed);
    EXPECT_EQ(co_await copy.changed(), WatchResult::changed) << "each copy has its own record";
    EXPECT_EQ(co_await copy.changed(), WatchResult::closed);
  });
}

// Every receiver waiting on any thread wakes up; the shutdown-flag pattern.
TEST(Watch, OneSendWakesEveryReceiver) {
  run_io(4, []() -> asio::awaitable<void> {
    auto [tx, rx] = watch_channel<bool>(false);
    std::atomic<int> saw_true{0};
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 16; ++i) {
      tasks.push_back(
          spawn_task(io_executor(), [&saw_true, r = rx]() mutable -> asio::awaitable<void> {
            while (!r.borrow()) {
              if (co_await r.changed() == WatchResult::closed) {
                co_return;
              }
            }
            ++saw_true;
          }));
    }
    tx.send(true);
    for (auto& t : tasks) {
      EXPECT_EQ(co_await t.join(), TaskOutcome::completed);
    }
    EXPECT_EQ(saw_true, 16);
  });
}

TEST(Watch, CancelledWaitMarksNothingSeen) {
  run_io(1, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = watch_channel<int>(0);
    asio::cancellation_signal signal;
    Notify done;
    asio::co_spawn(ex, aborted(rx.changed()),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, bool a) {
                     EXPECT_TRUE(a);
                     done.notify_one();
                   }));
    co_await settle();
    tx.send(1);  // wakes the waiter, which is cancelled before it resumes
    signal.emit(asio::cancellation_type::terminal);
    co_await done.notified();
    EXPECT_EQ(co_await rx.changed(), WatchResult::changed) << "value 1 is still unseen";
    EXPECT_EQ(rx.borrow(), 1);
  });
}

TEST(Oneshot, SendBeforeAndAfterReceive) {
  run_io(2, []() -> asio::awaitable<void> {
    {
      auto [tx, rx] = oneshot<std::unique_ptr<int>>();
      EXPECT_TRUE(tx.send(std::make_unique<int>(7)));
      auto r = co_await rx.receive();
      CO_ASSERT_TRUE(r.has_value());
      EXPECT_EQ(**r, 7);
      auto again = co_await rx.receive();
      CO_ASSERT_TRUE(again.has_error());
      EXPECT_EQ(again.error().code(), ErrorCode::sender_dropped);
    }
    for (int i = 0; i < 20; ++i) {
      auto [tx, rx] = oneshot<std::string>();
      std::thread t([tx = std::move(tx), i]() mutable { tx.send("reply " + std::to_string(i)); });
      auto r = co_await rx.receive();
      t.join();
      CO_ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, "reply " + std::to_string(i));
    }
  });
}

// Dropping the sender without sending, on a foreign thread, wakes the receiver with an error.
TEST(Oneshot, SenderDroppedWakesTheReceiver) {
  run_io(2, []() -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      auto [tx, rx] = oneshot<int>();
      std::thread t([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
      auto r = co_await rx.receive();
      t.join();
      CO_ASSERT_TRUE(r.has_error());
      EXPECT_EQ(r.error().code(), ErrorCode::sender_dropped);
      EXPECT_EQ(r.error().message(), "sender dropped");
    }
  });
}

TEST(Oneshot, ReceiverGoneMakesSendFail) {
  auto [tx, rx] = oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(tx.send(2)) << "used up";
}

// A cancelled receive leaves the value for the next one, also when the value arrived first.
TEST(Oneshot, CancelledReceiveLeavesTheValue) {
  run_io(1, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = oneshot<int>();
    auto timed = co_await (rx.receive() || sleep_for(5ms));
    EXPECT_EQ(timed.index(), 1u);

    asio::cancellation_signal signal;
    Notify done;
    asio::co_spawn(ex, aborted(rx.receive()),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, bool a) {
                     EXPECT_TRUE(a);
                     done.notify_one();
                   }));
    co_await settle();
    EXPECT_TRUE(tx.send(5));
    signal.emit(asio::cancellation_type::terminal);
    co_await done.notified();
    auto r = co_await rx.receive();
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 5);
  });
}

// The receiver destroyed while a receive waits on it: the receive is aborted, not left hanging.
TEST(Oneshot, ReceiverDestroyedWhileWaitedOn) {
  run_io(2, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = oneshot<int>();
    auto receiver = std::make_unique<decltype(rx)>(std::move(rx));
    bool was_aborted = false;
    TaskHandle t = spawn_task(ex, [&]() -> asio::awaitable<void> {
      was_aborted = co_await aborted(receiver->receive());
    });
    co_await settle();
    receiver.reset();
    co_await t.join();
    EXPECT_TRUE(was_aborted);
    EXPECT_FALSE(tx.send(1));
  });
}

// A thread outside the runtime waits on a reply sent from a coroutine, or on a sender dropped.
TEST(Oneshot, BlockingReceiveOnAForeignThread) {
  run_io(2, []() -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      auto [tx, rx] = oneshot<std::string>();
      std::optional<std::string> got;
      std::thread t([rx = std::move(rx), &got]() mutable {
        auto r = rx.receive_blocking();
        if (r) got = *r;
      });
      if (i % 2 == 0) co_await settle();  // the thread may or may not wait already
      EXPECT_TRUE(tx.send("reply " + std::to_string(i)));
      t.join();
      EXPECT_EQ(got, "reply " + std::to_string(i));
    }
    auto [tx, rx] = oneshot<int>();
    std::optional<ErrorCode> code;
    std::thread t([rx = std::move(rx), &code]() mutable {
      auto r = rx.receive_blocking();
      if (r.has_error()) code = r.error().code();
    });
    co_await settle();
    { auto gone = std::move(tx); }
    t.join();
    EXPECT_EQ(code, ErrorCode::sender_dropped);
  });
}

}  // namespace

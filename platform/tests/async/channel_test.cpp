// The channel: order, back-pressure, closing, cancellation, destruction while waited on.
#include <platform/async/channel.hpp>
#include <platform/async/notify.hpp>
#include <platform/async/task.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "harness.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace async_test;
using platform::async::channel;
using platform::async::Notify;
using platform::async::Receiver;
using platform::async::ReceiveStatus;
using platform::async::Sender;
using platform::async::SendStatus;
using platform::async::spawn_task;
using platform::async::TaskHandle;
using platform::async::TaskOutcome;
using platform::async::unbounded;

TEST(Channel, TrySendAndTryReceive) {
  auto [tx, rx] = channel<std::unique_ptr<int>>(2);
  EXPECT_EQ(rx.try_receive().status, ReceiveStatus::empty);
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(1)).sent());
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(2)).sent());
  auto full = tx.try_send(std::make_unique<int>(3));
  EXPECT_EQ(full.status, SendStatus::full);
  ASSERT_TRUE(full.value && *full.value) << "the value comes back";
  EXPECT_EQ(**full.value, 3);

  auto first = rx.try_receive();
  ASSERT_EQ(first.status, ReceiveStatus::received);
  EXPECT_EQ(**first.value, 1);
  EXPECT_TRUE(tx.try_send(std::move(*full.value)).sent());
  for (int want : {2, 3}) {
    auto r = rx.try_receive();
    ASSERT_EQ(r.status, ReceiveStatus::received);
    EXPECT_EQ(**r.value, want);
  }
  EXPECT_EQ(rx.try_receive().status, ReceiveStatus::empty);

  auto [one_tx, one_rx] = channel<int>(0);  // taken as 1
  EXPECT_TRUE(one_tx.try_send(1).sent());
  EXPECT_EQ(one_tx.try_send(2).status, SendStatus::full);

  auto [utx, urx] = channel<int>(unbounded);
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(utx.try_send(i).sent());
  }
  for (int i = 0; i < 10000; ++i) {
    auto r = urx.try_receive();
    ASSERT_EQ(r.value, std::optional<int>(i));
  }
}

// Regression: a cancelled receive must leave a buffered channel buffered (try_send keeps working),
// whether it was cancelled while queued or after a message was granted to it, in which case the
// message stays first in the queue.
TEST(Channel, CancelledReceiveLeavesTheChannelWorking) {
  run_io(2, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = channel<int>(2);
    auto timed = co_await (rx.receive() || sleep_for(5ms));
    EXPECT_EQ(timed.index(), 1u);
    EXPECT_TRUE(tx.try_send(1).sent());
    EXPECT_TRUE(tx.try_send(2).sent());
    EXPECT_EQ(tx.try_send(3).status, SendStatus::full);
    EXPECT_EQ(co_await rx.receive(), std::optional<int>(1));
    EXPECT_EQ(co_await rx.receive(), std::optional<int>(2));

    for (bool value_first : {false, true}) {
      asio::cancellation_signal signal;
      Notify done;
      bool was_aborted = false;
      asio::co_spawn(ex, aborted(rx.receive()),
                     asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, bool a) {
                       was_aborted = a;
                       done.notify_one();
                     }));
      co_await settle();
      if (value_first) {
        EXPECT_TRUE(tx.try_send(5).sent());  // granted to the receive; it has not resumed yet
      }
      signal.emit(asio::cancellation_type::terminal);
      co_await done.notified();
      EXPECT_TRUE(was_aborted) << value_first;
      EXPECT_TRUE(tx.try_send(6).sent());
      if (value_first) {
        EXPECT_EQ(co_await rx.receive(), std::optional<int>(5)) << "still first";
      }
      EXPECT_EQ(co_await rx.receive(), std::optional<int>(6));
      EXPECT_EQ(rx.try_receive().status, ReceiveStatus::empty);
    }
  });
}

// Regression: closing keeps what is buffered for the receiver, whichever side closes; sends fail
// afterwards with their values given back, and a receive waiting on an empty channel ends.
TEST(Channel, CloseKeepsBufferedMessages) {
  struct Case {
    const char* name;
    std::function<void(Sender<std::string>&, Receiver<std::string>&)> close;
  };
  const std::vector<Case> cases = {
      {"sender", [](auto& tx, auto&) { tx.close(); }},
      {"another sender", [](auto& tx, auto&) { Sender<std::string>(tx).close(); }},
      {"receiver", [](auto&, auto& rx) { rx.close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_io(2, [&]() -> asio::awaitable<void> {
      auto [tx, rx] = channel<std::string>(4);
      EXPECT_TRUE(tx.try_send("a").sent());
      EXPECT_TRUE(tx.try_send("b").sent());
      c.close(tx, rx);
      auto refused = tx.try_send("c");
      EXPECT_EQ(refused.status, SendStatus::closed);
      EXPECT_EQ(refused.value, std::optional<std::string>("c"));
      auto refused_wait = co_await tx.send("d");
      EXPECT_EQ(refused_wait.status, SendStatus::closed);
      EXPECT_EQ(refused_wait.value, std::optional<std::string>("d"));
      EXPECT_EQ(co_await rx.receive(), std::optional<std::string>("a"));
      EXPECT_EQ(rx.try_receive().value, std::optional<std::string>("b"));
      EXPECT_EQ(rx.try_receive().status, ReceiveStatus::closed);
      EXPECT_EQ(co_await rx.receive(), std::nullopt);
    });
    run_io(2, [&]() -> asio::awaitable<void> {
      auto ch = channel<std::string>(4);
      auto& rx = ch.second;
      std::optional<std::string> got = "unset";
      TaskHandle t = spawn_task(co_await asio::this_coro::executor,
                                [&]() -> asio::awaitable<void> { got = co_await rx.receive(); });
      co_await settle();
      EXPECT_FALSE(t.is_finished());
      c.close(ch.first, rx);
      EXPECT_EQ(co_await t.join(), TaskOutcome::completed);
      EXPECT_EQ(got, std::nullopt);
    });
  }
}

// Regression: closing completes the senders that wait for room, with their values; closing by
// either side leaves the buffered message for the receiver.
TEST(Channel, CloseCompletesWaitingSenders) {
  enum class How { sender_close, receiver_close, receiver_dropped };
  for (How how : {How::sender_close, How::receiver_close, How::receiver_dropped}) {
    SCOPED_TRACE(static_cast<int>(how));
    run_io(4, [how]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto ch = channel<std::string>(1);
      auto& tx = ch.first;
      auto rx = std::make_unique<Receiver<std::string>>(std::move(ch.second));
      EXPECT_TRUE(tx.try_send("kept").sent());
      std::vector<std::optional<std::string>> given_back(3);
      std::vector<TaskHandle> senders;
      for (int i = 0; i < 3; ++i) {
        senders.push_back(spawn_task(ex, [&, i]() -> asio::awaitable<void> {
          auto r = co_await tx.send(std::to_string(i));
          EXPECT_EQ(r.status, SendStatus::closed);
          given_back[i] = std::move(r.value);
        }));
      }
      co_await settle();
      EXPECT_FALSE(senders[0].is_finished() || senders[2].is_finished()) << "no room";
      switch (how) {
        case How::sender_close:
          tx.close();
          break;
        case How::receiver_close:
          rx->close();
          break;
        case How::receiver_dropped:
          rx.reset();
          break;
      }
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(co_await senders[i].join(), TaskOutcome::completed);
        EXPECT_EQ(given_back[i], std::optional<std::string>(std::to_string(i)));
      }
      if (rx) {
        EXPECT_EQ(co_await rx->receive(), std::optional<std::string>("kept"));
        EXPECT_EQ(co_await rx->receive(), std::nullopt);
      }
    });
  }
}

// Senders waiting for room get it in the order they asked, and try_send cannot overtake them.
TEST(Channel, SendersGetRoomInOrder) {
  run_io(4, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ch = channel<int>(2);
    auto& tx = ch.first;
    auto& rx = ch.second;
    EXPECT_TRUE(tx.try_send(-2).sent());
    EXPECT_TRUE(tx.try_send(-1).sent());
    std::vector<TaskHandle> senders;
    for (int i = 0; i < 5; ++i) {
      senders.push_back(spawn_task(
          ex, [&tx, i]() -> asio::awaitable<void> { EXPECT_TRUE((co_await tx.send(i)).sent()); }));
      co_await settle();
    }
    for (auto& s : senders) {
      EXPECT_FALSE(s.is_finished()) << "back-pressure";
    }
    EXPECT_EQ(rx.try_receive().value, std::optional<int>(-2));
    EXPECT_EQ(tx.try_send(99).status, SendStatus::full) << "the room went to the first sender";
    std::vector<int> got;
    for (int i = 0; i < 6; ++i) {
      got.push_back(*co_await rx.receive());
    }
    EXPECT_EQ(got, (std::vector<int>{-1, 0, 1, 2, 3, 4}));
    for (auto& s : senders) {
      EXPECT_EQ(co_await s.join(), TaskOutcome::completed);
    }
    EXPECT_EQ(rx.try_receive().status, ReceiveStatus::empty);
  });
}

// A send cancelled while it waits leaves the queue; one granted room but cancelled before it
// resumed takes its message back, unless the receiver already has it: then the send happened.
TEST(Channel, CancelledSendLeavesTheQueue) {
  run_io(2, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ch = channel<std::string>(1);
    auto& tx = ch.first;
    auto& rx = ch.second;
    EXPECT_TRUE(tx.try_send("x").sent());
    TaskHandle a = spawn_task(
        ex, [&]() -> asio::awaitable<void> { EXPECT_TRUE((co_await tx.send("a")).sent()); });
    co_await settle();
    auto timed = co_await (tx.send("b") || sleep_for(5ms));
    EXPECT_EQ(timed.index(), 1u);
    TaskHandle c = spawn_task(
        ex, [&]() -> asio::awaitable<void> { EXPECT_TRUE((co_await tx.send("c")).sent()); });
    co_await settle();
    for (const char* want : {"x", "a", "c"}) {
      EXPECT_EQ(co_await rx.receive(), std::optional<std::string>(want));
    }
    EXPECT_EQ(co_await a.join(), TaskOutcome::completed);
    EXPECT_EQ(co_await c.join(), TaskOutcome::completed);
    EXPECT_EQ(rx.try_receive().status, ReceiveStatus::empty);

    for (bool taken_first : {false, true}) {
      // Not SCOPED_TRACE: its stack is per thread, and the coroutine resumes on either thread.
      const char* round = taken_first ? "taken first" : "cancelled first";
      EXPECT_TRUE(tx.try_send("y").sent());
      asio::cancellation_signal signal;
      Notify done;
      std::exception_ptr failure;
      std::optional<SendStatus> status;
      asio::co_spawn(
          ex, [&]() -> asio::awaitable<void> { status = (co_await tx.send("z")).status; },
          asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
            failure = e;
            done.notify_one();
          }));
      co_await settle();
      EXPECT_EQ(rx.try_receive().value, std::optional<std::string>("y"));  // "z" gets the room
      if (taken_first) {
        EXPECT_EQ(rx.try_receive().value, std::optional<std::string>("z"));
      }
      signal.emit(asio::cancellation_type::terminal);
      co_await done.notified();
      if (taken_first) {
        EXPECT_FALSE(failure) << round;
        EXPECT_EQ(status, SendStatus::sent) << round;
      } else {
        EXPECT_TRUE(failure) << round;
        EXPECT_EQ(status, std::nullopt) << round;
        EXPECT_EQ(rx.try_receive().status, ReceiveStatus::empty) << "the message was taken back";
      }
      EXPECT_TRUE(tx.try_send("w").sent()) << round;
      EXPECT_EQ(rx.try_receive().value, std::optional<std::string>("w")) << round;
    }
  });
}

// The receiver destroyed while a receive waits: the receive is aborted and sends fail. Every
// sender gone while a receive waits: the receive ends with nullopt.
TEST(Channel, DestroyedWhileWaitedOn) {
  run_io(4, []() -> asio::awaitable<void> {
    auto [tx, rx0] = channel<int>(4);
    auto rx = std::make_unique<Receiver<int>>(std::move(rx0));
    bool was_aborted = false;
    // On the body's strand, so that settle() lets the receive reach its wait before the receiver
    // goes: a task of its own could still be starting, with `rx` freed under it.
    TaskHandle t = spawn_task(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      was_aborted = co_await aborted(rx->receive());
    });
    co_await settle();
    rx.reset();
    EXPECT_EQ(co_await t.join(), TaskOutcome::completed);
    EXPECT_TRUE(was_aborted);
    EXPECT_EQ(tx.try_send(1).status, SendStatus::closed);
    EXPECT_EQ((co_await tx.send(2)).status, SendStatus::closed);
  });
  run_io(4, []() -> asio::awaitable<void> {
    auto ch = channel<int>(4);
    auto& rx = ch.second;
    auto tx = std::make_unique<Sender<int>>(std::move(ch.first));
    std::optional<int> got = 0;
    TaskHandle t =
        spawn_task(io_executor(), [&]() -> asio::awaitable<void> { got = co_await rx.receive(); });
    co_await settle();
    std::thread([&] { tx.reset(); }).join();
    EXPECT_EQ(co_await t.join(), TaskOutcome::completed);
    EXPECT_EQ(got, std::nullopt);
  });
}

// Producers on threads that run no executor, on an unbounded channel: the receive resumes on its
// own strand, each producer's messages arrive in its order, and the channel ends when the last
// producer's Sender is gone.
TEST(Channel, ProducersOnForeignThreads) {
  run_io(4, []() -> asio::awaitable<void> {
    constexpr int kProducers = 4;
    constexpr int kEach = 500;
    auto strand = asio::make_strand(io_executor());
    Notify done;
    bool checked = false;
    auto [tx, rx] = channel<std::pair<int, int>>(unbounded);
    asio::co_spawn(
        strand,
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          std::vector<int> next(kProducers, 0);
          while (auto m = co_await rx.receive()) {
            EXPECT_TRUE(strand.running_in_this_thread());
            EXPECT_EQ(m->second, next[m->first]++);
          }
          EXPECT_EQ(next, std::vector<int>(kProducers, kEach));
          checked = true;
        },
        [&](std::exception_ptr e) {
          EXPECT_FALSE(e);
          done.notify_one();
        });
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([p, mine = tx] {
        for (int i = 0; i < kEach; ++i) {
          EXPECT_TRUE(mine.try_send({p, i}).sent());
        }
      });
    }
    { auto gone = std::move(tx); }
    for (auto& t : threads) {
      t.join();
    }
    co_await done.notified();
    EXPECT_TRUE(checked);
  });
}

TEST(Channel, BlockingReceiverOnItsOwnThread) {
  run_io(2, []() -> asio::awaitable<void> {
    constexpr int kEach = 500;
    auto [tx, rx] = channel<int>(unbounded);
    std::vector<int> got;
    std::thread consumer([&got, rx = std::move(rx)]() mutable {
      while (auto v = rx.receive_blocking()) got.push_back(*v);
      // Closed and drained: it stays so.
      EXPECT_FALSE(rx.receive_blocking());
    });
    for (int i = 0; i < kEach; ++i) {
      auto sent = co_await tx.send(i);
      EXPECT_TRUE(sent.sent());
      if (i % 100 == 0) co_await sleep_for(1ms);  // let the consumer wait now and then
    }
    { auto gone = std::move(tx); }  // the last sender closes the channel
    consumer.join();
    std::vector<int> want(kEach);
    for (int i = 0; i < kEach; ++i) want[i] = i;
    EXPECT_EQ(got, want);
  });
}

TEST(Channel, BlockingSendersAndBatchedReceive) {
  run_io(2, []() -> asio::awaitable<void> {
    constexpr int kProducers = 3;
    constexpr int kEach = 400;
    constexpr std::size_t kBatch = 5;
    auto [tx, rx] = channel<std::pair<int, int>>(2);  // small: the producers block often
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([p, mine = tx] {
        for (int i = 0; i < kEach; ++i) {
          EXPECT_TRUE(mine.send_blocking({p, i}).sent());
        }
      });
    }
    { auto gone = std::move(tx); }
    std::vector<int> next(kProducers, 0);
    for (;;) {
      auto batch = co_await rx.receive_batch(kBatch);
      if (batch.empty()) {
        break;  // every producer is done and the channel drained
      }
      EXPECT_LE(batch.size(), 2u) << "never more than the channel held";
      for (auto [p, i] : batch) {
        EXPECT_EQ(i, next[p]++);
      }
    }
    EXPECT_EQ(next, std::vector<int>(kProducers, kEach));
    for (auto& t : threads) {
      t.join();
    }

    // A receiver that goes away releases a blocked sender with its value.
    auto [tx2, rx2] = channel<std::string>(1);
    EXPECT_TRUE(tx2.try_send("first").sent());
    std::optional<Receiver<std::string>> holder(std::move(rx2));
    std::thread blocked([&tx2 = tx2] {
      auto r = tx2.send_blocking("second");
      EXPECT_EQ(r.status, SendStatus::closed);
      EXPECT_EQ(r.value, std::optional<std::string>("second"));
    });
    co_await sleep_for(20ms);  // the sender is most likely waiting; either way it must end
    holder.reset();
    blocked.join();

    auto [tx3, rx3] = channel<int>(8);
    for (int i = 0; i < 6; ++i) {
      EXPECT_TRUE(tx3.try_send(i).sent());
    }
    // Each batch is named first: g++ 12 mishandles co_await inside the assertion macros.
    std::vector<int> first = co_await rx3.receive_batch(4);
    EXPECT_EQ(first, (std::vector<int>{0, 1, 2, 3}));
    tx3.close();
    std::vector<int> second = co_await rx3.receive_batch(0);  // 0 is taken as 1
    EXPECT_EQ(second, (std::vector<int>{4}));
    std::vector<int> third = co_await rx3.receive_batch(4);
    EXPECT_EQ(third, (std::vector<int>{5}));
    std::vector<int> last = co_await rx3.receive_batch(4);
    EXPECT_TRUE(last.empty()) << "closed and drained";
  });
}

}  // namespace

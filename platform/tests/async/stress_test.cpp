// Many tasks on many threads, with waits cancelled at random while others lock and unlock. The
// invariants are checked inside the critical sections; a lost wake-up shows as a time-out.
#include <platform/async/channel.hpp>
#include <platform/async/mutex.hpp>
#include <platform/async/notify.hpp>
#include <platform/async/oneshot.hpp>
#include <platform/async/rwlock.hpp>
#include <platform/async/semaphore.hpp>
#include <platform/async/task.hpp>
#include <platform/async/watch.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "harness.hpp"

#include <atomic>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace async_test;
using platform::async::channel;
using platform::async::Mutex;
using platform::async::Notify;
using platform::async::oneshot;
using platform::async::OneshotSender;
using platform::async::RwLock;
using platform::async::Semaphore;
using platform::async::SendResult;
using platform::async::SendStatus;
using platform::async::spawn_task;
using platform::async::TaskHandle;
using platform::async::TaskOutcome;
using platform::async::watch_channel;
using platform::async::WatchResult;

constexpr int kThreads = 8;
constexpr int kTasks = 24;
constexpr int kRounds = 60;

asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Takes `acquire()` either plainly or raced against one turn of the executor, which cancels it
// when it does not win: either way the caller holds what it got or nothing at all.
template <class Acquire>
auto maybe_cancelled(Acquire acquire, std::minstd_rand& rng)
    -> asio::awaitable<std::optional<typename decltype(acquire())::value_type>> {
  using Guard = typename decltype(acquire())::value_type;
  if (rng() % 3 == 0) {
    auto r = co_await (acquire() || yield_once());
    if (r.index() == 1) {
      co_return std::nullopt;
    }
    co_return std::optional<Guard>(std::move(std::get<0>(r)));
  }
  co_return std::optional<Guard>(co_await acquire());
}

// Races `op` against one turn of the executor, which cancels it when it does not win. Unlike `||`,
// keeps the result of an `op` that completed but lost the race: nullopt only when `op` threw.
template <class T>
asio::awaitable<std::optional<T>> race_turn(asio::awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, e0, r0, e1] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(op), asio::deferred),
          asio::co_spawn(ex, yield_once(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (e0) {
    co_return std::nullopt;
  }
  co_return std::optional<T>(std::move(r0));
}

TEST(Stress, Mutex) {
  run_io(kThreads, []() -> asio::awaitable<void> {
    Mutex m;
    std::atomic<bool> inside{false};
    long counter = 0;  // guarded by m alone
    std::atomic<long> acquisitions{0};
    Notify never;
    std::vector<TaskHandle> victims;  // always waiting, aborted at the end
    for (int i = 0; i < 4; ++i) {
      victims.push_back(spawn_task(io_executor(), [&]() -> asio::awaitable<void> {
        for (;;) {
          auto g = co_await m.lock();
          co_await yield_once();
        }
      }));
    }
    std::vector<TaskHandle> workers;
    for (int t = 0; t < kTasks; ++t) {
      workers.push_back(spawn_task(io_executor(), [&, t]() -> asio::awaitable<void> {
        std::minstd_rand rng(t + 1);
        for (int i = 0; i < kRounds; ++i) {
          auto g = co_await maybe_cancelled([&] { return m.lock(); }, rng);
          if (!g) {
            continue;
          }
          EXPECT_FALSE(inside.exchange(true));
          ++counter;
          ++acquisitions;
          if (rng() % 2) {
            co_await yield_once();
          }
          inside = false;
        }
      }));
    }
    for (auto& w : workers) {
      EXPECT_EQ(co_await w.join(), TaskOutcome::completed);
    }
    for (auto& v : victims) {
      v.abort();
      EXPECT_EQ(co_await v.join(), TaskOutcome::aborted);
    }
    auto g = co_await m.lock();
    EXPECT_EQ(counter, acquisitions.load());
    EXPECT_GT(acquisitions.load(), kTasks * kRounds / 2);
  });
}

TEST(Stress, RwLock) {
  run_io(kThreads, []() -> asio::awaitable<void> {
    RwLock l;
    std::atomic<int> readers{0};
    std::atomic<bool> writer{false};
    std::atomic<int> writes{0};
    std::vector<TaskHandle> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.push_back(spawn_task(io_executor(), [&, t]() -> asio::awaitable<void> {
        std::minstd_rand rng(t + 100);
        for (int i = 0; i < kRounds; ++i) {
          if (rng() % 4 == 0) {
            auto g = co_await maybe_cancelled([&] { return l.write(); }, rng);
            if (!g) {
              continue;
            }
            EXPECT_FALSE(writer.exchange(true));
            EXPECT_EQ(readers.load(), 0);
            ++writes;
            co_await yield_once();
            writer = false;
          } else {
            auto g = co_await maybe_cancelled([&] { return l.read(); }, rng);
            if (!g) {
              continue;
            }
            ++readers;
            EXPECT_FALSE(writer.load());
            co_await yield_once();
            --readers;
          }
        }
      }));
    }
    for (auto& t : tasks) {
      EXPECT_EQ(co_await t.join(), TaskOutcome::completed);
    }
    EXPECT_GT(writes.load(), 0);
    auto w = co_await l.write();
    EXPECT_TRUE(w);
  });
}

TEST(Stress, Semaphore) {
  run_io(kThreads, []() -> asio::awaitable<void> {
    Semaphore s(3);
    std::atomic<int> in_use{0};
    std::atomic<int> peak{0};
    std::vector<TaskHandle> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.push_back(spawn_task(io_executor(), [&, t]() -> asio::awaitable<void> {
        std::minstd_rand rng(t + 200);
        for (int i = 0; i < kRounds; ++i) {
          auto p = co_await maybe_cancelled([&] { return s.acquire(); }, rng);
          if (!p) {
            continue;
          }
          int now = ++in_use;
          EXPECT_LE(now, 3);
          int seen = peak.load();
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          co_await yield_once();
          --in_use;
        }
      }));
    }
    for (auto& t : tasks) {
      EXPECT_EQ(co_await t.join(), TaskOutcome::completed);
    }
    EXPECT_EQ(s.available(), 3u);
    EXPECT_GE(peak.load(), 1);
  });
}

// Two tasks hand a turn back and forth through two Notify cells: a lost wake-up would hang.
TEST(Stress, NotifyPingPong) {
  run_io(kThreads, []() -> asio::awaitable<void> {
    Notify ping;
    Notify pong;
    constexpr int kTurns = 2000;
    TaskHandle a = spawn_task(io_executor(), [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kTurns; ++i) {
        ping.notify_one();
        co_await pong.notified();
      }
    });
    TaskHandle b = spawn_task(io_executor(), [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kTurns; ++i) {
        co_await ping.notified();
        pong.notify_one();
      }
    });
    EXPECT_EQ(co_await a.join(), TaskOutcome::completed);
    EXPECT_EQ(co_await b.join(), TaskOutcome::completed);
  });
}

// Replies from plain threads to tasks on the io_context, some receivers giving up early.
TEST(Stress, OneshotFromThreads) {
  run_io(kThreads, []() -> asio::awaitable<void> {
    constexpr int kReplies = 200;
    std::vector<OneshotSender<int>> senders;
    std::vector<TaskHandle> receivers;
    std::atomic<int> received{0};
    std::atomic<int> dropped{0};
    for (int i = 0; i < kReplies; ++i) {
      auto [tx, rx] = oneshot<int>();
      senders.push_back(std::move(tx));
      receivers.push_back(
          spawn_task(io_executor(), [&, i, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
            auto r = co_await rx.receive();
            if (r.has_value()) {
              EXPECT_EQ(*r, i);
              ++received;
            } else {
              ++dropped;
            }
          }));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&senders, t] {
        for (int i = t; i < kReplies; i += 4) {
          if (i % 10 == 0) {
            auto gone = std::move(senders[i]);  // dropped without a reply
          } else {
            senders[i].send(i);
          }
        }
      });
    }
    for (auto& r : receivers) {
      EXPECT_EQ(co_await r.join(), TaskOutcome::completed);
    }
    for (auto& t : threads) {
      t.join();
    }
    EXPECT_EQ(received.load(), kReplies - kReplies / 10);
    EXPECT_EQ(dropped.load(), kReplies / 10);
  });
}

// Receivers on many threads see the values in order (possibly skipping some) and then the end.
TEST(Stress, Watch) {
  run_io(kThreads, []() -> asio::awaitable<void> {
    auto [tx, rx] = watch_channel<int>(0);
    static constexpr int kLast = 500;
    std::vector<TaskHandle> receivers;
    for (int t = 0; t < 8; ++t) {
      receivers.push_back(spawn_task(io_executor(), [r = rx]() mutable -> asio::awaitable<void> {
        int last = 0;
        while (co_await r.changed() == WatchResult::changed) {
          int v = r.borrow();
          EXPECT_GE(v, last);
          last = v;
        }
        EXPECT_EQ(last, kLast);
      }));
    }
    TaskHandle sender =
        spawn_task(io_executor(), [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
          for (int i = 1; i <= kLast; ++i) {
            tx.send(i);
            if (i % 8 == 0) {
              co_await yield_once();
            }
          }
        });  // the task's frame, and with it the sender, goes away when it ends
    EXPECT_EQ(co_await sender.join(), TaskOutcome::completed);
    for (auto& r : receivers) {
      EXPECT_EQ(co_await r.join(), TaskOutcome::completed);
    }
  });
}

// Producers on many threads send with send, with sends cancelled at random and with try_send; the
// receiver's waits are cancelled at random too. Every message reported sent arrives exactly once,
// none reported unsent arrives, and each producer's messages arrive in its order.
TEST(Stress, Channel) {
  for (std::size_t capacity : {std::size_t{1}, std::size_t{16}}) {
    SCOPED_TRACE(capacity);
    run_io(kThreads, [capacity]() -> asio::awaitable<void> {
      constexpr int kProducers = 8;
      constexpr int kEach = 300;
      // Per message: 1 reported sent, 2 reported unsent; and how often it arrived.
      std::vector<std::atomic<int>> reported(kProducers * kEach);
      std::vector<int> arrived(kProducers * kEach, 0);
      auto ch = channel<std::pair<int, int>>(capacity);
      auto& rx = ch.second;
      std::vector<TaskHandle> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.push_back(
            spawn_task(io_executor(), [&, p, tx = ch.first]() mutable -> asio::awaitable<void> {
              std::minstd_rand rng(p + 300);
              for (int i = 0; i < kEach; ++i) {
                bool sent = false;
                if (rng() % 4 == 0) {
                  sent = tx.try_send({p, i}).sent();
                } else {
                  std::optional<SendResult<std::pair<int, int>>> r;
                  if (rng() % 3 == 0) {
                    r = co_await race_turn(tx.send({p, i}));
                  } else {
                    r = co_await tx.send({p, i});
                  }
                  sent = r && r->sent();
                }
                reported[p * kEach + i] = sent ? 1 : 2;
                if (rng() % 8 == 0) {
                  co_await yield_once();
                }
              }
            }));
      }
      { auto gone = std::move(ch.first); }  // the channel ends with the producers' copies

      std::minstd_rand rng(7);
      std::vector<int> next(kProducers, 0);
      for (;;) {
        std::optional<std::pair<int, int>> m;
        if (rng() % 3 == 0) {
          auto r = co_await race_turn(rx.receive());
          if (!r) {
            continue;
          }
          m = std::move(*r);
        } else {
          m = co_await rx.receive();
        }
        if (!m) {
          break;
        }
        auto [p, i] = *m;
        EXPECT_GE(i, next[p]) << "producer " << p << " out of order";
        next[p] = i + 1;
        ++arrived[p * kEach + i];
      }
      for (auto& t : producers) {
        EXPECT_EQ(co_await t.join(), TaskOutcome::completed);
      }
      int sent = 0;
      for (std::size_t k = 0; k < arrived.size(); ++k) {
        EXPECT_EQ(arrived[k], reported[k] == 1 ? 1 : 0) << "message " << k;
        sent += reported[k] == 1;
      }
      // Only a guard against a vacuous run: with one place and eight producers, try_send finds
      // the channel full about half the time, so "half" failed now and then under load.
      EXPECT_GT(sent, kProducers * kEach / 4);
    });
  }
}

}  // namespace

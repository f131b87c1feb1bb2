// Mutex, RwLock and Semaphore: ordering, cancellation, destruction while waited on.
#include <platform/async/mutex.hpp>
#include <platform/async/notify.hpp>
#include <platform/async/rwlock.hpp>
#include <platform/async/semaphore.hpp>
#include <platform/async/task.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>

#include "harness.hpp"

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace async_test;
using platform::async::Mutex;
using platform::async::MutexGuard;
using platform::async::Notify;
using platform::async::ReadGuard;
using platform::async::RwLock;
using platform::async::Semaphore;
using platform::async::spawn_task;
using platform::async::TaskHandle;
using platform::async::TaskOutcome;
using platform::async::WriteGuard;

TEST(Mutex, TryLockAndGuards) {
  Mutex m;
  MutexGuard g = m.try_lock();
  ASSERT_TRUE(g.owns_lock());
  EXPECT_FALSE(m.try_lock());
  MutexGuard moved = std::move(g);
  EXPECT_FALSE(g.owns_lock());
  EXPECT_FALSE(m.try_lock());
  moved.unlock();
  EXPECT_FALSE(moved);
  EXPECT_TRUE(m.try_lock());  // a temporary guard: locked and unlocked at once
  EXPECT_TRUE(m.try_lock());
}

// Waiters get the mutex in the order they asked; unlock hands it over before anyone else can take
// it, so try_lock cannot barge in.
TEST(Mutex, FirstComeFirstServed) {
  run_io(1, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Mutex m;
    std::vector<int> order;
    MutexGuard held = m.try_lock();
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 5; ++i) {
      tasks.push_back(spawn_task(ex, [&m, &order, i]() -> asio::awaitable<void> {
        MutexGuard g = co_await m.lock();
        order.push_back(i);
        co_await settle(2);  // hold it a little while the others stay queued
      }));
      co_await settle();
    }
    EXPECT_TRUE(order.empty());
    held.unlock();
    EXPECT_FALSE(m.try_lock()) << "the first waiter owns the mutex already";
    for (auto& t : tasks) {
      EXPECT_EQ(co_await t.join(), TaskOutcome::completed);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(m.try_lock());
  });
}

// A waiter cancelled by `||` with a timer leaves the queue: the waiters around it keep their
// order and the cancelled one never takes the mutex later.
TEST(Mutex, CancelledByTimerLeavesTheQueue) {
  for (int threads : {1, 4}) {
    run_io(threads, []() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Mutex m;
      MutexGuard held = m.try_lock();
      std::vector<std::string> got;
      auto waiter = [&](std::string name) {
        return spawn_task(ex, [&, name]() -> asio::awaitable<void> {
          MutexGuard g = co_await m.lock();
          got.push_back(name);
        });
      };
      TaskHandle a = waiter("a");
      co_await settle();
      auto timed = co_await (m.lock() || sleep_for(20ms));
      EXPECT_EQ(timed.index(), 1u) << "the lock is held: the timer must win";
      TaskHandle c = waiter("c");
      co_await settle();
      held.unlock();
      EXPECT_EQ(co_await a.join(), TaskOutcome::completed);
      EXPECT_EQ(co_await c.join(), TaskOutcome::completed);
      EXPECT_EQ(got, (std::vector<std::string>{"a", "c"}));
      EXPECT_TRUE(m.try_lock()) << "nobody may hold or wait for the mutex any more";
    });
  }
}

// Cancellation through a cancellation_signal bound to the waiting operation.
TEST(Mutex, CancelledBySignal) {
  run_io(1, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Mutex m;
    MutexGuard held = m.try_lock();
    asio::cancellation_signal signal;
    Notify done;
    bool was_aborted = false;
    asio::co_spawn(ex, aborted(m.lock()),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool a) {
                     EXPECT_FALSE(e);
                     was_aborted = a;
                     done.notify_one();
                   }));
    co_await settle();
    signal.emit(asio::cancellation_type::terminal);
    co_await done.notified();
    EXPECT_TRUE(was_aborted);
    held.unlock();
    EXPECT_TRUE(m.try_lock());
  });
}

// The grant and the cancellation race: the mutex was handed over but the waiter is cancelled
// before it resumes. lock() must throw and give the mutex back.
TEST(Mutex, CancelAfterGrantGivesTheMutexBack) {
  run_io(1, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Mutex m;
    MutexGuard held = m.try_lock();
    asio::cancellation_signal signal;
    Notify done;
    bool was_aborted = false;
    asio::co_spawn(ex, aborted(m.lock()),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, bool a) {
                     was_aborted = a;
                     done.notify_one();
                   }));
    co_await settle();
    held.unlock();  // granted; the completion is posted, not yet run
    signal.emit(asio::cancellation_type::terminal);
    co_await done.notified();
    EXPECT_TRUE(was_aborted);
    EXPECT_TRUE(m.try_lock());
  });
}

// Destroying the mutex completes its waiters with operation_aborted; a guard that outlives the
// mutex is still safe to release.
TEST(Mutex, DestroyedWhileWaitedOn) {
  for (int threads : {1, 4}) {
    run_io(threads, []() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto m = std::make_unique<Mutex>();
      MutexGuard held = m->try_lock();
      std::vector<TaskHandle> tasks;
      std::atomic<int> aborted_count{0};
      for (int i = 0; i < 4; ++i) {
        tasks.push_back(spawn_task(ex, [&]() -> asio::awaitable<void> {
          if (co_await aborted(m->lock())) {
            ++aborted_count;
          }
        }));
      }
      co_await settle();
      m.reset();
      for (auto& t : tasks) {
        EXPECT_EQ(co_await t.join(), TaskOutcome::completed);
      }
      EXPECT_EQ(aborted_count, 4);
      held.unlock();
    });
  }
}

// An aborted task unwinds its frame: the guard it held is released, and a task aborted while it
// waited for the mutex never gets it.
TEST(Mutex, AbortedTaskReleasesItsGuard) {
  run_io(4, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Mutex m;
    Notify never;
    Notify locked;
    TaskHandle holder = spawn_task(ex, [&]() -> asio::awaitable<void> {
      MutexGuard g = co_await m.lock();
      locked.notify_one();
      co_await never.notified();
    });
    co_await locked.notified();
    TaskHandle waiter = spawn_task(ex, [&]() -> asio::awaitable<void> {
      MutexGuard g = co_await m.lock();
      ADD_FAILURE() << "an aborted waiter took the mutex";
    });
    co_await settle();
    waiter.abort();
    EXPECT_EQ(co_await waiter.join(), TaskOutcome::aborted);
    holder.abort();
    EXPECT_EQ(co_await holder.join(), TaskOutcome::aborted);
    EXPECT_TRUE(m.try_lock());
  });
}

// A coroutine frame destroyed without resuming (its io_context goes away while it waits on a
// timer) releases the guard it holds.
TEST(Mutex, FrameDestroyedWithItsContextReleasesTheGuard) {
  Mutex m;
  {
    asio::io_context other;
    bool holding = false;
    asio::co_spawn(
        other,
        [&]() -> asio::awaitable<void> {
          MutexGuard g = co_await m.lock();
          holding = true;
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
          co_await t.async_wait(asio::use_awaitable);
        },
        asio::detached);
    while (!holding) {
      other.run_one();
    }
    EXPECT_FALSE(m.try_lock());
  }
  EXPECT_TRUE(m.try_lock());
}

TEST(RwLock, ReadersShareWritersExclude) {
  run_io(1, []() -> asio::awaitable<void> {
    RwLock l;
    ReadGuard r1 = co_await l.read();
    ReadGuard r2 = co_await l.read();
    EXPECT_TRUE(r1 && r2);
    auto w = co_await (l.write() || sleep_for(10ms));
    EXPECT_EQ(w.index(), 1u);
    r1.unlock();
    r2.unlock();
    WriteGuard w1 = co_await l.write();
    auto r = co_await (l.read() || sleep_for(10ms));
    EXPECT_EQ(r.index(), 1u);
    w1.unlock();
    auto w2 = co_await (l.write() || sleep_for(10s));
    EXPECT_EQ(w2.index(), 0u) << "the cancelled waits took nothing";
  });
}

// Once a writer waits, later readers wait behind it; consecutive readers at the front are admitted
// together, up to the next writer.
TEST(RwLock, WriterPreferringFifo) {
  run_io(1, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    RwLock l;
    std::vector<std::string> log;
    Notify release_all;
    int readers_inside = 0;
    int max_readers_inside = 0;
    auto reader = [&](std::string name) {
      return spawn_task(ex, [&, name]() -> asio::awaitable<void> {
        ReadGuard g = co_await l.read();
        log.push_back(name);
        max_readers_inside = std::max(max_readers_inside, ++readers_inside);
        co_await settle(4);
        --readers_inside;
      });
    };
    auto writer = [&](std::string name) {
      return spawn_task(ex, [&, name]() -> asio::awaitable<void> {
        WriteGuard g = co_await l.write();
        log.push_back(name);
        EXPECT_EQ(readers_inside, 0);
        co_await settle(4);
      });
    };
    ReadGuard first = co_await l.read();
    std::vector<TaskHandle> tasks;
    tasks.push_back(writer("w1"));
    co_await settle();
    tasks.push_back(reader("r1"));  // behind w1 although only readers hold the lock
    tasks.push_back(reader("r2"));
    tasks.push_back(writer("w2"));
    tasks.push_back(reader("r3"));
    co_await settle();
    EXPECT_TRUE(log.empty());
    first.unlock();
    for (auto& t : tasks) {
      EXPECT_EQ(co_await t.join(), TaskOutcome::completed);
    }
    EXPECT_EQ(log, (std::vector<std::string>{"w1", "r1", "r2", "w2", "r3"}));
    EXPECT_EQ(max_readers_inside, 2) << "r1 and r2 are admitted together";
  });
}

// A queued writer that is cancelled lets the readers queued behind it join the readers inside.
TEST(RwLock, CancelledWriterAdmitsReadersBehindIt) {
  run_io(4, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    RwLock l;
    ReadGuard first = co_await l.read();
    TaskHandle w = spawn_task(ex, [&]() -> asio::awaitable<void> {
      WriteGuard g = co_await l.write();
      ADD_FAILURE() << "the cancelled writer got the lock";
    });
    co_await settle();
    TaskHandle r =
        spawn_task(ex, [&]() -> asio::awaitable<void> { ReadGuard g = co_await l.read(); });
    co_await settle();
    EXPECT_FALSE(r.is_finished());
    w.abort();
    EXPECT_EQ(co_await w.join(), TaskOutcome::aborted);
    EXPECT_EQ(co_await r.join(), TaskOutcome::completed) << "while `first` still reads";
    first.unlock();
    WriteGuard last = co_await l.write();
    EXPECT_TRUE(last);
  });
}

TEST(RwLock, DestroyedWhileWaitedOn) {
  run_io(4, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto l = std::make_unique<RwLock>();
    WriteGuard held = co_await l->write();
    std::atomic<int> aborted_count{0};
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 3; ++i) {
      tasks.push_back(spawn_task(
          ex, [&]() -> asio::awaitable<void> { aborted_count += co_await aborted(l->read()); }));
      tasks.push_back(spawn_task(
          ex, [&]() -> asio::awaitable<void> { aborted_count += co_await aborted(l->write()); }));
    }
    co_await settle();
    l.reset();
    for (auto& t : tasks) {
      co_await t.join();
    }
    EXPECT_EQ(aborted_count, 6);
  });
}

TEST(Semaphore, CountsPermits) {
  Semaphore s(2);
  EXPECT_EQ(s.available(), 2u);
  auto a = s.try_acquire();
  auto b = s.try_acquire();
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(s.try_acquire());
  EXPECT_EQ(s.available(), 0u);
  a.release();
  EXPECT_EQ(s.available(), 1u);
  { auto c = std::move(b); }
  EXPECT_EQ(s.available(), 2u);
}

TEST(Semaphore, FifoAndCancellation) {
  run_io(1, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Semaphore s(1);
    auto held = s.try_acquire();
    std::vector<int> order;
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 4; ++i) {
      tasks.push_back(spawn_task(ex, [&, i]() -> asio::awaitable<void> {
        auto p = co_await s.acquire();
        order.push_back(i);
        co_await settle(2);
      }));
      co_await settle();
    }
    tasks[2].abort();
    EXPECT_EQ(co_await tasks[2].join(), TaskOutcome::aborted);
    auto timed = co_await (s.acquire() || sleep_for(5ms));
    EXPECT_EQ(timed.index(), 1u);
    EXPECT_FALSE(s.try_acquire()) << "waiters are queued: no barging";
    held.release();
    for (auto& t : tasks) {
      co_await t.join();
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(s.available(), 1u) << "the cancelled waits consumed nothing";
  });
}

TEST(Semaphore, DestroyedWhileWaitedOn) {
  run_io(2, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = std::make_unique<Semaphore>(0);
    bool was_aborted = false;
    TaskHandle t = spawn_task(
        ex, [&]() -> asio::awaitable<void> { was_aborted = co_await aborted(s->acquire()); });
    co_await settle();
    s.reset();
    co_await t.join();
    EXPECT_TRUE(was_aborted);
  });
}

}  // namespace

// Task handles and the blocking bridge.
#include <platform/async/blocking.hpp>
#include <platform/async/mutex.hpp>
#include <platform/async/notify.hpp>
#include <platform/async/oneshot.hpp>
#include <platform/async/task.hpp>

#include <boost/asio/thread_pool.hpp>

#include "harness.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace async_test;
using platform::async::ErrorCode;
using platform::async::Mutex;
using platform::async::MutexGuard;
using platform::async::Notify;
using platform::async::oneshot;
using platform::async::spawn_blocking;
using platform::async::spawn_task;
using platform::async::TaskHandle;
using platform::async::TaskOutcome;

struct SetOnDestruction {
  std::atomic<bool>& flag;
  ~SetOnDestruction() { flag = true; }
};

TEST(Task, OutcomesAndJoin) {
  run_io(4, []() -> asio::awaitable<void> {
    auto ex = io_executor();
    TaskHandle ok = spawn_task(ex, []() -> asio::awaitable<void> { co_await settle(); });
    TaskHandle bad = spawn_task(ex, []() -> asio::awaitable<void> {
      co_await settle();
      throw std::runtime_error("boom");
    });
    EXPECT_EQ(co_await ok.join(), TaskOutcome::completed);
    EXPECT_EQ(co_await ok.join(), TaskOutcome::completed) << "joining twice";
    EXPECT_TRUE(ok.is_finished());
    EXPECT_EQ(co_await bad.join(), TaskOutcome::failed);
    ok.abort();  // finished: no effect
    EXPECT_EQ(co_await ok.join(), TaskOutcome::completed);
    TaskHandle none;
    EXPECT_TRUE(none.is_finished());
    EXPECT_EQ(co_await none.join(), TaskOutcome::completed);
  });
}

// abort() from a thread that runs no executor, while several join: the frame unwinds, its guards
// run, and every joiner learns the task was aborted.
TEST(Task, AbortUnwindsTheFrame) {
  run_io(4, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Notify never;
    Notify started;
    std::atomic<bool> unwound{false};
    TaskHandle t = spawn_task(io_executor(), [&]() -> asio::awaitable<void> {
      SetOnDestruction guard{unwound};
      started.notify_one();
      co_await (never.notified() || sleep_for(std::chrono::hours(1)));
    });
    std::atomic<int> joined_aborted{0};
    std::vector<TaskHandle> joiners;
    for (int i = 0; i < 3; ++i) {
      joiners.push_back(spawn_task(ex, [&]() -> asio::awaitable<void> {
        joined_aborted += (co_await t.join() == TaskOutcome::aborted);
      }));
    }
    co_await started.notified();
    EXPECT_FALSE(t.is_finished());
    std::thread([&t] { t.abort(); }).join();
    EXPECT_EQ(co_await t.join(), TaskOutcome::aborted);
    EXPECT_TRUE(unwound);
    for (auto& j : joiners) {
      co_await j.join();
    }
    EXPECT_EQ(joined_aborted, 3);
  });
}

// A task aborted before it first ran does not run its body past the first wait.
TEST(Task, AbortRightAfterSpawn) {
  run_io(4, []() -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      Notify never;
      TaskHandle t =
          spawn_task(io_executor(), [&]() -> asio::awaitable<void> { co_await never.notified(); });
      t.abort();
      EXPECT_EQ(co_await t.join(), TaskOutcome::aborted);
    }
  });
}

// A task never starts inside spawn_task, even when called from a thread that runs the executor:
// the caller may hold a lock that the task's first steps take.
TEST(Task, NeverStartsInsideTheSpawnCall) {
  run_io(1, []() -> asio::awaitable<void> {
    std::atomic<bool> started{false};
    TaskHandle t = spawn_task(io_executor(), [&]() -> asio::awaitable<void> {
      started = true;
      co_return;
    });
    EXPECT_FALSE(started.load());
    EXPECT_EQ(co_await t.join(), TaskOutcome::completed);
    EXPECT_TRUE(started.load());
  });
}

// Destroying the handle detaches: the task runs to its end.
TEST(Task, DroppedHandleDetaches) {
  run_io(2, []() -> asio::awaitable<void> {
    auto [tx, rx] = oneshot<int>();
    {
      TaskHandle t =
          spawn_task(io_executor(), [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            co_await settle();
            tx.send(42);
          });
    }
    auto r = co_await rx.receive();
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 42);
  });
}

TEST(Task, JoinCanBeCancelled) {
  run_io(1, []() -> asio::awaitable<void> {
    Notify never;
    TaskHandle t = spawn_task(co_await asio::this_coro::executor,
                              [&]() -> asio::awaitable<void> { co_await never.notified(); });
    auto r = co_await (t.join() || sleep_for(5ms));
    EXPECT_EQ(r.index(), 1u);
    t.abort();
    EXPECT_EQ(co_await t.join(), TaskOutcome::aborted);
  });
}

TEST(SpawnBlocking, RunsOnThePoolAndResumesOnTheCaller) {
  asio::thread_pool pool(2);
  run_io(1, [&]() -> asio::awaitable<void> {
    const auto caller = std::this_thread::get_id();
    auto r = co_await spawn_blocking(pool, [caller] {
      EXPECT_NE(std::this_thread::get_id(), caller);
      return std::string("done");
    });
    EXPECT_EQ(std::this_thread::get_id(), caller);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "done");

    int calls = 0;
    auto v = co_await spawn_blocking(pool.get_executor(), [&calls] { ++calls; });
    EXPECT_TRUE(v.has_value());
    EXPECT_EQ(calls, 1);

    auto failed = co_await spawn_blocking(pool, []() -> int { throw std::runtime_error("boom"); });
    CO_ASSERT_TRUE(failed.has_error());
    EXPECT_EQ(failed.error().code(), ErrorCode::blocking_failed);
    EXPECT_EQ(failed.error().message(), "blocking task failed: boom");

    auto odd = co_await spawn_blocking(pool, []() -> int { throw 1; });
    CO_ASSERT_TRUE(odd.has_error());
    EXPECT_EQ(odd.error().message(), "blocking task failed: unknown exception");
  });
  pool.join();
}

// A task aborted while a blocking call runs keeps its locks until the call has returned, then
// stops at its next co_await.
TEST(SpawnBlocking, AbortWaitsForTheCall) {
  asio::thread_pool pool(1);
  run_io(4, [&]() -> asio::awaitable<void> {
    Mutex m;
    Notify in_call;
    std::atomic<bool> release{false};
    std::atomic<bool> call_returned{false};
    std::atomic<bool> went_on{false};
    TaskHandle t = spawn_task(io_executor(), [&]() -> asio::awaitable<void> {
      MutexGuard g = co_await m.lock();
      auto r = co_await spawn_blocking(pool, [&] {
        in_call.notify_one();
        while (!release) {
          std::this_thread::yield();
        }
        call_returned = true;
      });
      EXPECT_TRUE(r.has_value());
      co_await settle();
      went_on = true;
    });
    co_await in_call.notified();
    t.abort();
    co_await settle();
    EXPECT_FALSE(m.try_lock()) << "the lock is held while the call runs";
    release = true;
    EXPECT_EQ(co_await t.join(), TaskOutcome::aborted);
    EXPECT_TRUE(call_returned);
    EXPECT_FALSE(went_on);
    EXPECT_TRUE(m.try_lock());
  });
  pool.join();
}

}  // namespace

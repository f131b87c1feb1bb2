// Tasks that can be aborted and joined.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace platform::async {

enum class TaskOutcome {
  completed,  // the coroutine returned
  aborted,    // it ended by an exception after abort() was called (normally operation_aborted)
  failed,     // it ended by an exception nobody asked for
};

namespace detail {
class TaskState;
}

// Refers to a task started by spawn_task. Move-only; destroying it detaches the task, which runs
// on. All members are thread-safe.
class TaskHandle {
 public:
  TaskHandle() noexcept = default;  // refers to no task

  // Asks the task to stop: its current (or next) wait is cancelled through the cancellation slot
  // bound to it, the cancellation exception unwinds the coroutine frame and RAII guards run. A
  // task that waits in something that cannot be cancelled stops at its next co_await. No effect
  // on a finished task.
  void abort() const;
  bool is_finished() const noexcept;
  // Waits until the task has ended, and how. Several joins may wait at once. Throws
  // boost::system::system_error(operation_aborted) when the join itself is cancelled. A handle
  // that refers to no task joins at once as completed.
  boost::asio::awaitable<TaskOutcome> join() const;

  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend TaskHandle spawn_task(const boost::asio::any_io_executor&, boost::asio::awaitable<void>);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> s) noexcept : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Starts `task` on a strand of `executor`: the task's own code never runs on two threads at once,
// and abort() is delivered on that strand, so it may be called from any thread. The task never
// runs before this returns, so it may be called under a lock that the task takes. An exception
// that leaves the task is caught here and only reported by join().
TaskHandle spawn_task(const boost::asio::any_io_executor& executor,
                      boost::asio::awaitable<void> task);

// The same for a callable returning the task, typically a lambda with captures: the callable is
// kept alive in the task's frame. (A lambda coroutine called on the spot, `[&]() -> awaitable<void>
// {...}()`, refers to a closure that is gone by the time it runs.)
template <class F>
requires std::is_invocable_r_v<boost::asio::awaitable<void>, F&> TaskHandle
spawn_task(const boost::asio::any_io_executor& executor, F make_task) {
  return spawn_task(
      executor, [](F f) -> boost::asio::awaitable<void> { co_await f(); }(std::move(make_task)));
}

}  // namespace platform::async

#include <platform/async/oneshot.hpp>
#include <platform/async/task.hpp>

#include "wait_op.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>

namespace platform::async {

namespace asio = boost::asio;

namespace detail {

class TaskState final : public EventCore {
 public:
  explicit TaskState(asio::any_io_executor strand) : strand(std::move(strand)) {}

  const asio::any_io_executor strand;
  asio::cancellation_signal signal;  // used only on the strand
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> finished{false};             // written on the strand
  TaskOutcome outcome = TaskOutcome::completed;  // guarded by the core's mutex
};

}  // namespace detail

namespace {

// Called from a thread that runs the executor, co_spawn runs the task's first steps before it
// returns; the caller may hold a lock that those steps take. The task starts on a later turn.
asio::awaitable<void> start_later(asio::awaitable<void> task) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await std::move(task);
}

}  // namespace

TaskHandle spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  asio::any_io_executor strand = asio::make_strand(executor);
  auto state = std::make_shared<detail::TaskState>(strand);
  asio::co_spawn(strand, start_later(std::move(task)),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                   const TaskOutcome outcome = !e                       ? TaskOutcome::completed
                                               : state->abort_requested ? TaskOutcome::aborted
                                                                        : TaskOutcome::failed;
                   detail::Batch b;
                   {
                     auto lk = state->lock();
                     state->outcome = outcome;
                     state->finished = true;
                     state->set_locked(b);
                   }
                   b.run();
                   // The coroutine has not quite finished unwinding: keep the signal (whose slot it
                   // still refers to) alive until a later turn of the strand.
                   asio::post(state->strand, [state] {});
                 }));
  return TaskHandle(std::move(state));
}

void TaskHandle::abort() const {
  if (!state_) {
    return;
  }
  state_->abort_requested = true;
  // Cancellation signals are not thread-safe: emit on the task's strand, where the coroutine
  // runs, and never after it finished (the slot may then hold a stale operation's handler).
  asio::post(state_->strand, [state = state_] {
    if (!state->finished) {
      state->signal.emit(asio::cancellation_type::terminal);
    }
  });
}

bool TaskHandle::is_finished() const noexcept {
  return !state_ || state_->finished;
}

asio::awaitable<TaskOutcome> TaskHandle::join() const {
  if (!state_) {
    co_return TaskOutcome::completed;
  }
  auto state = state_;
  co_await detail::event_wait(state);
  auto lk = state->lock();
  co_return state->outcome;
}

}  // namespace platform::async

#pragma once

// One shell: its queue of waiting requests, ordered by priority, and the task that serves it.
// It runs one execute_request at a time on a task of its own and answers every other request
// while that runs; it applies the kernel loop's interrupts, releases and stops.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <platform/async/channel.hpp>
#include <platform/async/oneshot.hpp>
#include <platform/async/select.hpp>
#include <platform/async/task.hpp>

#include "velkin/engine.hpp"

namespace velkin::engine {

// A held execute_request and when its hold runs out (never without a deadline).
struct Held {
  QueueItem item;
  platform::async::Deadline deadline;
};

// When a hold taken now runs out: none when `timeout` is none or reaches beyond the clock.
[[nodiscard]] platform::async::Deadline hold_deadline(HoldTimeout timeout);

// Answers a held request for `reason`: "error", "timeout" and "interrupt" with an iopub "error"
// and an error execute_reply showing `execution_count`, any other reason with a plain "ok"
// execute_reply; then "idle". True when the answer was an error.
[[nodiscard]] asio::awaitable<Result<bool>> finish_hold(const Held& held,
                                                        const transport::Iopub& iopub,
                                                        const wire::Session& wire,
                                                        std::string_view reason,
                                                        std::uint64_t execution_count);

// Whether a held request answered for `reason` is answered with an error (and the queue with it).
[[nodiscard]] bool hold_fails(std::string_view reason);

// The execute_reply "aborted" with `execution_count`, then "idle", for an execute_request that
// is not run.
[[nodiscard]] asio::awaitable<Result<void>> reply_aborted(const ShellServices& services,
                                                          const transport::Inbound& request);

class Shell {
 public:
  Shell(ShellServices services, platform::async::Receiver<transport::Inbound> inbound,
        platform::async::Receiver<ShellControl> control);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  // Cancels a running execution and a request being answered.
  ~Shell();

  // Serves until stopped (success) or a failure; then closes both queues and answers what is
  // left in them as a shell that has ended.
  [[nodiscard]] asio::awaitable<Result<void>> run();

 private:
  using DoneChannel = std::pair<platform::async::Sender<Result<ExecutionDone>>,
                                platform::async::Receiver<Result<ExecutionDone>>>;
  Shell(ShellServices services, platform::async::Receiver<transport::Inbound> inbound,
        platform::async::Receiver<ShellControl> control, DoneChannel done);

  [[nodiscard]] asio::awaitable<Result<void>> steps();
  void enqueue(transport::Inbound in);
  void drain_inbound();
  [[nodiscard]] std::optional<QueueItem> select();
  [[nodiscard]] bool eligible(const QueueItem& item) const;
  [[nodiscard]] asio::awaitable<Result<void>> wait();
  [[nodiscard]] asio::awaitable<Result<bool>> handle_item(QueueItem item);
  [[nodiscard]] asio::awaitable<Result<void>> begin_hold(QueueItem item);
  // The held request's time has run out.
  [[nodiscard]] asio::awaitable<Result<void>> expire_hold();
  // Takes the held request, if any, whose msg_id is `msg_id` (any held request without one).
  [[nodiscard]] std::optional<Held> take_held(const std::optional<std::string>& msg_id);
  [[nodiscard]] asio::awaitable<Result<bool>> serve_request(transport::Inbound in);
  void start_execution(transport::Inbound in);
  [[nodiscard]] asio::awaitable<Result<void>> collect(Result<ExecutionDone> done);
  [[nodiscard]] asio::awaitable<Result<void>> execution_done(ExecutionDone done);
  [[nodiscard]] asio::awaitable<Result<void>> apply_control(ShellControl command);
  [[nodiscard]] asio::awaitable<Result<void>> interrupt();
  // The running execution failed and is about to reply: its failure is recorded first.
  void record_failure(ExecutionFailed notice);
  // Every queued execute_request is set aside to be answered "aborted": requests that arrive
  // later, even before those answers go out, are not among them.
  void set_aside_pending();
  [[nodiscard]] asio::awaitable<Result<void>> answer_set_aside();
  [[nodiscard]] asio::awaitable<void> answer_leftovers();
  void push(QueueItem item);
  [[nodiscard]] QueueItem pop();

  ShellServices services_;
  platform::async::Receiver<transport::Inbound> inbound_;
  platform::async::Receiver<ShellControl> control_;
  std::vector<QueueItem> queue_;  // a max-heap by operator<
  std::optional<Held> held_;
  // The running execution (at most one) and where it reports its end. The shell keeps a sender,
  // so waiting on `done_rx_` while nothing runs never completes.
  platform::async::TaskHandle execution_;
  bool running_ = false;
  platform::async::Sender<Result<ExecutionDone>> done_tx_;
  platform::async::Receiver<Result<ExecutionDone>> done_rx_;
  // Where a failing execution tells of its failure before it replies; held open likewise.
  std::pair<platform::async::Sender<ExecutionFailed>, platform::async::Receiver<ExecutionFailed>>
      failed_ = platform::async::channel<ExecutionFailed>(1);
  std::vector<QueueItem> aborting_;  // set aside, in queue order, to be answered "aborted"
  // The request `handle_shell` is answering on a task of its own, while control is served.
  platform::async::TaskHandle request_;
  std::unordered_map<std::string, language::ExecutionInterrupt> interrupts_;  // by msg_id
  bool stopping_ = false;
  std::optional<platform::async::OneshotSender<bool>> stop_done_;
  std::uint64_t next_seq_ = 0;
  bool interrupted_ = false;
};

}  // namespace velkin::engine

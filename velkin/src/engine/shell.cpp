// A shell's scheduling: its step loop, the order of its queue, interrupts and stops, and how the
// kernel loop starts and stops shells.

#include "engine/shell.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "engine/fields.hpp"

namespace velkin::engine {

namespace {

namespace json = platform::json;
using platform::async::Receiver;
using platform::async::Sender;
using transport::Inbound;

constexpr std::size_t done_queue_bound = 1;  // one execution at a time

// Written as plain coroutines taking their state by value, not as capturing lambdas (g++ 12
// miscompiles those inside coroutines).
asio::awaitable<void> execution_task(ShellServices svc, Inbound in,
                                     language::ExecutionInterrupt interrupt,
                                     Sender<Result<ExecutionDone>> done,
                                     Sender<ExecutionFailed> failed) {
  Result<ExecutionDone> result = Error("execution task failed");
  try {
    result = co_await run_execution(std::move(svc), std::move(in), std::move(interrupt),
                                    std::move(failed));
  } catch (const std::exception&) {
    // Cancelled by an ending shell (nobody reads the result then), or a fault: either way the
    // shell must not wait for this task forever.
  }
  (void)done.try_send(std::move(result));
}

asio::awaitable<void> request_task(ShellServices svc, Inbound in, Sender<Result<bool>> done) {
  auto result = co_await handle_shell(svc, std::move(in));
  (void)done.try_send(std::move(result));
}

asio::awaitable<void> shell_task(ShellServices svc, Receiver<Inbound> inbound,
                                 Receiver<ShellControl> control, Sender<Result<void>> ended) {
  Result<void> result;
  {
    Shell shell(std::move(svc), std::move(inbound), std::move(control));
    result = co_await shell.run();
  }
  (void)ended.try_send(std::move(result));
}

}  // namespace

bool operator<(const QueueItem& a, const QueueItem& b) {
  if (a.priority != b.priority) return a.priority < b.priority;
  return a.seq > b.seq;  // the earlier arrival is the greater
}

double request_priority(const wire::Message& request) {
  const json::Value* v = request.metadata.find("priority");
  const auto p = v ? v->as_double() : std::nullopt;
  return p && std::isfinite(*p) ? *p : 0.0;
}

// ---------------------------------------------------------------------------------------------
// The step loop

Shell::Shell(ShellServices services, Receiver<Inbound> inbound, Receiver<ShellControl> control)
    : Shell(std::move(services), std::move(inbound), std::move(control),
            platform::async::channel<Result<ExecutionDone>>(done_queue_bound)) {}

Shell::Shell(ShellServices services, Receiver<Inbound> inbound, Receiver<ShellControl> control,
             DoneChannel done)
    : services_(std::move(services)),
      inbound_(std::move(inbound)),
      control_(std::move(control)),
      done_tx_(std::move(done.first)),
      done_rx_(std::move(done.second)) {}

Shell::~Shell() {
  if (execution_) execution_.abort();
  if (request_) request_.abort();
}

asio::awaitable<Result<void>> Shell::run() {
  auto result = co_await steps();
  co_await answer_leftovers();
  co_return result;
}

asio::awaitable<Result<void>> Shell::steps() {
  for (;;) {
    drain_inbound();
    for (;;) {
      auto command = control_.try_receive();
      if (!command.value) break;
      if (auto r = co_await apply_control(std::move(*command.value)); !r) co_return r;
    }
    if (auto failed = failed_.second.try_receive(); failed.value) {
      record_failure(std::move(*failed.value));
    }
    if (auto done = done_rx_.try_receive(); done.value) {
      if (auto r = co_await collect(std::move(*done.value)); !r) co_return r;
    }
    if (interrupted_ && !running_) interrupted_ = false;

    if (stopping_ && queue_.empty() && !running_ && !held_) {
      auto r = co_await services_.session->shutdown();
      if (!r) co_return r;
      if (stop_done_) (void)stop_done_->send(true);
      co_return Result<void>();
    }

    if (auto item = select()) {
      auto must_end = co_await handle_item(std::move(*item));
      if (!must_end) co_return must_end.error();
      if (*must_end) {
        // A shell "shutdown_request" was answered: stop as an interrupt and a stop would, so that
        // queued executions are answered and the session is shut down.
        if (auto r = co_await interrupt(); !r) co_return r;
        stopping_ = true;
      }
      continue;
    }
    if (auto r = co_await wait(); !r) co_return r;
  }
}

void Shell::push(QueueItem item) {
  queue_.push_back(std::move(item));
  std::push_heap(queue_.begin(), queue_.end());
}

QueueItem Shell::pop() {
  std::pop_heap(queue_.begin(), queue_.end());
  QueueItem item = std::move(queue_.back());
  queue_.pop_back();
  return item;
}

void Shell::enqueue(Inbound in) {
  const double priority = request_priority(in.message);
  push(QueueItem{std::move(in), priority, next_seq_++});
}

void Shell::drain_inbound() {
  for (;;) {
    auto r = inbound_.try_receive();
    if (!r.value) return;
    enqueue(std::move(*r.value));
  }
}

bool Shell::eligible(const QueueItem& item) const {
  if (!fields::is_execute(item.inbound.message)) return true;
  return !running_ && (!held_ || item.priority > held_->item.priority);
}

std::optional<QueueItem> Shell::select() {
  std::optional<QueueItem> chosen;
  std::vector<QueueItem> skipped;
  while (!queue_.empty()) {
    QueueItem item = pop();
    if (eligible(item)) {
      chosen.emplace(std::move(item));
      break;
    }
    skipped.push_back(std::move(item));
  }
  for (auto& item : skipped) push(std::move(item));
  return chosen;
}

// Nothing eligible: sleeps until a request, a command, the end of the running execution or the
// end of a hold, whichever comes first; then takes what is there from each.
asio::awaitable<Result<void>> Shell::wait() {
  const platform::async::Deadline deadline = held_ ? held_->deadline : std::nullopt;
  auto ready =
      co_await platform::async::ready_any(deadline, inbound_, control_, failed_.second, done_rx_);
  if (!ready) co_return co_await expire_hold();
  auto in = inbound_.try_receive();
  if (in.status == platform::async::ReceiveStatus::closed) co_return Error("shell service ended");
  if (in.value) enqueue(std::move(*in.value));
  auto command = control_.try_receive();
  if (command.status == platform::async::ReceiveStatus::closed) {
    co_return Error("shell control ended");
  }
  if (command.value) {
    if (auto r = co_await apply_control(std::move(*command.value)); !r) co_return r;
  }
  if (auto failed = failed_.second.try_receive(); failed.value) {
    record_failure(std::move(*failed.value));
  }
  if (auto done = done_rx_.try_receive(); done.value) {
    if (auto r = co_await collect(std::move(*done.value)); !r) co_return r;
  }
  co_return Result<void>();
}

// ---------------------------------------------------------------------------------------------
// Serving one item

asio::awaitable<Result<bool>> Shell::handle_item(QueueItem item) {
  if (!fields::is_execute(item.inbound.message)) {
    co_return co_await serve_request(std::move(item.inbound));
  }
  if (auto missing = missing_fields(item.inbound.message); !missing.empty()) {
    set_aside_pending();
    auto r = co_await reply_missing(services_, item.inbound, std::move(missing),
                                    services_.session->execution_count());
    if (!r) co_return r.error();
    if (auto aborted = co_await answer_set_aside(); !aborted) co_return aborted.error();
    co_return false;
  }
  if (const json::Value* hold = item.inbound.message.metadata.find("hold");
      hold && hold->as_bool() == true) {
    if (auto r = co_await begin_hold(std::move(item)); !r) co_return r.error();
    co_return false;
  }
  start_execution(std::move(item.inbound));
  co_return false;
}

// Reports the request as started and keeps it, unanswered and never run, in the held slot. A
// request held before it (of lower priority, or it could not have been taken) is answered
// "aborted" first: its client would otherwise wait for ever.
asio::awaitable<Result<void>> Shell::begin_hold(QueueItem item) {
  if (auto earlier = take_held(std::nullopt)) {
    if (auto r = co_await reply_aborted(services_, earlier->item.inbound); !r) co_return r;
  }
  const wire::Message& request = item.inbound.message;
  if (auto r = co_await status(services_.iopub, services_.wire, request, "busy"); !r) co_return r;
  if (!fields::flag(request.content, "silent", false)) {
    json::Object input;
    input.push_back("code", fields::text(request.content, "code"));
    input.push_back("execution_count", services_.session->execution_count());
    const auto echo =
        services_.wire.message("execute_input", json::Value(std::move(input)), &request);
    auto r = co_await publish_output(services_.iopub, services_.wire, echo, request);
    if (!r) co_return r;
  }
  held_.emplace(Held{std::move(item), hold_deadline(services_.hold_timeout)});
  co_return Result<void>();
}

asio::awaitable<Result<void>> Shell::expire_hold() {
  if (auto held = take_held(std::nullopt)) {
    set_aside_pending();
    auto r = co_await finish_hold(*held, services_.iopub, services_.wire, "timeout",
                                  services_.session->execution_count());
    if (!r) co_return r.error();
    co_return co_await answer_set_aside();
  }
  co_return Result<void>();
}

std::optional<Held> Shell::take_held(const std::optional<std::string>& msg_id) {
  if (!held_ || (msg_id && fields::msg_id(held_->item.inbound.message) != *msg_id)) {
    return std::nullopt;
  }
  return std::exchange(held_, std::nullopt);
}

// Answers a request on a task of its own while serving control, so that an interrupt reaches a
// running execution the request waits behind (a language serving one job at a time answers a
// completion only after the execution).
asio::awaitable<Result<bool>> Shell::serve_request(Inbound in) {
  auto tx_rx = platform::async::channel<Result<bool>>(1);
  Receiver<Result<bool>> answered = std::move(tx_rx.second);
  request_ = platform::async::spawn_task(
      services_.executor, request_task(services_, std::move(in), std::move(tx_rx.first)));
  for (;;) {
    const platform::async::Deadline deadline = held_ ? held_->deadline : std::nullopt;
    auto ready = co_await platform::async::ready_any(deadline, answered, control_, failed_.second);
    if (!ready) {
      if (auto r = co_await expire_hold(); !r) co_return r.error();
    }
    if (auto failed = failed_.second.try_receive(); failed.value) {
      record_failure(std::move(*failed.value));
    }
    auto command = control_.try_receive();
    if (command.status == platform::async::ReceiveStatus::closed) {
      co_return Error("shell control ended");
    }
    if (command.value) {
      if (auto r = co_await apply_control(std::move(*command.value)); !r) co_return r.error();
    }
    auto result = answered.try_receive();
    if (result.status == platform::async::ReceiveStatus::closed) {
      request_ = {};
      co_return Error("shell request task ended");
    }
    if (result.value) {
      request_ = {};
      co_return std::move(*result.value);
    }
  }
}

void Shell::start_execution(Inbound in) {
  language::ExecutionInterrupt interrupt;
  interrupts_.insert_or_assign(fields::msg_id(in.message), interrupt);
  running_ = true;
  execution_ = platform::async::spawn_task(
      services_.executor,
      execution_task(services_, std::move(in), interrupt, done_tx_, failed_.first));
}

asio::awaitable<Result<void>> Shell::collect(Result<ExecutionDone> done) {
  running_ = false;
  execution_ = {};
  if (!done) co_return done.error();
  co_return co_await execution_done(std::move(*done));
}

// A failure that stops the queue was recorded before its reply went out; what it set aside is
// answered now, after that reply.
asio::awaitable<Result<void>> Shell::execution_done(ExecutionDone done) {
  interrupts_.erase(done.msg_id);
  co_return co_await answer_set_aside();
}

void Shell::record_failure(ExecutionFailed notice) {
  // After an interrupt the queue has been answered already.
  if (!interrupted_) set_aside_pending();
  (void)notice.recorded.send(true);
}

// ---------------------------------------------------------------------------------------------
// Commands from the kernel loop

asio::awaitable<Result<void>> Shell::apply_control(ShellControl command) {
  if (auto* release = std::get_if<shell_control::Release>(&command)) {
    auto held = take_held(release->msg_id);
    if (!held) {
      (void)release->reply.send(false);
      co_return Result<void>();
    }
    if (hold_fails(release->status)) set_aside_pending();
    auto errored = co_await finish_hold(*held, services_.iopub, services_.wire, release->status,
                                        services_.session->execution_count());
    if (!errored) co_return errored.error();
    if (auto r = co_await answer_set_aside(); !r) co_return r;
    (void)release->reply.send(true);
    co_return Result<void>();
  }
  if (std::holds_alternative<shell_control::Interrupt>(command)) co_return co_await interrupt();
  // A stop waits for what is there; an earlier stop's channel closes unsignalled.
  stopping_ = true;
  stop_done_.emplace(std::move(std::get<shell_control::Stop>(command).done));
  co_return Result<void>();
}

asio::awaitable<Result<void>> Shell::interrupt() {
  interrupted_ = true;
  // Before the interrupted execution or the held request can answer.
  set_aside_pending();
  for (auto& entry : interrupts_) entry.second.interrupt();
  if (auto held = take_held(std::nullopt)) {
    auto r = co_await finish_hold(*held, services_.iopub, services_.wire, "interrupt",
                                  services_.session->execution_count());
    if (!r) co_return r.error();
  }
  co_return co_await answer_set_aside();
}

// Other requests keep their place in the queue.
void Shell::set_aside_pending() {
  drain_inbound();
  std::vector<QueueItem> kept;
  while (!queue_.empty()) {
    QueueItem item = pop();
    if (fields::is_execute(item.inbound.message)) {
      aborting_.push_back(std::move(item));
    } else {
      kept.push_back(std::move(item));
    }
  }
  for (auto& item : kept) push(std::move(item));
}

// On a failure the requests not answered yet are dropped.
asio::awaitable<Result<void>> Shell::answer_set_aside() {
  auto items = std::exchange(aborting_, {});
  for (auto& item : items) {
    auto r = co_await status(services_.iopub, services_.wire, item.inbound.message, "busy");
    if (r) r = co_await reply_aborted(services_, item.inbound);
    if (!r) co_return r;
  }
  co_return Result<void>();
}

// The shell has ended: nothing reaches it any more, and every request that did without being
// served is answered as the kernel answers requests to a shell that has ended.
asio::awaitable<void> Shell::answer_leftovers() {
  if (execution_) execution_.abort();
  if (request_) request_.abort();
  inbound_.close();
  control_.close();
  drain_inbound();
  auto set_aside = std::exchange(aborting_, {});
  for (auto& item : set_aside) push(std::move(item));
  while (!queue_.empty()) {
    QueueItem item = pop();
    (void)co_await reply_subshell_not_found(services_.wire, services_.iopub,
                                            std::move(item.inbound));
  }
}

// ---------------------------------------------------------------------------------------------
// Starting and stopping shells

ShellHandle KernelServices::spawn_shell(std::shared_ptr<language::LanguageSession> session) const {
  auto in = platform::async::channel<Inbound>(shell_queue_bound);
  auto ctl = platform::async::channel<ShellControl>(shell_control_bound);
  auto ended = platform::async::channel<Result<void>>(1);
  ShellServices svc{std::move(session), iopub, stdin_channel, wire,      connection,
                    commands,           qmax,  hold_timeout,  subshells, executor};
  auto task = platform::async::spawn_task(
      executor, shell_task(std::move(svc), std::move(in.second), std::move(ctl.second),
                           std::move(ended.first)));
  return ShellHandle{std::move(in.first), std::move(ctl.first), std::move(task),
                     std::move(ended.second)};
}

asio::awaitable<void> stop_shell(ShellHandle handle, bool interrupt_first) {
  if (interrupt_first) {
    ShellControl interrupt = shell_control::Interrupt{};
    (void)co_await handle.control.send(std::move(interrupt));
  }
  auto done_tx_done_rx = platform::async::oneshot<bool>();
  auto done_tx = std::move(done_tx_done_rx.first);
  auto done_rx = std::move(done_tx_done_rx.second);
  ShellControl stop = shell_control::Stop{std::move(done_tx)};
  (void)co_await handle.control.send(std::move(stop));
  (void)co_await done_rx.receive();  // signalled, or dropped by a shell that has ended
  (void)co_await handle.task.join();
}

}  // namespace velkin::engine

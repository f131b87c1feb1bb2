// The language's side of a running request: its output queue and its interrupt registration.

#include <utility>

#include "velkin/language.hpp"

namespace velkin::language {

// ExecutionInterrupt

ExecutionInterrupt::ExecutionInterrupt() : state_(std::make_shared<State>()) {}

void ExecutionInterrupt::interrupt() const {
  state_->interrupted.exchange(true, std::memory_order_acq_rel);
  std::shared_ptr<InterruptHandler> handler;
  {
    std::lock_guard lk(state_->mu);
    if (state_->fired || !state_->handler) return;
    state_->fired = true;
    handler = state_->handler;
  }
  (void)(*handler)();  // outside the lock: the handler may take its own locks
}

Result<void> ExecutionInterrupt::set_handler(InterruptHandler handler) const {
  std::shared_ptr<InterruptHandler> fire;
  {
    std::lock_guard lk(state_->mu);
    if (state_->handler) return Error("execution interrupt handler already registered");
    state_->handler = std::make_shared<InterruptHandler>(std::move(handler));
    if (state_->interrupted.load(std::memory_order_acquire) && !state_->fired) {
      state_->fired = true;
      fire = state_->handler;
    }
  }
  if (fire) (void)(*fire)();
  return {};
}

// ExecutionContext

ExecutionContext::ExecutionContext(platform::async::Sender<ContextMessage> output,
                                   ExecutionInterrupt interrupt,
                                   std::shared_ptr<const platform::json::Object> request,
                                   std::shared_ptr<const SubshellAccess> subshell)
    : output_(std::move(output)),
      interrupt_(std::move(interrupt)),
      request_(std::move(request)),
      subshell_(std::move(subshell)) {}

Result<void> ExecutionContext::emit_blocking(LanguageEvent event) const {
  auto sent = output_.send_blocking(ContextMessage(context_message::Event{std::move(event)}));
  if (!sent.sent()) return Error(std::string(channel_closed));
  return {};
}

asio::awaitable<void> ExecutionContext::flush() const {
  auto done_tx_done_rx = platform::async::oneshot<bool>();
  auto done_tx = std::move(done_tx_done_rx.first);
  auto done_rx = std::move(done_tx_done_rx.second);
  auto output = output_;  // `this` may be gone once suspended
  ContextMessage flush = context_message::Flush{std::move(done_tx)};
  auto queued = co_await output.send(std::move(flush));
  if (!queued.sent()) co_return;
  (void)co_await done_rx.receive();  // signalled, or dropped by an ending output task
}

Result<std::string> ExecutionContext::input_blocking(std::string prompt, bool password) const {
  auto [reply_tx, reply_rx] = platform::async::oneshot<Result<std::string>>();
  auto sent = output_.send_blocking(ContextMessage(
      context_message::InputRequest{std::move(prompt), password, std::move(reply_tx)}));
  if (!sent.sent()) return Error(std::string(channel_closed));
  auto answer = reply_rx.receive_blocking();
  if (!answer) return Error(std::string(channel_closed));
  return std::move(*answer);
}

}  // namespace velkin::language

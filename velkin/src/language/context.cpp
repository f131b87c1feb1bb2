// The language's side of a running request: its output queue and its interrupt registration.

#include <condition_variable>
#include <mutex>
#include <utility>
#include <variant>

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

// OutputBudget

struct OutputBudget::State {
  explicit State(std::size_t b) : bound(b) {}
  const std::size_t bound;
  std::mutex mu;
  std::condition_variable room;
  std::size_t used = 0;  // guarded by mu
  bool closed = false;   // guarded by mu
};

OutputBudget::OutputBudget(std::size_t bound) : state_(std::make_shared<State>(bound)) {}

bool OutputBudget::take_blocking(std::size_t bytes) const {
  std::unique_lock lk(state_->mu);
  state_->room.wait(lk, [&] {
    return state_->closed || state_->used == 0 || state_->used + bytes <= state_->bound;
  });
  if (state_->closed) return false;
  state_->used += bytes;
  return true;
}

void OutputBudget::give(std::size_t bytes) const {
  {
    std::lock_guard lk(state_->mu);
    state_->used -= std::min(bytes, state_->used);
  }
  state_->room.notify_all();
}

void OutputBudget::close() const {
  {
    std::lock_guard lk(state_->mu);
    state_->closed = true;
  }
  state_->room.notify_all();
}

namespace {

std::size_t json_bytes(const Json& v) {
  if (const auto* s = v.if_string()) return s->size();
  std::size_t n = 8;  // punctuation and small values: what matters is the large texts
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o) n += m.key.size() + json_bytes(m.value);
  } else if (const auto* a = v.if_array()) {
    for (const auto& e : *a) n += json_bytes(e);
  }
  return n;
}

std::size_t buffers_bytes(const Buffers& buffers) {
  std::size_t n = 0;
  for (const auto& b : buffers) n += b.size();
  return n;
}

}  // namespace

std::size_t event_bytes(const LanguageEvent& event) {
  if (const auto* s = std::get_if<event::Stream>(&event)) return s->name.size() + s->text.size();
  if (const auto* d = std::get_if<event::Display>(&event)) {
    return json_bytes(d->content) + buffers_bytes(d->buffers);
  }
  const auto& m = std::get<event::Message>(event);
  return m.msg_type.size() + json_bytes(m.content) + json_bytes(m.metadata) +
         buffers_bytes(m.buffers);
}

// ExecutionContext

ExecutionContext::ExecutionContext(platform::async::Sender<ContextMessage> output,
                                   ExecutionInterrupt interrupt,
                                   std::shared_ptr<const platform::json::Object> request,
                                   std::shared_ptr<const SubshellAccess> subshell,
                                   std::optional<OutputBudget> budget)
    : output_(std::move(output)),
      interrupt_(std::move(interrupt)),
      request_(std::move(request)),
      subshell_(std::move(subshell)),
      budget_(std::move(budget)) {}

Result<void> ExecutionContext::emit_blocking(LanguageEvent event) const {
  std::size_t bytes = 0;
  if (budget_) {
    bytes = event_bytes(event);
    if (!budget_->take_blocking(bytes)) return Error(std::string(channel_closed));
  }
  auto sent =
      output_.send_blocking(ContextMessage(context_message::Event{std::move(event), bytes}));
  if (!sent.sent()) {
    if (budget_) budget_->give(bytes);
    return Error(std::string(channel_closed));
  }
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

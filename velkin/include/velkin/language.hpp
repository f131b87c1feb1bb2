#pragma once

// What a language implements to become a kernel (`Language`, one per kernel, and
// `LanguageSession`, one per shell), the records the engine and the language exchange, and the
// `ExecutionContext` through which a running request publishes output and learns of interrupts.
//
// The engine calls a session from its asynchronous tasks; a language that runs its interpreter
// on a thread of its own answers through one-shot replies and feeds output from that thread with
// `ExecutionContext::emit_blocking`, which must never be called on a thread of the runtime.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <pellum/bytes.hpp>
#include <platform/async/channel.hpp>
#include <platform/async/oneshot.hpp>
#include <platform/json.hpp>

#include "velkin/error.hpp"

namespace velkin::language {

namespace asio = boost::asio;
using Json = platform::json::Value;
using Buffers = std::vector<pellum::Bytes>;

// ---------------------------------------------------------------------------------------------
// Request and result records

struct ExecuteRequest {
  std::string code;
  bool silent = false;
  bool store_history = true;
  Json user_expressions = Json::object();
  bool allow_stdin = true;
};

struct CompleteRequest {
  std::string code;
  std::uint64_t cursor_pos = 0;
};

struct InspectRequest {
  std::string code;
  std::uint64_t cursor_pos = 0;
  std::uint64_t detail_level = 0;
};

struct IsCompleteRequest {
  std::string code;
};

struct LanguageError {
  std::string ename;
  std::string evalue;
  std::vector<std::string> traceback;
};

struct ExecuteOutcome {
  std::uint64_t execution_count = 0;
  std::optional<Json> result;  // the "execute_result" MIME bundle
  Json result_metadata = Json::object();
  Json user_expressions = Json::object();
  Json payload = Json::array();
  std::optional<LanguageError> error;  // present: the execution failed
};

struct KernelInfo {
  std::string implementation;
  std::string implementation_version;
  std::string banner;
  Json language_info = Json::object();
};

// A comm message handed to the language.
struct LanguageMessage {
  std::string msg_type;  // "comm_open", "comm_msg" or "comm_close"
  Json content;
  Buffers buffers;
};

// ---------------------------------------------------------------------------------------------
// Output of a running request

namespace event {
struct Stream {
  std::string name;  // "stdout", "stderr", ...
  std::string text;
};
// "display_data", "update_display_data" or "clear_output", by its content.
struct Display {
  Json content;
  Buffers buffers;
};
// Any iopub message.
struct Message {
  std::string msg_type;
  Json content;
  Json metadata = Json::object();
  Buffers buffers;
  std::optional<pellum::Bytes> topic;  // sent as the message's identity frame
};
}  // namespace event

using LanguageEvent = std::variant<event::Stream, event::Display, event::Message>;

// One item of a request's output queue.
namespace context_message {
struct Event {
  LanguageEvent event;
  std::size_t bytes = 0;  // taken from the context's output budget, given back once published
};
struct Flush {
  platform::async::OneshotSender<bool> done;
};
struct InputRequest {
  std::string prompt;
  bool password = false;
  platform::async::OneshotSender<Result<std::string>> reply;
};
}  // namespace context_message

using ContextMessage =
    std::variant<context_message::Event, context_message::Flush, context_message::InputRequest>;

// The bytes of output events queued between a language and the engine's output task. A language
// that outputs faster than the readers take waits once `bound` bytes wait, so that the queue's
// bound in events does not let large outputs fill memory. Copies share it; thread-safe.
class OutputBudget {
 public:
  explicit OutputBudget(std::size_t bound);

  // Blocks while `bytes` more would pass the bound (one event always passes when nothing waits);
  // false once closed.
  bool take_blocking(std::size_t bytes) const;
  void give(std::size_t bytes) const;
  // Wakes and fails every taker from now on: the output task is gone.
  void close() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// About how many bytes an event holds: its texts and buffers.
[[nodiscard]] std::size_t event_bytes(const LanguageEvent& event);

// ---------------------------------------------------------------------------------------------
// Interrupts

// The callback a language registers to learn of an interrupt; a failure is ignored.
using InterruptHandler = std::function<Result<void>()>;

// One request's interrupt state; copies share it. The handler runs exactly once whether the
// interrupt comes before or after its registration, and never under the registration lock.
class ExecutionInterrupt {
 public:
  ExecutionInterrupt();

  // Set by the engine's interrupt, never reset.
  [[nodiscard]] bool interrupted() const { return state_->interrupted.load(); }
  // The engine's side: sets the flag and calls a registered handler that has not fired.
  void interrupt() const;
  // The language's side: fails with "execution interrupt handler already registered" when one
  // is registered (the new one is dropped); calls it at once when already interrupted.
  Result<void> set_handler(InterruptHandler handler) const;

 private:
  struct State {
    std::atomic<bool> interrupted{false};
    std::mutex mu;
    bool fired = false;                         // guarded by mu
    std::shared_ptr<InterruptHandler> handler;  // guarded by mu
  };
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// Subshell routes of a client session (served by the kernel loop)

namespace session_command {
struct OpenRoute {
  std::string session;
  std::optional<std::string> subshell_id;  // none asks for a new subshell
  platform::async::OneshotSender<Result<std::string>> reply;
};
struct CloseRoute {
  std::string session;
  std::string subshell_id;
  bool delete_shell = false;  // also remove and stop that subshell
  platform::async::OneshotSender<Result<void>> reply;
};
}  // namespace session_command

using SessionCommand = std::variant<session_command::OpenRoute, session_command::CloseRoute>;

struct SubshellAccess {
  std::string session;  // the request header's "session"
  platform::async::Sender<SessionCommand> commands;
};

// ---------------------------------------------------------------------------------------------
// The context of one running request

class ExecutionContext {
 public:
  ExecutionContext(platform::async::Sender<ContextMessage> output, ExecutionInterrupt interrupt,
                   std::shared_ptr<const platform::json::Object> request,
                   std::shared_ptr<const SubshellAccess> subshell,
                   std::optional<OutputBudget> budget = std::nullopt);

  // Queues one output item, blocking while the queue or the budget is full; fails with "channel
  // closed" once the output task has ended (the event is lost). Never call it on a thread of the
  // runtime.
  Result<void> emit_blocking(LanguageEvent event) const;
  // Completes once everything queued before it is handled (at once when the task has ended).
  [[nodiscard]] asio::awaitable<void> flush() const;
  Result<void> set_interrupt_handler(InterruptHandler handler) const {
    return interrupt_.set_handler(std::move(handler));
  }
  // Asks the requesting client for a line, blocking until the answer or a failure. Never call it
  // on a thread of the runtime.
  Result<std::string> input_blocking(std::string prompt, bool password) const;

  [[nodiscard]] const ExecutionInterrupt& interrupt() const { return interrupt_; }
  [[nodiscard]] bool interrupted() const { return interrupt_.interrupted(); }
  // {"header", "parent_header", "metadata", "content"} of the request.
  [[nodiscard]] const platform::json::Object& request() const { return *request_; }
  // Present for executions, absent for comm messages.
  [[nodiscard]] const SubshellAccess* subshell() const { return subshell_.get(); }

 private:
  platform::async::Sender<ContextMessage> output_;
  ExecutionInterrupt interrupt_;
  std::shared_ptr<const platform::json::Object> request_;
  std::shared_ptr<const SubshellAccess> subshell_;
  std::optional<OutputBudget> budget_;
};

// ---------------------------------------------------------------------------------------------
// The two interfaces

// One shell's session. The engine shares it among its tasks and may overlap calls (a `complete`
// while an `execute` is pending). Asynchronous operations may resume on any runtime thread;
// synchronous ones must return at once.
class LanguageSession {
 public:
  virtual ~LanguageSession() = default;

  [[nodiscard]] virtual Result<KernelInfo> kernel_info() = 0;
  [[nodiscard]] virtual asio::awaitable<Result<ExecuteOutcome>> execute(
      ExecuteRequest request, ExecutionContext context) = 0;
  [[nodiscard]] virtual asio::awaitable<Result<Json>> complete(CompleteRequest request) = 0;
  [[nodiscard]] virtual asio::awaitable<Result<Json>> inspect(InspectRequest request) = 0;
  [[nodiscard]] virtual asio::awaitable<Result<Json>> is_complete(IsCompleteRequest request) = 0;
  [[nodiscard]] virtual asio::awaitable<Result<Json>> history(Json content) = 0;
  [[nodiscard]] virtual asio::awaitable<Result<Json>> comm_info(Json content) = 0;
  [[nodiscard]] virtual asio::awaitable<Result<void>> message(LanguageMessage message,
                                                              ExecutionContext context) = 0;
  // An object whose "response" is the debug_reply content and whose "events" the debug_events.
  [[nodiscard]] virtual asio::awaitable<Result<Json>> debug(Json content) = 0;
  [[nodiscard]] virtual asio::awaitable<Result<void>> shutdown() = 0;
  // The current execution count; the language advances it inside execute. Must not block.
  [[nodiscard]] virtual std::uint64_t execution_count() const = 0;
  // The count an execution with these flags shows in its "execute_input", read just before its
  // `execute`: by default the current count advanced by one when the execution is stored in
  // history (store_history and not silent). A language that counts by another rule overrides it.
  // Must not block.
  [[nodiscard]] virtual std::uint64_t execution_count_for(bool store_history, bool silent) const {
    return execution_count() + (store_history && !silent ? 1 : 0);
  }
};

// One per kernel: hands out the sessions of the main shell and of subshells.
class Language {
 public:
  virtual ~Language() = default;

  // The main shell's session; called once at start.
  [[nodiscard]] virtual std::shared_ptr<LanguageSession> parent() = 0;
  // A new session for a subshell, or why there is none.
  [[nodiscard]] virtual asio::awaitable<Result<std::shared_ptr<LanguageSession>>>
  create_child() = 0;
  // Whether subshells are offered at all.
  [[nodiscard]] virtual bool supports_subshells() const = 0;
};

}  // namespace velkin::language

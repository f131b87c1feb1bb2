#pragma once

// The kernel itself: start-up from a connection file, the kernel loop that owns every
// kernel-wide table, the control channel, the shells the loop feeds, and the three senders every
// part uses to publish and reply.
//
//   io_context io(threads);
//   co_spawn(io.get_executor(), run_kernel(path, std::make_unique<MyLanguage>()), on_done);
//
// The kernel spawns its tasks on the executor it runs on; run it on the io_context's own
// executor (not a strand), so that connections, shells and outputs run in parallel.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <pellum/bytes.hpp>
#include <platform/async/channel.hpp>
#include <platform/async/notify.hpp>
#include <platform/async/oneshot.hpp>
#include <platform/async/task.hpp>
#include <platform/json.hpp>

#include "velkin/error.hpp"
#include "velkin/language.hpp"
#include "velkin/transport.hpp"
#include "velkin/wire.hpp"

namespace velkin::engine {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------
// Settings, read once from the environment at start

inline constexpr std::size_t default_qmax = 10000;
// Bytes of output events a running request may have queued for its output task, besides
// `qmax` events: a cell whose output waits for a slow reader slows down instead of filling memory.
inline constexpr std::size_t output_byte_bound = std::size_t{16} << 20;
inline constexpr std::chrono::seconds default_hold_timeout{3600};

// After how long a held execute reply is released; none means never (a value too large for the
// clock).
using HoldTimeout = std::optional<std::chrono::nanoseconds>;

struct Settings {
  std::size_t qmax = default_qmax;  // VELKIN_IOPUB_QMAX: every iopub and output queue's bound
  HoldTimeout hold_timeout = default_hold_timeout;  // VELKIN_HOLD_TIMEOUT, in seconds
};

// "+"? digits that fit 64 bits, 0 taken as 1; anything else (or null: unset) gives the default.
[[nodiscard]] std::size_t parse_qmax(const char* text);
// A finite, non-negative decimal floating-point number of seconds, rounded to the nanosecond;
// anything else (or null: unset) gives the default.
[[nodiscard]] HoldTimeout parse_hold_timeout(const char* text);
[[nodiscard]] Settings read_settings();

// ---------------------------------------------------------------------------------------------
// Interrupts from the host

// A shared wake-up signal; copies are the same signal. Signals given while nobody waits are
// stored as one.
class KernelInterrupter {
 public:
  KernelInterrupter();

  // From any thread; never blocks.
  void interrupt() const;
  // Completes at once when a signal is stored (consuming it), else at the next one.
  [[nodiscard]] asio::awaitable<void> notified() const;
  // Consumes a stored signal without waiting; false when none is stored.
  [[nodiscard]] bool try_take() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// The stdin channel

// The error name of an interrupted execution, and the failure of an interrupted input request.
inline constexpr std::string_view keyboard_interrupt = "KeyboardInterrupt";

// One input request waiting for its client's "input_reply", under the msg_id of the
// "input_request" sent for it.
struct PendingInput {
  pellum::Bytes identity;  // the ROUTER identity of the peer that sent the execute_request
  platform::async::OneshotSender<Result<std::string>> reply;
};

// The kernel's one handle on the stdin socket: its ROUTER server with the table of connected
// peers, the input requests waiting for their replies, and the task that routes every
// "input_reply" to its request. Copies share the tables.
class Stdin {
 public:
  // Starts the stdin socket's server and the routing of its replies.
  [[nodiscard]] static Stdin start(transport::tcp::acceptor listener, wire::Session session);

  [[nodiscard]] const transport::RouterPeers& peers() const { return peers_; }

  // Sends an "input_request" {"prompt", "password"} with `parent` as parent to the stdin
  // connection of the peer `identity`, waiting without limit until that peer connects, and
  // waits for its "input_reply": the reply's "value" ("" unless a string). Fails with
  // "KeyboardInterrupt" when interrupted meanwhile (also while waiting for the connection), or
  // at once, sending nothing, when `interrupts_seen` is given and the count of interrupts has
  // moved past it; else with the failure of encoding or sending. `parent` must outlive the wait.
  [[nodiscard]] asio::awaitable<Result<std::string>> request(
      pellum::Bytes identity, const wire::Message& parent, std::string prompt, bool password,
      std::optional<std::uint64_t> interrupts_seen = std::nullopt) const;
  // Fails every pending input request with "KeyboardInterrupt".
  [[nodiscard]] asio::awaitable<void> interrupt() const;
  // How many interrupts have come so far: an execution that notes it at its start can tell
  // whether one came since, however close to its request for input.
  [[nodiscard]] std::uint64_t interrupts() const;

  // The pending requests by input_request msg_id, behind a mutex held for single map operations.
  struct Pending;

 private:
  Stdin(transport::RouterPeers peers, std::shared_ptr<Pending> pending, wire::Session session)
      : peers_(std::move(peers)), pending_(std::move(pending)), session_(std::move(session)) {}
  transport::RouterPeers peers_;
  std::shared_ptr<Pending> pending_;
  wire::Session session_;
};

// ---------------------------------------------------------------------------------------------
// Shells

// A command from the kernel loop to one shell.
namespace shell_control {
// Release the held execute_request with this msg_id; answers whether this shell held it.
struct Release {
  std::string msg_id;
  std::string status;
  platform::async::OneshotSender<bool> reply;
};
// Interrupt the running execution and the held request, abort the queued executions.
struct Interrupt {};
// Finish what is there, shut the language session down, then signal `done`.
struct Stop {
  platform::async::OneshotSender<bool> done;
};
}  // namespace shell_control

using ShellControl =
    std::variant<shell_control::Release, shell_control::Interrupt, shell_control::Stop>;

// Queue bounds between the kernel loop and its shells, and of the kernel's request queues.
inline constexpr std::size_t shell_queue_bound = 256;
inline constexpr std::size_t shell_control_bound = 64;
inline constexpr std::size_t control_queue_bound = 64;
inline constexpr std::size_t stdin_queue_bound = 64;

// Everything one shell needs from the kernel.
struct ShellServices {
  std::shared_ptr<language::LanguageSession> session;
  transport::Iopub iopub;
  Stdin stdin_channel;
  wire::Session wire;
  std::shared_ptr<const platform::json::Value> connection;  // the connect_reply content
  platform::async::Sender<language::SessionCommand> commands;
  std::size_t qmax = default_qmax;
  HoldTimeout hold_timeout = default_hold_timeout;
  bool subshells = false;
  asio::any_io_executor executor;  // where the shell's tasks run

  // The context of one request: its bounded output queue, drained by an output task that
  // publishes with `request` as parent. With a peer identity (an execution) the context carries
  // subshell access and asks for input on that peer's stdin connection (refused when the
  // request's "allow_stdin" is false); `silent` drops stream, display and message events.
  [[nodiscard]] language::ExecutionContext output_context(
      const wire::Message& request, std::optional<pellum::Bytes> identity, bool silent,
      language::ExecutionInterrupt interrupt) const;
};

// The kernel loop's handle of one running shell. Releasing it closes both queues.
struct ShellHandle {
  platform::async::Sender<transport::Inbound> inbound;
  platform::async::Sender<ShellControl> control;
  platform::async::TaskHandle task;
  // Receives how the shell ended, once: success when it stopped (told to by the kernel, or after
  // answering a shell "shutdown_request"), else its failure. Closed without a value when the task
  // was cancelled. By then both queues are closed and what was left in them has been answered.
  platform::async::Receiver<Result<void>> ended;
};

// One request waiting in a shell's queue.
struct QueueItem {
  transport::Inbound inbound;
  double priority = 0;    // always finite
  std::uint64_t seq = 0;  // arrival number, unique within the shell
};

// Heap order: a greater priority is greater; between equal priorities the earlier arrival is.
[[nodiscard]] bool operator<(const QueueItem& a, const QueueItem& b);

// The metadata "priority" of a request when it is a JSON number that reads as a finite double;
// otherwise (absent, a string of digits, a boolean, too large) 0.
[[nodiscard]] double request_priority(const wire::Message& request);

// The end of one execution task, as the shell records it.
struct ExecutionDone {
  std::string msg_id;  // the request header's "msg_id", "" when it has none
  bool errored = false;
  bool stop_on_error = true;
};

// Sent by an execution that failed with "stop_on_error" to its shell before the error reply goes
// out. The shell sets the execute_requests queued by then aside, to be answered "aborted", and
// answers `recorded`: a request the client sends once it has seen the error reply runs.
struct ExecutionFailed {
  platform::async::OneshotSender<bool> recorded;
};

// What every shell receives from the kernel; built once by the kernel loop.
struct KernelServices {
  wire::Session wire;
  transport::Iopub iopub;
  Stdin stdin_channel;
  std::shared_ptr<const platform::json::Value> connection;
  std::size_t qmax = default_qmax;
  HoldTimeout hold_timeout = default_hold_timeout;
  platform::async::Sender<language::SessionCommand> commands;
  bool subshells = false;
  asio::any_io_executor executor;

  // Starts a shell serving `session`.
  [[nodiscard]] ShellHandle spawn_shell(std::shared_ptr<language::LanguageSession> session) const;
};

// Asks the shell to stop (interrupting it first when asked) and waits until its task has ended.
[[nodiscard]] asio::awaitable<void> stop_shell(ShellHandle handle, bool interrupt_first);

// ---------------------------------------------------------------------------------------------
// Serving shell requests

// The required content keys `request` lacks, in their fixed order: "code" for execute and
// is_complete, "code" and "cursor_pos" for complete and inspect, "hist_access_type" for history;
// presence counts, whatever the value. Nothing for other types.
[[nodiscard]] std::vector<std::string_view> missing_fields(const wire::Message& request);

// The "MissingField" error reply for those keys; an execute_request's (with `execution_count`)
// is framed by busy and idle and also published as iopub "error".
[[nodiscard]] asio::awaitable<Result<void>> reply_missing(const ShellServices& services,
                                                          const transport::Inbound& request,
                                                          std::vector<std::string_view> missing,
                                                          std::uint64_t execution_count);

// Answers one shell request that is not an execute_request. True after a "shutdown_request" has
// been answered: the shell is to stop. Fails when the language does (no reply is sent then).
[[nodiscard]] asio::awaitable<Result<bool>> handle_shell(const ShellServices& services,
                                                         transport::Inbound request);

// Runs one execute_request from "busy" to "idle": execute_input, the language's output, the
// result or error, the reply. A failure that stops the queue is told on `failed`, and recorded,
// before the error reply goes out. Fails when the language's execute does (nothing more is sent).
[[nodiscard]] asio::awaitable<Result<ExecutionDone>> run_execution(
    ShellServices services, transport::Inbound request, language::ExecutionInterrupt interrupt,
    platform::async::Sender<ExecutionFailed> failed);

// `id` as the "SubshellNotFound" texts show it: a quoted string literal.
[[nodiscard]] std::string quoted_subshell_id(std::string_view id);

// The error reply {"status": "error", "ename", "evalue", "traceback": []} to a request that no
// shell can serve; an execute_request's carries "execution_count" 0, "user_expressions" and
// "payload", is framed by busy and idle and published as iopub "error" too. Nothing for a
// msg_type that does not end in "_request".
[[nodiscard]] asio::awaitable<Result<void>> reply_subshell_error(const wire::Session& wire,
                                                                 const transport::Iopub& iopub,
                                                                 transport::Inbound request,
                                                                 std::string ename,
                                                                 std::string evalue);
// The same with "SubshellNotFound", "Unknown subshell_id " and the header's quoted
// "subshell_id" ("" when it has none).
[[nodiscard]] asio::awaitable<Result<void>> reply_subshell_not_found(const wire::Session& wire,
                                                                     const transport::Iopub& iopub,
                                                                     transport::Inbound request);

// ---------------------------------------------------------------------------------------------
// Senders

// An iopub "status" {"execution_state": state} with `parent` as parent; it never waits for room
// (`Iopub::publish_status`).
[[nodiscard]] asio::awaitable<Result<void>> status(const transport::Iopub& iopub,
                                                   const wire::Session& wire,
                                                   const wire::Message& parent,
                                                   std::string_view state);
[[nodiscard]] asio::awaitable<Result<void>> send_iopub(const transport::Iopub& iopub,
                                                       const wire::Session& wire,
                                                       std::string_view msg_type,
                                                       platform::json::Value content,
                                                       const wire::Message& parent);
// A reply to `parent` through its connection's sink. A reply larger than
// `transport::message_cap` is not sent: an error reply of its kind ("ReplyTooLarge") goes in its
// place, and the call fails with the text of `transport::check_size`.
[[nodiscard]] asio::awaitable<Result<void>> send_reply(const wire::Session& wire,
                                                       const transport::ReplySink& sink,
                                                       std::string_view msg_type,
                                                       platform::json::Value content,
                                                       const wire::Message& parent);
// `send_reply` to a peer that may have gone: a client that left before its reply loses only
// that reply, and the kernel goes on serving the others.
[[nodiscard]] asio::awaitable<void> deliver_reply(const wire::Session& wire,
                                                  const transport::ReplySink& sink,
                                                  std::string_view msg_type,
                                                  platform::json::Value content,
                                                  const wire::Message& parent);

// The msg_type with every "_request" replaced by "_reply".
[[nodiscard]] std::string reply_type(std::string_view msg_type);

// The iopub message one output event becomes, with `parent` as parent.
[[nodiscard]] wire::Message event_message(const wire::Session& wire, const wire::Message& parent,
                                          language::LanguageEvent event);

// The most text one "stream" message carries. Output that waited for a slow subscriber goes out
// in several messages of at most this size instead of one that grows with the wait until no
// peer takes it; even escaped as JSON it stays far below `transport::message_cap`.
inline constexpr std::size_t stream_text_bound = 4 << 20;

// Publishes an output of a request, `msg` (with `parent` as parent), or its "execute_input";
// when its encoding would pass `transport::message_cap`, a "stream" on stderr that says so goes
// out in its place.
// Fails only when a message cannot be encoded.
[[nodiscard]] asio::awaitable<Result<void>> publish_output(const transport::Iopub& iopub,
                                                           const wire::Session& wire,
                                                           const wire::Message& msg,
                                                           const wire::Message& parent);

// How much of each text an error too large to send keeps (see `cut_error`).
inline constexpr std::size_t error_text_bound = 1 << 20;

// `error` cut to fit any message: its name and value keep at most `error_text_bound` bytes each,
// and its traceback that much in all (later lines are left out), cut on character boundaries;
// every cut is told at the end of its text.
[[nodiscard]] language::LanguageError cut_error(language::LanguageError error);

// ---------------------------------------------------------------------------------------------
// Running a kernel

// Reads the settings and the connection file, binds shell, control, iopub, heartbeat and stdin
// in that order, serves them and runs the kernel loop until SIGTERM or a control
// "shutdown_request" (success) or a failure. SIGINT interrupts every shell.
[[nodiscard]] asio::awaitable<Result<void>> run_kernel(std::string connection_file,
                                                       std::unique_ptr<language::Language> lang);

// The same kernel for a host that delivers interrupts itself.
[[nodiscard]] asio::awaitable<Result<void>> run_kernel_with_interrupter(
    std::string connection_file, std::unique_ptr<language::Language> lang,
    KernelInterrupter interrupter);

}  // namespace velkin::engine

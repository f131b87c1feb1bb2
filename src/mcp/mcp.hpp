#pragma once
// The agent endpoint's state and its kernel tools. `Mcp` holds every MCP session with its
// current kernel, the kernels it made and its defaults; the kernel-choice operations turn what
// an agent names (a kernel id, a unique id prefix or a dialog path) into one kernel, or create
// a dialog's kernel once; `Mcp::call_tool` carries out the tools of /mcp.
//
// Locks, in the order they may be held: the process-wide creation lock, or a session's own
// creation lock; a kernel's run lock; the kernel table; `sessions`, which is held only for one
// map operation and never across a wait.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <platform/async/mutex.hpp>
#include <platform/async/rwlock.hpp>
#include <platform/async/watch.hpp>
#include <platform/json.hpp>

namespace tolvar {
struct AppState;
}

namespace tolvar::registry {
struct KernelModel;
}

namespace tolvar::mcp {

// Why a tool or a kernel choice failed: the text the agent reads.
struct Failure {
  // Explicit, so that a result of a text is never taken for a failure.
  Failure() = default;
  explicit Failure(std::string t) : text(std::move(t)) {}
  std::string text;
};

[[noreturn]] void throw_exception_from_error(const Failure& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Failure>;

// A session's settings for the kernels it creates, from "/params/tolvar" of initialize.
struct Defaults {
  std::optional<std::string> cwd;
  std::optional<platform::json::Object> env;  // added to a kernel's environment
  std::optional<std::string> startup;         // run in each new Python kernel
  bool quiet = false;                         // drop the output of successful startup code
};

// The defaults in `tolvar` (absent, or not an object: all absent); members of another type
// count as absent.
[[nodiscard]] Defaults read_defaults(const platform::json::Value* tolvar);

// One running py or lua call of a session, under its request key.
struct Inflight {
  std::optional<std::string> kernel;          // set once the call holds the kernel's run lock
  platform::async::WatchSender<bool> cancel;  // true: the agent cancelled; dropped: so is the call
  std::uint64_t serial = 0;  // tells this call's entry from a later one under the same key
};

// A call tracked for cancellation: what `Mcp::execute_kernel` needs to know of it.
struct Tracked {
  std::string session;
  std::string key;  // the request id's JSON text
  platform::async::WatchReceiver<bool> cancel;
};

// One MCP session.
struct McpSession {
  std::optional<std::string> current;          // the kernel tools act on when none is named
  std::unordered_map<std::string, bool> made;  // kernels this session created, with autoclose
  Defaults defaults;
  std::string version;                                 // the negotiated protocol version
  std::unordered_map<std::string, Inflight> inflight;  // running py and lua calls by request key
  // Makes concurrent first py or lua calls of this session create one kernel, without
  // holding up kernel creation elsewhere.
  std::shared_ptr<platform::async::Mutex> create_lock = std::make_shared<platform::async::Mutex>();
};

// The launch specification of a kernel the agent endpoint creates: "name" "luau" for Luau,
// the dialog "path", "launcher" "mcp", and the defaults' "cwd" and "appendenv".
[[nodiscard]] platform::json::Object create_spec(const std::optional<std::string>& path,
                                                 const Defaults& defaults,
                                                 std::string_view language);

// A selector's kernel among `models`: by exact id, else by dialog path (live ones only with
// `live`), else by unique id prefix; with `live`, a dead or restarting kernel is refused.
[[nodiscard]] Result<registry::KernelModel> resolve_among(
    const std::vector<registry::KernelModel>& models, std::string_view selector, bool live);
// The live kernel bound to `dialog` among `models`; none, or a failure when there are several.
[[nodiscard]] Result<std::optional<registry::KernelModel>> bound_among(
    const std::vector<registry::KernelModel>& models, std::string_view dialog);

// The same over every kernel of the gateway.
[[nodiscard]] boost::asio::awaitable<Result<registry::KernelModel>> resolve_kernel(
    const AppState& state, std::string_view selector, bool live);
[[nodiscard]] boost::asio::awaitable<Result<std::optional<registry::KernelModel>>> bound_kernel(
    const AppState& state, std::string_view dialog);

class Mcp {
 public:
  // Startup code that runs longer than `startup_limit` counts as failed.
  explicit Mcp(std::chrono::steady_clock::duration startup_limit = std::chrono::seconds(300));

  // Adds to each model's `connections` the sessions whose current kernel it is.
  boost::asio::awaitable<void> add_connections(std::vector<registry::KernelModel>& models) const;

  // Sessions. Unknown session ids are never an error here.

  // Refreshes session `given` (its version and defaults) when it exists, else makes a new one
  // under a fresh id; the session's id.
  [[nodiscard]] boost::asio::awaitable<std::string> initialize_session(
      std::optional<std::string> given, std::string version, Defaults defaults);
  // The session's negotiated version; none for an unknown session.
  [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> version_of(
      const std::string& session);
  // Removes the session; what it was, or none when there was no such session.
  [[nodiscard]] boost::asio::awaitable<std::optional<McpSession>> remove_session(
      const std::string& session);

  // A py or lua call's cancellation value: its receiver and the entry's serial; none when the
  // key is already in flight. For a session that is gone the value's sender is dropped at once,
  // which the call takes as a cancellation.
  struct Begun {
    platform::async::WatchReceiver<bool> cancel;
    std::uint64_t serial;
  };
  [[nodiscard]] boost::asio::awaitable<std::optional<Begun>> begin_request(
      const std::string& session, const std::string& key);
  // Removes the call's entry (only the one with `serial`).
  boost::asio::awaitable<void> end_request(const std::string& session, const std::string& key,
                                           std::uint64_t serial);
  // Sets the call's cancellation value; the kernel it runs on, when it is bound to one.
  [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> cancel_request(
      const std::string& session, const std::string& key);
  // Names the kernel in the call's entry; false when the entry or the session is gone.
  [[nodiscard]] boost::asio::awaitable<bool> bind_request(const std::string& session,
                                                          const std::string& key,
                                                          const std::string& kernel);

  boost::asio::awaitable<void> select(const std::string& session, const std::string& kernel);
  [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> current(
      const std::string& session);
  [[nodiscard]] boost::asio::awaitable<Defaults> defaults(const std::string& session);
  // Records `kernel` among the session's made kernels (making it current with `make_current`);
  // false when the session is gone.
  [[nodiscard]] boost::asio::awaitable<bool> record_made(const std::string& session,
                                                         const std::string& kernel, bool autoclose,
                                                         bool make_current);
  // No longer current anywhere, no longer among any session's made kernels.
  boost::asio::awaitable<void> clear_kernel(const std::string& kernel);

  // Kernel choice.

  // The kernel `selector` names, or without one the session's current kernel.
  [[nodiscard]] boost::asio::awaitable<Result<registry::KernelModel>> selected(
      const AppState& state, const std::string& session, std::optional<std::string> selector,
      bool live);
  // The live kernel bound to `dialog`, or one created for it (the language given, else
  // python), with whether this call created it; one creation at a time.
  [[nodiscard]] boost::asio::awaitable<Result<std::pair<registry::KernelModel, bool>>>
  get_or_create(const AppState& state, const std::string& dialog, const Defaults& defaults,
                std::optional<std::string> language);

  // Tools and execution.

  // One tools/call of /mcp: the tool result, or the failure the caller answers as an error
  // tool result.
  [[nodiscard]] boost::asio::awaitable<Result<platform::json::Value>> call_tool(
      const AppState& state, const std::string& session, const std::string& name,
      const platform::json::Object& args, Tracked* tracked = nullptr);
  // One tools/call of /mcp/{*path} for the dialog `dialog`.
  [[nodiscard]] boost::asio::awaitable<Result<platform::json::Value>> call_scoped_tool(
      const AppState& state, const std::string& dialog, const std::string& name,
      const platform::json::Object& args);
  // Runs `code` on the kernel under its run lock; the rendered output as a tool result. A
  // tracked call gives up with "request cancelled" when its cancellation value changes while it
  // waits for the lock or runs; after a cancel while running, the lock stays held until the
  // kernel is idle again (at most 10 s), so that the interrupt the cancel sends
  // cannot land in the next call.
  [[nodiscard]] boost::asio::awaitable<Result<platform::json::Value>> execute_kernel(
      std::optional<std::int64_t> priority, const AppState& state,
      const registry::KernelModel& kernel, std::string code, Tracked* tracked = nullptr);
  // Runs the defaults' startup code in a Python kernel just made or restarted: the content
  // items to show (none when quiet). Startup code that raises, or outlasts the limit, stops
  // the kernel.
  [[nodiscard]] boost::asio::awaitable<Result<platform::json::Array>> run_startup(
      const AppState& state, const std::string& kernel, const Defaults& defaults);

 private:
  struct AutoCreated;
  [[nodiscard]] boost::asio::awaitable<Result<platform::json::Value>> execute(
      const AppState& state, const std::string& session, std::string_view language,
      const platform::json::Object& args, Tracked* tracked);
  // The session's kernel for a py or lua call when it has none current: created once, its
  // startup run, made current and recorded with autoclose.
  [[nodiscard]] boost::asio::awaitable<Result<AutoCreated>> auto_create(const AppState& state,
                                                                        const std::string& session,
                                                                        std::string_view language);
  [[nodiscard]] boost::asio::awaitable<Result<platform::json::Value>> create(
      const AppState& state, const std::string& session, const platform::json::Object& args);
  [[nodiscard]] boost::asio::awaitable<Result<platform::json::Value>> restart(
      const AppState& state, const std::string& session, const platform::json::Object& args);
  [[nodiscard]] boost::asio::awaitable<Result<platform::json::Value>> list_kernels(
      const AppState& state, const std::string& session);
  // Stops a kernel this endpoint just made and that nothing will otherwise stop.
  boost::asio::awaitable<void> discard(const AppState& state, const std::string& kernel);

  const std::chrono::steady_clock::duration startup_limit_;
  mutable platform::async::RwLock sessions_lock_;
  std::unordered_map<std::string, McpSession> sessions_;  // under sessions_lock_
  platform::async::Mutex create_lock_;
  std::uint64_t next_serial_ = 0;  // under sessions_lock_
};

}  // namespace tolvar::mcp

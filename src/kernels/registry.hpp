#pragma once
// The kernel registry: every kernel the gateway runs, by id, and their lifecycle. A kernel is
// created from a launch specification (a JSON object), enters the table once it is ready,
// can be restarted in place under the same id, interrupted and deleted, and is shut down with
// the server.
//
// Creation, restart and deletion each run as a task of their own to the end, whatever happens
// to the caller: a request abandoned half way never leaves a half-made or half-ended kernel.
// A creation whose caller is gone before the kernel would enter the table undoes itself.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <platform/async/mutex.hpp>
#include <platform/async/rwlock.hpp>
#include <platform/async/task.hpp>
#include <platform/json.hpp>
#include <platform/json_record.hpp>

#include "kernels/channels.hpp"
#include "kernels/process.hpp"

namespace boost::asio {
class thread_pool;
}

namespace tolvar {
struct AppState;
}

namespace tolvar::watch {
class Watch;
}

namespace tolvar::mux {
class KernelMux;
}

namespace tolvar::registry {

// One kernel, as the kernels API reports it.
struct KernelModel {
  std::string id;
  std::string name;
  std::string language;
  std::string execution_state;
  std::uint64_t connections = 0;
  std::uint32_t pid = 0;
  std::optional<double> last_heartbeat;
  std::optional<std::string> path;
};
TOLVAR_RECORD(
    KernelModel, "One kernel, as the kernels API reports it.", TOLVAR_FIELD(id, "Kernel id"),
    TOLVAR_FIELD(name,
                 "`luau` for the bundled native kernel; empty for legacy argv/default kernels"),
    TOLVAR_FIELD(language, "Language reported by kernel_info_reply; `unknown` when absent"),
    TOLVAR_FIELD(execution_state, "`alive`, `unresponsive`, `restarting`, or `dead`"),
    TOLVAR_FIELD(connections,
                 "Durably attached clients: websockets plus MCP sessions selecting this kernel"),
    TOLVAR_FIELD(pid, "Kernel process id"),
    TOLVAR_FIELD(last_heartbeat,
                 "Epoch seconds of the last answered heartbeat; null before the "
                 "first"),
    TOLVAR_FIELD(path, "The bound notebook path; null unless bound"))

// Why creating or restarting a kernel failed.
class Error {
 public:
  enum class Kind {
    refused,  // the notebook watcher refused the binding; nothing changed
    failed,   // the process did not start or answer, or the gateway is shutting down
  };

  Error() = default;
  Error(Kind kind, std::string text, unsigned status = 500)
      : kind_(kind), text_(std::move(text)), status_(status) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& message() const { return text_; }
  // Of a failure to start: 400 or 403 when the request itself was at fault, else 500.
  [[nodiscard]] unsigned status() const { return status_; }

 private:
  Kind kind_ = Kind::failed;
  std::string text_;
  unsigned status_ = 500;
};

template <class T>
using Result = boost::system::result<T, Error>;

// The execution states a kernel reports.
inline constexpr std::string_view alive = "alive";
inline constexpr std::string_view unresponsive = "unresponsive";
inline constexpr std::string_view restarting = "restarting";
inline constexpr std::string_view dead = "dead";

// One registered kernel. Its id, launch specification and multiplexer never change; clients
// stay attached to the multiplexer while a restart replaces the process behind it.
class GatewayKernel {
 public:
  GatewayKernel(std::string id, platform::json::Object spec, std::shared_ptr<mux::KernelMux> mux,
                proc::KernelProc proc, std::string language);

  [[nodiscard]] const std::string& id() const noexcept { return id_; }
  [[nodiscard]] const platform::json::Object& spec() const noexcept { return spec_; }
  [[nodiscard]] const std::shared_ptr<mux::KernelMux>& mux() const noexcept { return mux_; }
  // Held by the agent endpoint around each of its executions; the registry never takes it.
  [[nodiscard]] platform::async::Mutex& run_lock() noexcept { return run_lock_; }

  [[nodiscard]] std::string execution_state() const;
  [[nodiscard]] std::string language() const;
  [[nodiscard]] std::optional<double> last_heartbeat() const;

  // The model; each member read under its own lock, one after another.
  [[nodiscard]] boost::asio::awaitable<KernelModel> model();

 private:
  friend class Kernels;
  friend boost::asio::awaitable<void> watch(std::shared_ptr<GatewayKernel> kernel);
  friend boost::asio::awaitable<void> shutdown_kernel(std::shared_ptr<GatewayKernel> kernel);

  // Sets the state; with `broadcast`, the multiplexer's clients hear it under the same lock,
  // so that whoever takes the lock next sees the state and its broadcast together.
  void set_state(std::string_view state, std::optional<std::string_view> broadcast = {});
  // Stops the liveness task and waits until it has ended.
  boost::asio::awaitable<void> stop_liveness();
  static void start_liveness(const std::shared_ptr<GatewayKernel>& self,
                             const boost::asio::any_io_executor& executor);

  const std::string id_;
  const platform::json::Object spec_;
  const std::shared_ptr<mux::KernelMux> mux_;

  // The current process; held across its termination, so it is an asynchronous mutex.
  platform::async::Mutex proc_lock_;
  proc::KernelProc proc_;

  mutable std::mutex state_lock_;
  std::string execution_state_;

  mutable std::mutex language_lock_;
  std::string language_;

  mutable std::mutex heartbeat_lock_;
  std::optional<double> last_heartbeat_;

  std::mutex liveness_lock_;
  platform::async::TaskHandle liveness_;

  platform::async::Mutex run_lock_;
};

class Kernels : public std::enable_shared_from_this<Kernels> {
 public:
  // Kernel tasks run on `executor`; `queue_cap` bounds every client's outgoing queue;
  // `blocking` runs process spawns, and its threads must live as long as the gateway (a kernel
  // ends with the thread that started it); `self_url` is given to kernels.
  Kernels(boost::asio::any_io_executor executor, std::filesystem::path root,
          std::shared_ptr<watch::Watch> watch, std::size_t queue_cap,
          std::shared_ptr<boost::asio::thread_pool> blocking, std::optional<std::string> self_url);
  ~Kernels();

  [[nodiscard]] boost::asio::awaitable<std::shared_ptr<GatewayKernel>> get(std::string_view id);
  // Every kernel, in the table's order.
  [[nodiscard]] boost::asio::awaitable<std::vector<std::shared_ptr<GatewayKernel>>> all();

  // Starts the kernel of launch specification `spec` and registers it once ready.
  [[nodiscard]] boost::asio::awaitable<Result<KernelModel>> create(platform::json::Object spec);
  // The same for a caller that may go while the kernel starts: once `caller` has expired the
  // start stops, and a kernel not yet registered is ended instead ("kernel creation abandoned").
  [[nodiscard]] boost::asio::awaitable<Result<KernelModel>> create(
      platform::json::Object spec, std::weak_ptr<const void> caller);
  // Replaces the kernel's process under the same id; none when the id is unknown. After a
  // failed respawn or readiness wait the kernel stays listed as "dead".
  [[nodiscard]] boost::asio::awaitable<std::optional<Result<KernelModel>>> restart(std::string id);
  // SIGINT to the kernel's process alone; false when the id is unknown.
  [[nodiscard]] boost::asio::awaitable<bool> interrupt(std::string_view id);
  // Shuts the kernel down and forgets it; false when the id is unknown.
  [[nodiscard]] boost::asio::awaitable<bool> remove(std::string id);
  // Empties the table and shuts every kernel down, all at once; operations still running are
  // awaited, and none starts afterwards. Called once, after serving stopped.
  boost::asio::awaitable<void> shutdown();

  // How long a new kernel may take to accept its channels and to answer; the defaults are the
  // ones users get.
  void set_start_limits(channels::ConnectLimits connect, std::chrono::milliseconds ready);
  // Where connection files go (empty: $TMPDIR, else /tmp).
  void set_temp_dir(std::filesystem::path dir);
  // The loop that reads every kernel's iopub and does nothing else (unset: the registry's).
  void set_iopub_reader(boost::asio::any_io_executor reader);

 private:
  // Runs `op` as a task of its own to its end; its result, or none when the gateway is shutting
  // down or the task ended without one.
  template <class T>
  boost::asio::awaitable<std::optional<T>> to_completion(boost::asio::awaitable<T> op);

  // Why an operation gave no result.
  [[nodiscard]] Error not_done() const;
  // `caller` expires when whoever asked stops waiting.
  boost::asio::awaitable<Result<KernelModel>> create_now(platform::json::Object spec,
                                                         std::weak_ptr<const void> caller);
  boost::asio::awaitable<std::optional<Result<KernelModel>>> restart_now(std::string id);
  boost::asio::awaitable<bool> remove_now(std::string id);
  // Undoes a creation that got as far as a bound multiplexer.
  boost::asio::awaitable<void> release(const std::shared_ptr<mux::KernelMux>& mux);

  boost::asio::any_io_executor executor_;
  SpawnPlace place_;
  std::shared_ptr<watch::Watch> watch_;
  std::size_t queue_cap_;
  std::shared_ptr<boost::asio::thread_pool> blocking_;
  channels::ConnectLimits connect_limits_;
  std::chrono::milliseconds ready_limit_{60'000};

  platform::async::RwLock table_lock_;
  std::unordered_map<std::string, std::shared_ptr<GatewayKernel>> table_;  // under table_lock_
  bool closed_ = false;                                                    // under table_lock_

  std::mutex ops_lock_;
  std::vector<platform::async::TaskHandle> ops_;  // creations, restarts, deletions running
  bool ops_closed_ = false;                       // under ops_lock_
  std::atomic<bool> closing_ = false;             // set first thing by shutdown
};

// A started kernel's connected channels, the language it reports ("unknown" when it reports
// none) and the session id of its own messages.
struct StartedChannels {
  channels::KernelChannels::Connected connected;
  std::string language;
  std::string session;
};

// Connects a started kernel's channels and waits until it is ready (`limit`).
[[nodiscard]] boost::asio::awaitable<channels::Result<StartedChannels>> start_channels(
    const platform::json::Value& record, channels::ConnectLimits connect,
    std::chrono::milliseconds limit);

// The liveness task of a kernel: once a second, whether its process has ended and whether it
// answers its heartbeat. Ends when the process has ended (the kernel becomes "dead") or its
// channels are gone, or when aborted.
boost::asio::awaitable<void> watch(std::shared_ptr<GatewayKernel> kernel);

// Ends a kernel for good: "dead", no liveness task, no channels, every client ended, the
// process terminated and its connection file gone. Holds the channels slot throughout.
boost::asio::awaitable<void> shutdown_kernel(std::shared_ptr<GatewayKernel> kernel);

// The models of all kernels in the table's order, with agent sessions added to `connections`.
[[nodiscard]] boost::asio::awaitable<std::vector<KernelModel>> kernel_models(const AppState& state);

}  // namespace tolvar::registry

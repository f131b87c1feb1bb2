#pragma once
// Kernel processes: starting one from a launch specification with a fresh connection file, and
// ending it with its file. Starting blocks its thread (the registry runs it on its blocking
// pool); ending is awaited.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <platform/fd.hpp>
#include <platform/json.hpp>
#include <platform/process.hpp>

#include "api/start_failure.hpp"

namespace boost::asio {
class thread_pool;
}

namespace tolvar::proc {

// Waits until `child` has terminated, without reaping it, so that its process group id stays its
// own and the group can still be signalled: on its process descriptor, or every 10 ms where the
// system has none. The text of a failed wait.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> terminated(
    platform::process::Child& child);

// One kernel's child process and its connection file. Dropping it neither signals nor waits
// (the child goes to the background reaper) and leaves the file: only terminate() ends both,
// or end_all_now() when the gateway must end at once.
class KernelProc {
 public:
  // `blocking`: where terminate() looks for what the kernel left (none: on the caller's thread);
  // `port_claims`: the claims on its ports (registry::claim_port), held until ports_bound().
  KernelProc(platform::process::Child child, std::filesystem::path conn_file,
             platform::json::Value info,
             std::shared_ptr<boost::asio::thread_pool> blocking = nullptr,
             std::vector<platform::Fd> port_claims = {});
  KernelProc(KernelProc&&) noexcept;
  KernelProc& operator=(KernelProc&&) noexcept;
  ~KernelProc();

  [[nodiscard]] pid_t pid() const noexcept;
  [[nodiscard]] const std::filesystem::path& conn_file() const noexcept;
  // The connection record written to the file; the channels connect with it.
  [[nodiscard]] const platform::json::Value& info() const noexcept { return info_; }

  // How the process ended ("exit status: 1"), once it has; none while it runs. A status that
  // cannot be read counts as an end. Only terminate() reaps it: until then its number, and so
  // its session, stays its own.
  [[nodiscard]] std::optional<std::string> ended();
  // SIGINT to the process alone, not its group; nothing once it has been reaped.
  void interrupt();
  // SIGTERM, up to 5 seconds for the process to end (awaited on its process descriptor, so any
  // number of kernels end side by side without holding a thread each), then SIGKILL; then
  // SIGTERM to its session (what it started, in its own group and in the groups those made;
  // only what left with setsid is spared), up to 1 second for that to end and SIGKILL to what
  // is left; then the reap, and the connection file goes. The session is found with one walk of
  // /proc per signal, on the blocking pool and shared with the kernels ending meanwhile; its
  // processes are awaited without another. Never signals a reaped process; ignores every error.
  [[nodiscard]] boost::asio::awaitable<void> terminate();

  // The kernel has bound its ports (it answered on them): the claims on them go.
  void ports_bound() noexcept { port_claims_.clear(); }

  // The process and its file, known to end_all_now() while this object lives.
  struct Tracked;

 private:
  std::unique_ptr<Tracked> tracked_;
  platform::json::Value info_;
  std::shared_ptr<boost::asio::thread_pool> blocking_;
  std::vector<platform::Fd> port_claims_;
};

// For a gateway that must end now (a second signal during shutdown): SIGKILL to the session of
// every kernel process not yet reaped and removal of every connection file.
void end_all_now();

// The command prefix that runs a program as `user`: [$QUENDAL_SUDO, user] when that variable is
// set (and UTF-8), else sudo, non-interactive and keeping the environment.
[[nodiscard]] std::vector<std::string> sudo_argv(std::string_view user);

// Makes `user` (and that user's group) the owner of `path`: how a root gateway hands a file it
// wrote to a process it starts as that user. Fails with "no such user {user}" or the system's
// error.
[[nodiscard]] boost::system::result<void, std::string> give_to(const std::filesystem::path& path,
                                                               const std::string& user);

// Refuses, before anything is run as `user`, what sudo would only refuse once started: an empty
// name (400), and a name (or "#" and a user id, as sudo takes them) that no account has (400).
// A lookup that fails is the gateway's own failure (500). With $QUENDAL_SUDO set the program
// named there decides what a user name means, and only the empty name is refused.
[[nodiscard]] boost::system::result<void, api::StartFailure> check_user(std::string_view user);

}  // namespace tolvar::proc

namespace tolvar::registry {

// What a kernel process is started with besides its launch specification.
struct SpawnPlace {
  std::filesystem::path root;           // the absolute served root
  std::optional<std::string> self_url;  // the gateway's own URL, once known
  std::filesystem::path temp_dir;       // where connection files go; empty: $TMPDIR or /tmp
  // Where a kernel's ending does its blocking work; none: on the thread that ends it.
  std::shared_ptr<boost::asio::thread_pool> blocking{};
};

// Starts the kernel of launch specification `spec` bound to the notebook `path` (none when
// unbound): chooses its command, probes five loopback ports, writes a connection file with a
// fresh key (0600, created exclusively), substitutes the file into the command, and starts the
// process as the leader of a session of its own (kept: see platform::process::start_keeper)
// with stdin on /dev/null and the explicit environment. The process ends with the calling
// thread (a parent-death signal): call it from a thread that lives as long as the gateway. A
// failure leaves no file behind; its text is what users see. Blocking.
struct SpawnError {
  SpawnError() = default;
  SpawnError(std::string text, unsigned status = 500) : text(std::move(text)), status(status) {}
  std::string text;
  // 4xx when the kernel's launch record itself is at fault (an empty command, an unknown user, a
  // folder out of the root, a program or folder the system would not take: see
  // api::start_failure), else 500.
  unsigned status = 500;
  // The kernel's program itself could not be started (as opposed to its folder, ports or file).
  bool program = false;
};
[[nodiscard]] boost::system::result<proc::KernelProc, SpawnError> spawn_from(
    const platform::json::Object& spec, const SpawnPlace& place,
    const std::optional<std::string>& path, const std::string& id);

// Whether `spec` starts the native kernel.
[[nodiscard]] bool is_native(const platform::json::Object& spec);

// Whether `spec` starts the default kernel command, being neither the native kernel nor a
// command of its own ("argv").
[[nodiscard]] bool uses_default_command(const platform::json::Object& spec);

// Why a kernel of `spec` could not start, as users read it: `reason`, and for the default kernel
// command also what was run and how to start another kernel. Most machines lack that command's
// module, and the bare reason ("exited before it was ready") gives no hint of a remedy.
[[nodiscard]] std::string with_command_hint(const platform::json::Object& spec, std::string reason);

// A claim on TCP port `port` among the gateways of this machine (of its network namespace, as
// ports are): a local socket in the abstract namespace named after the port, held while a kernel
// is on its way to bind it. A gateway choosing ports for a kernel passes over a claimed port as
// it passes over a bound one, so that two gateways never hand one port to two kernels starting
// at once. None when another holds it; an empty descriptor when no claim can be made (out of
// descriptors, say): the port is then taken unclaimed.
[[nodiscard]] std::optional<platform::Fd> claim_port(std::uint16_t port);

// The ports a kernel binds (shell, iopub, stdin, control, heartbeat) and the claims on them.
struct ChosenPorts {
  std::array<std::uint16_t, 5> ports{};
  std::vector<platform::Fd> claims;
};

// Ports for a kernel to bind, each claimed (claim_port), chosen among `range` (by default above
// the range the system takes the local ports of outgoing connections from, when it leaves room
// there).
[[nodiscard]] boost::system::result<ChosenPorts, std::string> free_ports(
    std::optional<std::pair<std::uint16_t, std::uint16_t>> range = std::nullopt);

}  // namespace tolvar::registry

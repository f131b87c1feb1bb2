#pragma once
// Kernel processes: starting one from a launch specification with a fresh connection file, and
// ending it with its file. Both block their thread; the registry runs them on its blocking pool.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <platform/json.hpp>
#include <platform/process.hpp>

namespace tolvar::proc {

// One kernel's child process and its connection file. Dropping it neither signals nor waits
// (the child goes to the background reaper) and leaves the file: only terminate() ends both,
// or end_all_now() when the gateway must end at once.
class KernelProc {
 public:
  KernelProc(platform::process::Child child, std::filesystem::path conn_file,
             platform::json::Value info);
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
  // SIGTERM, up to 5 seconds for the process to end (looked at every 50 ms on a timer, so any
  // number of kernels end side by side without holding a thread each), then SIGKILL; then
  // SIGTERM to its session (what it started, in its own group and in the groups those made;
  // only what left with setsid is spared), up to 1 second for that to end and SIGKILL to what
  // is left; then the reap, and the connection file goes. Never signals a reaped process;
  // ignores every error.
  [[nodiscard]] boost::asio::awaitable<void> terminate();

  // The process and its file, known to end_all_now() while this object lives.
  struct Tracked;

 private:
  std::unique_ptr<Tracked> tracked_;
  platform::json::Value info_;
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

}  // namespace tolvar::proc

namespace tolvar::registry {

// What a kernel process is started with besides its launch specification.
struct SpawnPlace {
  std::filesystem::path root;           // the absolute served root
  std::optional<std::string> self_url;  // the gateway's own URL, once known
  std::filesystem::path temp_dir;       // where connection files go; empty: $TMPDIR or /tmp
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
  // 400 or 403 when the kernel's launch record itself is at fault (an empty command, a NUL the
  // system refuses to pass on, a folder out of the root), else 500.
  unsigned status = 500;
};
[[nodiscard]] boost::system::result<proc::KernelProc, SpawnError> spawn_from(
    const platform::json::Object& spec, const SpawnPlace& place,
    const std::optional<std::string>& path, const std::string& id);

}  // namespace tolvar::registry

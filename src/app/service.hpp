#pragma once
// `tolvar service …`: installs and drives the gateway as a systemd user service.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace tolvar::service {

namespace fs = std::filesystem;

// A failure of the installer: the complete text the entry prints before exiting with status 2.
struct Error {
  // From text only: a path must never turn into an error by conversion.
  Error() = default;
  explicit Error(std::string_view t) : text(t) {}
  std::string text;
  friend bool operator==(const Error&, const Error&) = default;
};

[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

inline constexpr std::string_view usage =
    "usage: tolvar service <install|uninstall|start|stop|restart|status> [install options]\n"
    "install options: [--host H] [--port N] [--root DIR] [--workdir DIR] [--token-file PATH] "
    "[--trust-loopback] [--tls] [--exec-allow CMDS] [--env-file PATH] [--autorun DIR]";

inline constexpr std::string_view default_search_path =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The install settings, as given on the command line.
struct Config {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8787;
  std::string root = ".";
  std::string workdir = ".";
  std::optional<std::string> token_file;
  bool trust_loopback = false;
  bool tls = false;
  std::string exec_allow = "git";
  std::optional<std::string> env_file;
  std::optional<std::string> autorun;
  friend bool operator==(const Config&, const Config&) = default;
};

// Runs the subcommand synchronously. An int is the exit status to end with; a string is
// an error text that the entry prints before exiting with status 2.
std::variant<int, std::string> run(const std::string& program,
                                   const std::vector<std::string>& args);

// Writes the unit and the token file, then reloads, enables and restarts the unit.
[[nodiscard]] Result<int> install(const std::string& program, const std::vector<std::string>& args);

// Reads the install options, left to right; the last of a repeated option wins.
[[nodiscard]] Result<Config> parse_install_options(const std::vector<std::string>& args);

// Runs "systemctl --user ARGS…" with the standard streams inherited and waits for it. With
// `check`, a non-zero status is an error; otherwise the exit code is the answer (a signal
// counts as 1).
[[nodiscard]] Result<int> systemctl(const std::vector<std::string>& args, bool check);

// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when a core was dumped.
[[nodiscard]] std::string describe_wait_status(int status);

// The unit file's text for the given command words, executable and working directory.
[[nodiscard]] std::string systemd_unit(const std::vector<std::string>& command, const fs::path& exe,
                                       const fs::path& workdir);

// One word of an ExecStart line, quoted so that systemd reads it back unchanged.
[[nodiscard]] std::string systemd_quote(std::string_view text);

// One word for /bin/bash, quoted only when it needs to be.
[[nodiscard]] std::string shell_quote(std::string_view text);

// Why `path` is not a folder this process can list and enter (the system's text: missing, not
// a folder, permission denied), or nothing when it is one.
[[nodiscard]] std::optional<std::string> unreadable_dir(const fs::path& path);

// The canonical form of an existing directory this process can read; `label` names it in the
// error.
[[nodiscard]] Result<fs::path> existing_dir(const std::string& value, std::string_view label);

// The path joined to the current directory unless it is absolute; nothing is resolved.
[[nodiscard]] Result<fs::path> absolute(const fs::path& path);

// Replaces the unit file through the sibling "tolvar.tmp".
[[nodiscard]] Result<void> write_service(const fs::path& unit, std::string_view text);

}  // namespace tolvar::service

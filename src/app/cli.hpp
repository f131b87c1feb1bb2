#pragma once
// The command line of the server mode: reading the options, the token file and the served root.
// Every function here is free of side effects on the process, so that misuse is a value the
// entry prints and turns into an exit status.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace tolvar::cli {

inline constexpr std::string_view usage_line =
    "usage: tolvar [--host H] [--port N] [--token T | --token-file PATH] [--trust-loopback] "
    "[--root DIR] [--tls] [--exec-allow CMDS] [--autorun DIR]";

// A misuse of the command line: the complete text for standard error (without the final
// newline) and the exit status.
struct Misuse {
  std::string message;
  int status = 2;
};

[[noreturn]] void throw_exception_from_error(const Misuse& e, const boost::source_location& loc);

// The options exactly as the command line gave them; the token file is not read yet.
struct ServerArgs {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8787;
  std::optional<std::string> token;
  std::optional<std::string> token_file;
  bool trust_loopback = false;
  std::string root;  // the current directory unless --root says otherwise
  bool tls = false;
  std::vector<std::string> exec_allow{"git"};
  std::optional<std::string> autorun;
};

// What server start-up receives.
struct ServerOptions {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> token;
  bool trust_loopback = false;
  std::string root;  // absolute
  bool tls = false;
  std::vector<std::string> exec_allow;
  std::optional<std::string> autorun;
};

// Reads the server options from the arguments after the program name. `cwd` is the default root.
[[nodiscard]] boost::system::result<ServerArgs, Misuse> parse_server_args(
    std::span<const std::string> args, std::string_view cwd);

// "--port" values: an optional "+", then decimal digits, at most 65535.
[[nodiscard]] std::optional<std::uint16_t> parse_port(std::string_view text);

// The token from a token file's text: trailing "\r" and "\n" removed; empty means no token.
[[nodiscard]] std::optional<std::string> token_from_file_text(std::string_view text);

// Reads the token file named by `path` (relative to the current directory).
[[nodiscard]] boost::system::result<std::string, Misuse> read_token_file(const std::string& path);

// The start-up warning for a token that a client may percent-encode in a URL's "token=" piece,
// which the access check compares undecoded: a token holding anything but ASCII letters, digits,
// "-", "_", "." and "~". Nothing for a token of those alone.
[[nodiscard]] std::optional<std::string> token_warning(std::string_view token);

// Makes `root` absolute by text alone: nothing is resolved and nothing needs to exist.
// Empty when `root` is empty (the caller reports "absolute served root").
[[nodiscard]] std::optional<std::string> absolute_root(std::string_view root, std::string_view cwd);

}  // namespace tolvar::cli

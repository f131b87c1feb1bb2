#pragma once
// Running one command chain as a child process: its two output pipes read together with a wait
// for its exit, under a time limit, and the process group ended on time-out or abandonment.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <platform/process.hpp>

namespace tolvar::exec {

// The most each output stream keeps; the rest is read and dropped.
inline constexpr std::size_t output_cap = 64 * 1024 * 1024;

struct Chain {
  std::vector<std::string> argv;  // the program first, found through the gateway's PATH
  std::string cwd;
  std::chrono::steady_clock::duration limit{};
  // The chain runs under sudo: its group is asked with SIGTERM first, which sudo passes on to
  // the command it runs (outside the group when sudo gives it a terminal of its own).
  bool as_user = false;
  std::size_t cap = output_cap;
};

// A chain that ended, or whose time ran out.
struct Ran {
  std::string out;  // raw bytes, at most `cap`
  std::string err;
  std::optional<platform::process::ExitStatus> status;  // none: the time ran out
  bool truncated = false;                               // a stream passed `cap`
};

// Why a chain could not run to its end: "spawn failed: {}" or "wait failed: {}".
struct RunError {
  enum class Stage { spawn, wait } stage = Stage::spawn;
  std::string text;  // the system's error
  int code = 0;      // its error number; EINVAL for input refused before anything started
  // Of a failed spawn: which part of it failed.
  platform::process::Step step = platform::process::Step::setup;

  [[nodiscard]] std::string message() const;
};

// Starts the chain in a process group of its own (kept: the keeper ends it should the gateway
// be killed) with standard input on the null device and the gateway's environment, then reads both
// streams to their end and waits for the process to end, until the time limit. At the limit, and
// when the caller abandons the wait, the group is ended: SIGKILL, or with `as_user` SIGTERM and
// then SIGKILL once the leader has ended or 1 s has passed (the output pipes stay open meanwhile,
// unread: a write as it ends does not kill it); the leader is reaped in every case. On time-out
// the answer is an empty `Ran` without a status. Run it from a strand: it waits on several things
// at once.
[[nodiscard]] boost::asio::awaitable<boost::system::result<Ran, RunError>> run(Chain spec);

}  // namespace tolvar::exec

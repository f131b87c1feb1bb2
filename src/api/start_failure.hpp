#pragma once
// How a process that could not be started is answered, by every route and tool that starts one
// (kernels, terminals, command chains): what the request named and the system would not take
// is the client's mistake, a 4xx with the system's own text; anything else is the gateway's own
// failure (descriptors, memory, the new process itself), a 500 that is also logged.
#include <optional>
#include <string>
#include <string_view>

#include <platform/process.hpp>

namespace tolvar::api {

// A start that failed, as a route answers it.
struct StartFailure {
  unsigned status = 500;
  std::string text;
};

// The process that was to start, and what of it the request chose.
struct Asked {
  std::string_view program;             // argv[0]
  bool program_requested = false;       // named by the request: no default, no sudo before it
  std::optional<std::string_view> cwd;  // the working directory, as the request named it
};

// The answer to a start that failed with error number `code` at `step`, `system_text` being the
// system's description of it:
// - input refused before anything started (a NUL in a text): 400 with that text;
// - arguments and environment larger than the system takes (E2BIG): 413;
// - a requested working directory or program that is missing (ENOENT) 404, that may not be
//   entered or run (EACCES, EPERM) 403, that is being written (ETXTBSY) 409, that is no folder
//   or no program (ENOTDIR, ELOOP, ENAMETOOLONG, ENOEXEC, EISDIR) 400;
// - anything else, a program the gateway chose included: 500.
// The text names the program or folder: `working directory "sub": No such file or directory
// (os error 2)`.
[[nodiscard]] StartFailure start_failure(int code, platform::process::Step step,
                                         std::string_view system_text, const Asked& asked);
[[nodiscard]] StartFailure start_failure(const platform::process::Error& e, const Asked& asked);

// Writes "{what}: {text}" on standard error when `failure` is the gateway's own (a 5xx); a
// client's mistake is the client's to read, and is not logged.
void log_failure(std::string_view what, const StartFailure& failure);

}  // namespace tolvar::api

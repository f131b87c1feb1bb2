#pragma once
// The body and the answer of POST /api/exec: the command chain to run, and how it ended.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <platform/json_record.hpp>

namespace tolvar::exec {

// Read from a JSON object, or from an array of the five values in member order.
struct ExecBody {
  std::vector<std::string> cmds;
  std::vector<std::string> args;
  std::optional<std::string> cwd;  // absent: the served root
  std::optional<double> timeout;   // seconds; absent: 60
  std::optional<std::string> username;
};
TOLVAR_RECORD(
    ExecBody, "The command chain to run.",
    TOLVAR_FIELD(cmds, "Bash strings, joined with ` && `: the chain stops at the first failure"),
    TOLVAR_FIELD(args, platform::json::doc("Strings arriving as `$1`..., so user text never "
                                           "interpolates into the script")
                           .defaulted()),
    TOLVAR_FIELD(cwd, "Working directory, relative to the served root"),
    TOLVAR_FIELD(timeout, "Seconds before the chain is killed; default 60, max 600"),
    TOLVAR_FIELD(username, "Run the chain as this user, via sudo"))

// The answer of a chain that was started, written compactly in member order.
struct ExecResult {
  std::string out;
  std::string err;
  std::optional<std::int32_t> returncode;  // null after a time-out
  std::optional<bool> timedout;            // absent unless the time ran out
  std::optional<bool> truncated;           // absent unless a stream passed its cap
};
TOLVAR_RECORD(ExecResult, "A finished chain's separated streams and exit code.",
              TOLVAR_FIELD(out, platform::json::doc("Decoded as UTF-8, lossily").rename("stdout")),
              TOLVAR_FIELD(err, platform::json::doc("Decoded as UTF-8, lossily").rename("stderr")),
              TOLVAR_FIELD(returncode,
                           "The exit code, or the negated signal number; null on timeout"),
              TOLVAR_FIELD(timedout,
                           platform::json::doc("Present and true when the timeout killed the chain")
                               .skip_none()),
              TOLVAR_FIELD(truncated,
                           platform::json::doc("Present and true when a stream passed 64 MiB: each "
                                               "keeps its first 64 MiB, the rest is dropped")
                               .skip_none()))

}  // namespace tolvar::exec

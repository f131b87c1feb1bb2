#pragma once
// The body of POST /api/exec: the command chain to run.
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

}  // namespace tolvar::exec

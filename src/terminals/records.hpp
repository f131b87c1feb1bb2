#pragma once
// The body of POST /api/terminals and the model every terminal route answers with.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <platform/json_record.hpp>

namespace tolvar::term {

// Every member is optional; null counts as absent. Written back out as JSON (absent members as
// null) it describes the terminal to find or start.
struct TermCreateBody {
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::optional<std::vector<std::string>> argv;
  std::optional<std::string> username;
  // Kept in the order read: they become the terminal's environment in that order.
  std::optional<platform::json::OrderedMap<std::string>> env;
  std::optional<platform::json::OrderedMap<std::string>> appendenv;
  std::optional<std::string> cwd;
  std::optional<std::uint16_t> rows;  // absent: 24
  std::optional<std::uint16_t> cols;  // absent: 80
  std::optional<std::string> rc;
};
TOLVAR_RECORD(
    TermCreateBody, "What POST /api/terminals gets or starts; all fields optional.",
    TOLVAR_FIELD(name, "The session name; default the first free decimal number (1, 2, ...)"),
    TOLVAR_FIELD(path,
                 "Served-root-relative folder binding; an existing session bound to it is "
                 "returned"),
    TOLVAR_FIELD(argv, "The command; default `$SHELL -i`"),
    TOLVAR_FIELD(username, "Run it as this user, via sudo"),
    TOLVAR_FIELD(env, "Environment, replacing the gateway's"),
    TOLVAR_FIELD(appendenv, "Environment entries added to the gateway's"),
    TOLVAR_FIELD(cwd,
                 "Working directory, relative to the served root; defaults to the bound "
                 "folder"),
    TOLVAR_FIELD(rows, "Initial rows; default 24"),
    TOLVAR_FIELD(cols, "Initial columns; default 80"),
    TOLVAR_FIELD(rc,
                 "An rc-file body, written to a temp file; `{rcfile}` and `{rcdir}` "
                 "substitute into argv and env"))

// One terminal session as the routes report it; `path` is written as null when absent.
struct TermModel {
  std::string name;
  std::optional<std::string> path;
  bool alive = false;
  double last_activity = 0;  // seconds since the epoch
};
TOLVAR_RECORD(TermModel, "One terminal session, as the terminals API reports it.",
              TOLVAR_FIELD(name, "Session name"),
              TOLVAR_FIELD(path, "The served-root-relative folder binding; null when none"),
              TOLVAR_FIELD(alive, "Is the process still running?"),
              TOLVAR_FIELD(last_activity, "Epoch seconds of the last pty read or write"))

}  // namespace tolvar::term

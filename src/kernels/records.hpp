#pragma once
// The records the kernel routes read: the create and rename bodies, the realpath query and the
// query of the kernel channels WebSocket.
#include <optional>
#include <string>
#include <vector>

#include <pavlet/pavlet.hpp>
#include <platform/json_record.hpp>

namespace tolvar {

// The kernel id of the routes under "/api/kernels/{kid}", as their handler records describe it.
inline constexpr pavlet::Param kid_param{"Path(kid)", "Path<String>", "Kernel id"};

// What POST /api/kernels gets or starts. Every member is optional; null counts as absent.
struct CreateKernelBody {
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::optional<std::vector<std::string>> argv;
  std::optional<std::string> cwd;
  // Kept in the order read: they become the kernel's environment in that order.
  std::optional<platform::json::OrderedMap<std::string>> env;
  std::optional<platform::json::OrderedMap<std::string>> appendenv;
  std::optional<std::string> username;
};
TOLVAR_RECORD(
    CreateKernelBody, "What POST /api/kernels gets or starts; all fields optional.",
    TOLVAR_FIELD(name,
                 "`luau` selects the bundled native kernel. Other names retain legacy "
                 "argv/default behavior."),
    TOLVAR_FIELD(path,
                 "The notebook path to bind: every client on the kernel's websocket hears "
                 "its change broadcasts"),
    TOLVAR_FIELD(argv, "The kernel command; default nimbrel"),
    TOLVAR_FIELD(cwd,
                 "Working directory; relative to the served root. Defaults to a bound "
                 "notebook's parent."),
    TOLVAR_FIELD(env, "Environment, replacing the gateway's"),
    TOLVAR_FIELD(appendenv, "Environment entries added to the gateway's"),
    TOLVAR_FIELD(username, "Run the kernel as this user, via sudo"))

// The body of PATCH /api/kernels/{kid}.
struct RenameKernelBody {
  std::string path;
};
TOLVAR_RECORD(RenameKernelBody, "",
              TOLVAR_FIELD(path, "Destination notebook path relative to the served root"))

// The query of GET /api/kernels/{kid}/realpath.
struct RealpathQ {
  std::string path;
};
TOLVAR_RECORD(RealpathQ, "",
              TOLVAR_FIELD(path, platform::json::doc("Relative to the notebook's parent; a leading "
                                                     "slash selects the served root. Empty selects "
                                                     "the parent.")
                                     .defaulted()))

// The query of GET /api/kernels/{kid}/channels.
struct ChannelsQ {
  std::optional<std::string> session_id;
};
TOLVAR_RECORD(ChannelsQ, "The channels websocket's query string.",
              TOLVAR_FIELD(session_id,
                           "Names the client for reply routing; generated when omitted"))

}  // namespace tolvar

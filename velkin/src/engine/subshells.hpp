#pragma once

// The kernel loop's tables of shells and of client-session routes, and how a shell-channel
// request finds its shell: the header's "subshell_id", else (for an execute_request) the route of
// its client session, else the main shell, registered under the empty id.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include <platform/json.hpp>

#include "velkin/engine.hpp"

namespace velkin::engine {

using ShellTable = std::unordered_map<std::string, ShellHandle>;
// Client session id -> subshell id.
using RouteTable = std::unordered_map<std::string, std::string>;

// {"status": "error", "ename", "evalue", "traceback": []}: how requests about subshells fail.
[[nodiscard]] platform::json::Object subshell_error(std::string_view ename,
                                                    std::string_view evalue);

// The subshell `requested` names (a new UUID when none), made with a new session of `lang`
// unless `shells` has it already. Fails with "subshell_id cannot be empty", or as the language's
// `create_child` does.
[[nodiscard]] asio::awaitable<Result<std::string>> create_subshell(
    language::Language& lang, const KernelServices& services, ShellTable& shells,
    std::optional<std::string> requested);

// Delivers one shell-channel request to its shell, making the subshell its header names when
// there is none yet, or answers it with a "SubshellCreationError" or "SubshellNotFound" error.
// Fails only when that answer cannot be published.
[[nodiscard]] asio::awaitable<Result<void>> route_shell(transport::Inbound in, ShellTable& shells,
                                                        const RouteTable& routes,
                                                        language::Language& lang,
                                                        const KernelServices& services);

}  // namespace velkin::engine

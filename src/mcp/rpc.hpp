#pragma once
// The JSON-RPC side of the agent endpoint: the request envelope, the Origin rule, the result
// and error objects, the JSON answer with its optional session header, the initialize result
// and the request key that ties a cancellation to its request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <platform/json.hpp>

#include "http/server.hpp"

namespace tolvar::mcp {

// The protocol versions the endpoint speaks; the first is the one it prefers.
inline constexpr std::string_view latest_version = "2025-11-25";
inline constexpr std::string_view older_version = "2025-06-18";

// Every byte a tab or in 32..126: only such header values are read as text.
[[nodiscard]] bool visible_ascii(std::string_view value) noexcept;

// The first value of header `name` when it is visible ASCII; none otherwise.
[[nodiscard]] std::optional<std::string_view> visible_header(const http::Headers& headers,
                                                             std::string_view name);

// Whether an "origin" header names the host the request was sent to, as "host" gives it. An
// origin that cannot be read as text fails: it must not pass for a local page.
[[nodiscard]] bool origin_ok(const http::Headers& headers);

// {"jsonrpc": "2.0", "id": id, "result": result}
[[nodiscard]] platform::json::Value rpc_result(platform::json::Value id,
                                               platform::json::Value result);
// {"jsonrpc": "2.0", "id": id, "error": {"code": code, "message": message}}
[[nodiscard]] platform::json::Value rpc_error(platform::json::Value id, std::int64_t code,
                                              std::string_view message);

// `value` as the JSON body with `status`; with a session id, also the header "mcp-session-id".
[[nodiscard]] http::Response json_response(unsigned status, const platform::json::Value& value,
                                           std::optional<std::string_view> session_id = {});

// The result of initialize for the negotiated `version`.
[[nodiscard]] platform::json::Value initialize_result(std::string_view version,
                                                      std::string_view instructions);

// The compact JSON text of a string or number id; none for any other id.
[[nodiscard]] std::optional<std::string> request_key(const platform::json::Value* id);

// What a request's envelope holds once it passed.
struct Envelope {
  platform::json::Value id;  // null when absent
  bool has_id = false;       // whether the member "id" is there at all (a null one counts)
  std::string method;        // empty when absent or not a string
};

// The id and method of a request, or the answer to a body that is not an object (400) or to
// an origin that fails the rule (403).
[[nodiscard]] std::variant<Envelope, http::Response> envelope(const http::Headers& headers,
                                                              const platform::json::Value& body);

// A request body (zero bytes read as "{}") as the endpoint reads it: of an object, the members
// "id", "method" and "params" alone, each when present, in an object of their own; every other
// member is checked and skipped without being built, so that a large member nobody reads costs
// nothing to hold. Well-formed JSON of any other kind reads as an empty array, which stands for
// "not an object". Malformed JSON, or a member given twice, is the reader's error.
[[nodiscard]] platform::json::Result<platform::json::Value> read_message(std::string_view body);

// The value at `pointer` ("/params/name"), or null when a step is missing.
[[nodiscard]] const platform::json::Value* at_pointer(const platform::json::Value& v,
                                                      std::string_view pointer);

}  // namespace tolvar::mcp

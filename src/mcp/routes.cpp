// The MCP endpoint's routes. Agents speak JSON-RPC 2.0 over POST: the handlers read the body as
// one JSON value in their own way and answer in JSON-RPC form, not with `err`; such routes have
// no documentation records.
#include "mcp/routes.hpp"

#include <optional>
#include <string>
#include <variant>

#include "api/routes.hpp"
#include "mcp/mcp.hpp"
#include "mcp/render.hpp"
#include "mcp/rpc.hpp"
#include "mcp/tools.hpp"

namespace tolvar::mcp {

namespace {

namespace asio = boost::asio;
namespace json = platform::json;
using api::Call;
using http::Response;

constexpr std::string_view instructions =
    "py runs Python/IPython; lua runs bundled Luau. Either starts its language's kernel when none "
    "is current, stopped at session end. There is one current kernel; a language mismatch errors "
    "without switching. create accepts language=python or luau; an omitted language reuses an "
    "existing binding or defaults to Python for a new one. A dlgname execution override applies "
    "to one call only. Python startup/inspectors never run in Luau. For native API usage and "
    "examples, run lua with code=help(); help('ex.edit_file') returns function details.";

Response accepted() {
  return Response::empty(202);
}

// The version initialize negotiates: the one asked for when the endpoint speaks it.
std::string negotiated(const json::Value& message) {
  const json::Value* asked = at_pointer(message, "/params/protocolVersion");
  if (asked != nullptr) {
    if (auto v = asked->as_string(); v == older_version || v == latest_version) {
      return std::string(*v);
    }
  }
  return std::string(latest_version);
}

asio::awaitable<Response> initialize(Call& call, const json::Value& message, json::Value id) {
  std::string version = negotiated(message);
  std::optional<std::string> given;
  if (auto sid = visible_header(call.request.headers(), "mcp-session-id"); sid && !sid->empty()) {
    given = std::string(*sid);
  }
  Defaults defaults = read_defaults(at_pointer(message, "/params/tolvar"));
  const std::string session =
      co_await call.state.mcp->initialize_session(std::move(given), version, std::move(defaults));
  co_return json_response(200, rpc_result(std::move(id), initialize_result(version, instructions)),
                          session);
}

asio::awaitable<Response> tools_call(Call& call, const std::string& session,
                                     const json::Value& message, json::Value id) {
  std::string name;
  if (const json::Value* v = at_pointer(message, "/params/name")) {
    if (auto s = v->as_string()) name = *s;
  }
  json::Object args;
  if (const json::Value* v = at_pointer(message, "/params/arguments")) {
    if (const json::Object* o = v->if_object()) args = *o;
  }
  if ((name == "py" || name == "lua") && !request_key(message.find("id"))) {
    co_return json_response(
        400, rpc_error(std::move(id), -32600, "tools/call needs a string or number id"));
  }
  auto outcome = co_await call.state.mcp->call_tool(call.state, session, name, args);
  json::Value result = outcome ? std::move(*outcome) : error_result(outcome.error().text);
  co_return json_response(200, rpc_result(std::move(id), std::move(result)));
}

asio::awaitable<Response> post(Call& call) {
  auto bytes = co_await call.request.read_body(call.body_limit);
  if (!bytes) co_return api::body_read_refusal(bytes.error());
  auto read = read_message(*bytes);
  if (!read) co_return api::body_refusal(read.error());
  const json::Value& message = *read;
  auto checked = envelope(call.request.headers(), message);
  if (Response* refused = std::get_if<Response>(&checked)) co_return std::move(*refused);
  Envelope& e = std::get<Envelope>(checked);
  if (e.method == "initialize") co_return co_await initialize(call, message, std::move(e.id));

  const auto& headers = call.request.headers();
  auto sid = visible_header(headers, "mcp-session-id");
  if (!sid || sid->empty()) {
    co_return json_response(400, rpc_error(std::move(e.id), -32000, "missing Mcp-Session-Id"));
  }
  const std::string session(*sid);
  auto version = co_await call.state.mcp->version_of(session);
  if (!version) {
    co_return json_response(404, rpc_error(std::move(e.id), -32000, "unknown Mcp-Session-Id"));
  }
  if (auto asked = visible_header(headers, "mcp-protocol-version"); asked && *asked != *version) {
    co_return json_response(
        400, rpc_error(std::move(e.id), -32000, "expected MCP-Protocol-Version " + *version));
  }
  // A cancel is answered at once, with or without an id; running calls are not tracked yet.
  if (e.method == "notifications/cancelled" || !e.has_id) co_return accepted();
  if (e.method == "ping") co_return json_response(200, rpc_result(std::move(e.id), json::Object()));
  if (e.method == "tools/list") {
    json::Object result;
    result.push_back("tools", tools());
    co_return json_response(200, rpc_result(std::move(e.id), std::move(result)));
  }
  if (e.method == "tools/call")
    co_return co_await tools_call(call, session, message, std::move(e.id));
  co_return json_response(200, rpc_error(std::move(e.id), -32601, "method not found: " + e.method));
}

asio::awaitable<Response> delete_session(Call& call) {
  const auto& headers = call.request.headers();
  if (!origin_ok(headers)) co_return Response::empty(403);
  const std::string session(visible_header(headers, "mcp-session-id").value_or(""));
  auto removed = co_await call.state.mcp->remove_session(session);
  if (!removed) co_return Response::empty(404);
  co_return Response::empty(204);
}

asio::awaitable<Response> post_scoped(Call&) {
  co_return api::not_implemented();
}

}  // namespace

void add_routes(api::Routes& routes) {
  using api::endpoint;
  routes.add(
      {.method = "POST", .path = "/mcp", .handler = endpoint(post), .name = "tolvar::mcp::post"});
  routes.add({.method = "DELETE",
              .path = "/mcp",
              .handler = endpoint(delete_session),
              .name = "tolvar::mcp::delete_session"});
  routes.add({.method = "POST",
              .path = "/mcp/{*path}",
              .handler = endpoint(post_scoped),
              .name = "tolvar::mcp::post_scoped"});
}

}  // namespace tolvar::mcp

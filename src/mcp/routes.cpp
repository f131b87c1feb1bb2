// The MCP endpoint's routes. Agents speak JSON-RPC 2.0 over POST: the handlers read the body as
// one JSON value in their own way and answer in JSON-RPC form, not with `err`; such routes have
// no documentation records.
#include "mcp/routes.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <platform/async/task.hpp>

#include "api/app_state.hpp"
#include "api/routes.hpp"
#include "kernels/mux.hpp"
#include "kernels/registry.hpp"
#include "mcp/mcp.hpp"
#include "mcp/render.hpp"
#include "mcp/rpc.hpp"
#include "mcp/tools.hpp"

namespace tolvar::mcp {

namespace {

namespace asio = boost::asio;
namespace json = platform::json;
using namespace asio::experimental::awaitable_operators;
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

// The tool name and arguments of a tools/call.
void read_call(const json::Value& message, std::string& name, json::Object& args) {
  if (const json::Value* v = at_pointer(message, "/params/name")) {
    if (auto s = v->as_string()) name = *s;
  }
  if (const json::Value* v = at_pointer(message, "/params/arguments")) {
    if (const json::Object* o = v->if_object()) args = *o;
  }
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

// Removes a py or lua call's in-flight entry however its request ends; a request abandoned
// mid-wait leaves the removal to a task of its own.
class InflightGuard {
 public:
  InflightGuard(std::shared_ptr<Mcp> mcp, asio::any_io_executor executor, std::string session,
                std::string key, std::uint64_t serial)
      : mcp_(std::move(mcp)),
        executor_(std::move(executor)),
        session_(std::move(session)),
        key_(std::move(key)),
        serial_(serial) {}
  InflightGuard(const InflightGuard&) = delete;
  InflightGuard& operator=(const InflightGuard&) = delete;
  ~InflightGuard() {
    if (!armed_) return;
    platform::async::spawn_task(
        executor_, end(std::move(mcp_), std::move(session_), std::move(key_), serial_));
  }

  asio::awaitable<void> release() {
    armed_ = false;
    co_await mcp_->end_request(session_, key_, serial_);
  }

 private:
  static asio::awaitable<void> end(std::shared_ptr<Mcp> mcp, std::string session, std::string key,
                                   std::uint64_t serial) {
    co_await mcp->end_request(session, key, serial);
  }

  std::shared_ptr<Mcp> mcp_;
  asio::any_io_executor executor_;
  std::string session_;
  std::string key_;
  std::uint64_t serial_;
  bool armed_ = true;
};

asio::awaitable<Response> cancel(Call& call, const std::string& session,
                                 const json::Value& message) {
  auto key = request_key(at_pointer(message, "/params/requestId"));
  if (!key) co_return accepted();
  auto kernel = co_await call.state.mcp->cancel_request(session, *key);
  if (!kernel) co_return accepted();
  fmt::print(stderr, "MCP session {} cancelling request {} on kernel {}\n", session, *key, *kernel);
  auto found = co_await call.state.kernels->get(*kernel);
  if (found) {
    auto sent = co_await found->mux()->interrupt();
    if (!sent) {
      fmt::print(stderr, "MCP interrupt failed for kernel {}: {}\n", *kernel,
                 sent.error().message());
    }
  }
  co_return accepted();
}

asio::awaitable<Response> tools_call(Call& call, const std::string& session,
                                     const json::Value& message, json::Value id) {
  std::string name;
  json::Object args;
  read_call(message, name, args);
  if (name != "py" && name != "lua") {
    auto outcome = co_await call.state.mcp->call_tool(call.state, session, name, args);
    json::Value result = outcome ? std::move(*outcome) : error_result(outcome.error().text);
    co_return json_response(200, rpc_result(std::move(id), std::move(result)));
  }
  auto key = request_key(message.find("id"));
  if (!key) {
    co_return json_response(
        400, rpc_error(std::move(id), -32600, "tools/call needs a string or number id"));
  }
  auto begun = co_await call.state.mcp->begin_request(session, *key);
  if (!begun) {
    co_return json_response(
        400,
        rpc_error(std::move(id), -32600, fmt::format("request id {} is already in flight", *key)));
  }
  auto executor = co_await asio::this_coro::executor;
  InflightGuard guard(call.state.mcp, executor, session, *key, begun->serial);
  Tracked tracked{session, *key, begun->cancel};
  // A client that goes away abandons its call, which frees the kernel's run lock.
  auto calling = call.state.mcp->call_tool(call.state, session, name, args, &tracked);
  auto got = co_await (std::move(calling) || call.request.hangup());
  co_await guard.release();
  if (got.index() == 1) co_return accepted();  // read by nobody
  if (tracked.cancel.borrow()) co_return accepted();
  auto& outcome = std::get<0>(got);
  json::Value result = outcome ? std::move(*outcome) : error_result(outcome.error().text);
  co_return json_response(200, rpc_result(std::move(id), std::move(result)));
}

// A POST's message with its envelope.
struct Incoming {
  json::Value message;
  Envelope envelope;
};

// The message of a POST, or the answer refusing its body or its origin.
asio::awaitable<std::variant<Incoming, Response>> receive(Call& call) {
  auto bytes = co_await call.request.read_body(call.body_limit);
  if (!bytes) co_return api::body_read_refusal(bytes.error());
  auto read = read_message(*bytes);
  if (!read) co_return api::body_refusal(read.error());
  auto checked = envelope(call.request.headers(), *read);
  if (Response* refused = std::get_if<Response>(&checked)) co_return std::move(*refused);
  Incoming in{std::move(*read), std::move(std::get<Envelope>(checked))};
  co_return std::move(in);
}

asio::awaitable<Response> post(Call& call) {
  auto incoming = co_await receive(call);
  if (Response* refused = std::get_if<Response>(&incoming)) co_return std::move(*refused);
  const json::Value& message = std::get<Incoming>(incoming).message;
  Envelope& e = std::get<Incoming>(incoming).envelope;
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
  // A cancel never waits for the call it cancels.
  if (e.method == "notifications/cancelled") co_return co_await cancel(call, session, message);
  if (!e.has_id) co_return accepted();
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
  // One kernel after the other; the session's running calls are cancelled only afterwards,
  // when `removed` (and with it every in-flight entry) is dropped.
  for (const auto& made : removed->made) {
    if (!made.second) continue;
    const bool deleted = co_await call.state.kernels->remove(made.first);
    if (deleted) co_await call.state.mcp->clear_kernel(made.first);
  }
  removed.reset();
  co_return Response::empty(204);
}

constexpr std::string_view scoped_instructions =
    "Tools run in the kernel bound to this URL's dialog: py for Python/IPython, lua for Luau. "
    "State persists across calls. The first execution creates its language's kernel; mismatches "
    "error without replacing it. There is no kernel selection: this surface serves one dialog. "
    "For native API usage and examples, run lua with code=help(); help('ex.edit_file') returns "
    "function details.";

// One dialog's endpoint: no sessions, no cancellation.
asio::awaitable<Response> post_scoped(Call& call) {
  const std::string dialog = call.captures.at(0);
  auto incoming = co_await receive(call);
  if (Response* refused = std::get_if<Response>(&incoming)) co_return std::move(*refused);
  const json::Value& message = std::get<Incoming>(incoming).message;
  Envelope& e = std::get<Incoming>(incoming).envelope;
  if (e.method == "initialize") {
    const std::string version = negotiated(message);
    co_return json_response(
        200, rpc_result(std::move(e.id), initialize_result(version, scoped_instructions)));
  }
  auto asked = visible_header(call.request.headers(), "mcp-protocol-version");
  if (!asked || (*asked != latest_version && *asked != older_version)) {
    co_return json_response(
        400, rpc_error(std::move(e.id), -32000, "missing or unsupported MCP-Protocol-Version"));
  }
  if (!e.has_id) co_return accepted();
  if (e.method == "ping") co_return json_response(200, rpc_result(std::move(e.id), json::Object()));
  if (e.method == "tools/list") {
    json::Object result;
    result.push_back("tools", scoped_tools());
    co_return json_response(200, rpc_result(std::move(e.id), std::move(result)));
  }
  if (e.method == "tools/call") {
    std::string name;
    json::Object args;
    read_call(message, name, args);
    auto outcome = co_await call.state.mcp->call_scoped_tool(call.state, dialog, name, args);
    json::Value result = outcome ? std::move(*outcome) : error_result(outcome.error().text);
    co_return json_response(200, rpc_result(std::move(e.id), std::move(result)));
  }
  co_return json_response(200, rpc_error(std::move(e.id), -32601, "method not found: " + e.method));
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

// The MCP endpoint's routes. Their handlers are still to come; they read the body as the
// handlers will (a JSON value, in their own way: MCP answers in JSON-RPC form), and are
// otherwise not implemented. MCP handlers have no documentation records.
#include "mcp/routes.hpp"

#include <platform/json.hpp>

#include "api/routes.hpp"

namespace tolvar::mcp {

namespace {

namespace asio = boost::asio;
using api::Call;
using http::Response;

asio::awaitable<Response> read_then_refuse(Call& call) {
  auto body = co_await call.body<platform::json::Value>();
  if (!body) co_return std::move(body.error().response);
  co_return api::not_implemented();
}

asio::awaitable<Response> post(Call& call) {
  co_return co_await read_then_refuse(call);
}
asio::awaitable<Response> delete_session(Call&) {
  co_return api::not_implemented();
}
asio::awaitable<Response> post_scoped(Call& call) {
  co_return co_await read_then_refuse(call);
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

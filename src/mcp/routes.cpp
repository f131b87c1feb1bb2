// The MCP endpoint's routes. Their handlers are still to come; until then they answer "not
// implemented" without reading the body, which nothing would use. The real ones read it in
// their own way (a JSON value: MCP answers in JSON-RPC form). MCP handlers have no
// documentation records.
#include "mcp/routes.hpp"

#include "api/routes.hpp"

namespace tolvar::mcp {

namespace {

namespace asio = boost::asio;
using api::Call;
using http::Response;

asio::awaitable<Response> post(Call&) {
  co_return api::not_implemented();
}
asio::awaitable<Response> delete_session(Call&) {
  co_return api::not_implemented();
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

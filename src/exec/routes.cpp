// POST /api/exec. Its handler is still to come: it reads the body as it will, and is otherwise
// not implemented.
#include "exec/routes.hpp"

#include "api/routes.hpp"
#include "exec/exec.hpp"

namespace tolvar::exec {

namespace {

namespace asio = boost::asio;

asio::awaitable<http::Response> exec(api::Call&, api::Body<ExecBody>) {
  co_return api::not_implemented();
}

constexpr pavlet::Param exec_params[] = {api::state_param, {"Body(b)", "Body<ExecBody>", ""}};
constexpr pavlet::Pavlet exec_doc{.name = "exec",
                                  .module = "tolvar::exec",
                                  .doc = "Run an allow-listed command chain and return its result.",
                                  .params = exec_params,
                                  .ret = "Response"};

}  // namespace

void add_routes(api::Routes& routes) {
  routes.add(
      {.method = "POST", .path = "/api/exec", .handler = api::endpoint(exec), .doc = &exec_doc});
}

}  // namespace tolvar::exec

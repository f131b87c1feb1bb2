// POST /api/exec. Its handler is still to come (api::pending): it reads the body as the real
// one will, and answers 501.
#include "exec/routes.hpp"

#include "api/routes.hpp"
#include "exec/exec.hpp"

namespace tolvar::exec {

namespace {

constexpr pavlet::Param exec_params[] = {api::state_param, {"Body(b)", "Body<ExecBody>", ""}};
constexpr pavlet::Pavlet exec_doc{.name = "exec",
                                  .module = "tolvar::exec",
                                  .doc = "Run an allow-listed command chain and return its result.",
                                  .params = exec_params,
                                  .ret = "Response"};

}  // namespace

void add_routes(api::Routes& routes) {
  routes.add({.method = "POST",
              .path = "/api/exec",
              .handler = api::endpoint(&api::pending<api::Body<ExecBody>>),
              .doc = &exec_doc});
}

}  // namespace tolvar::exec

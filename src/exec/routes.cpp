// POST /api/exec.
#include "exec/routes.hpp"

#include "api/routes.hpp"
#include "exec/handlers.hpp"

namespace tolvar::exec {

namespace {

constexpr pavlet::Param exec_params[] = {api::state_param, {"Body(body)", "Body<ExecBody>", ""}};
constexpr pavlet::Pavlet exec_doc{
    .name = "exec",
    .module = "tolvar::exec",
    .doc =
        "Run an allowlisted command chain to completion: `{\"stdout\", \"stderr\", "
        "\"returncode\"}`.\n"
        "\n"
        "Streams are decoded as UTF-8; `returncode` is the exit code or the negated signal "
        "number. Past the timeout\n"
        "the chain is killed and the answer is `{\"timedout\": true, \"returncode\": null}`. A "
        "first word outside the\n"
        "allowlist (`--exec-allow`, default `git`) is 403. Stdin is closed and output is "
        "buffered whole: for\n"
        "streaming or interactive work use a terminal. An empty or unknown `username` is 400, "
        "and `args` beyond\n"
        "what the system takes 413.\n"
        "Pending notebook changes under `cwd` reach disk before the command starts. This does "
        "not wait for a\n"
        "running kernel or client drafts. A save failure is 500 and the command does not run.",
    .params = exec_params,
    .ret = "Response"};

}  // namespace

void add_routes(api::Routes& routes) {
  routes.add({.method = "POST",
              .path = "/api/exec",
              .handler = api::endpoint(exec),
              .response = &help::schema_of<ExecResult>,
              .doc = &exec_doc});
}

}  // namespace tolvar::exec

// The kernel routes. Their handlers are still to come (api::pending): each reads its query and
// body as the real one will, and answers 501.
#include "kernels/routes.hpp"

#include <filesystem>

#include "api/routes.hpp"
#include "kernels/records.hpp"

namespace tolvar {

namespace {

using api::Body;
using api::Qry;

using api::state_param;
using pavlet::Param;
using pavlet::Pavlet;

constexpr Param list_kernels_params[] = {state_param, {"Qry(q)", "Qry<PathQ>", ""}};
constexpr Param create_kernel_params[] = {state_param, {"Body(b)", "Body<CreateKernelBody>", ""}};
constexpr Param kid_params[] = {state_param, kid_param};
constexpr Param realpath_params[] = {state_param, kid_param, {"Qry(q)", "Qry<RealpathQ>", ""}};
constexpr Param rename_params[] = {
    state_param, kid_param, {"Body(body)", "Body<RenameKernelBody>", ""}};
constexpr Param channels_params[] = {
    {"ws", "WebSocketUpgrade", ""}, state_param, kid_param, {"Qry(q)", "Qry<ChannelsQ>", ""}};

constexpr Pavlet list_kernels_doc{.name = "list_kernels",
                                  .module = "tolvar",
                                  .doc = "List kernel models, whatever their state.",
                                  .params = list_kernels_params,
                                  .ret = "Json<Vec<registry::KernelModel>>"};
constexpr Pavlet create_kernel_doc{
    .name = "create_kernel",
    .module = "tolvar",
    .doc =
        "Get or create a kernel, returning its model (200 when existing, 201 when new).\n"
        "\n"
        "Binding a `path` subscribes every client on the kernel's websocket to that notebook's "
        "change broadcasts;\n"
        "an existing non-dead kernel is returned unchanged, ignoring startup options. A dead "
        "holder does not block.\n"
        "A concurrent creation still starting is 409. 500 with the reason when the process fails "
        "to start or answer.",
    .params = create_kernel_params,
    .ret = "Response"};
constexpr Pavlet get_kernel_doc{
    .name = "get_kernel",
    .module = "tolvar",
    .doc =
        "One kernel's model; 404 when unknown.\n"
        "\n"
        "The model carries `id`, `name`, `execution_state` (`alive`, `unresponsive`, "
        "`restarting`, `dead`),\n"
        "`connections`, `pid`, `last_heartbeat`, and `path` (null unless bound).",
    .params = kid_params,
    .ret = "Response"};
constexpr Pavlet kernel_realpath_doc{
    .name = "kernel_realpath",
    .module = "tolvar",
    .doc =
        "The on-disk path relative to this kernel's notebook, or the served root with a leading "
        "slash.\n"
        "\n"
        "Returns a JSON string. The target need not exist. Relative paths require a notebook "
        "binding (409).\n"
        "Root-qualified paths need only a known kernel (404 otherwise). Symlinks and `..` resolve "
        "within the root; escapes and dangling symlinks are rejected (400).",
    .params = realpath_params,
    .ret = "Response"};
constexpr Pavlet rename_kernel_doc{
    .name = "rename_kernel",
    .module = "tolvar",
    .doc = "Rename this kernel's bound notebook without changing its id or subscriptions.",
    .params = rename_params,
    .ret = "Response"};
constexpr Pavlet delete_kernel_doc{
    .name = "delete_kernel",
    .module = "tolvar",
    .doc = "Shut the kernel down and forget it (204); 404 when unknown.",
    .params = kid_params,
    .ret = "Response"};
constexpr Pavlet interrupt_doc{.name = "interrupt",
                               .module = "tolvar",
                               .doc = "Send SIGINT to the kernel process (204); 404 when unknown.",
                               .params = kid_params,
                               .ret = "Response"};
constexpr Pavlet restart_doc{
    .name = "restart",
    .module = "tolvar",
    .doc =
        "Restart the kernel in place, keeping its id and its clients' websockets; returns the new "
        "model.\n"
        "\n"
        "Clients see `restarting`, then `starting` once the new process is ready. A busy kernel "
        "is killed and\n"
        "respawned. 500 with the reason when the respawn fails, leaving the kernel listed as "
        "`dead`; 404 when unknown.",
    .params = kid_params,
    .ret = "Response"};
constexpr Pavlet channels_ws_doc{
    .name = "channels_ws",
    .module = "tolvar",
    .doc =
        "The kernel's client websocket: Jupyter messages with a `channel` key, as JSON or legacy "
        "binary frames.\n"
        "\n"
        "A message with binary buffers uses the legacy binary frame; the gateway accepts and "
        "produces both forms.\n"
        "Clients sign with any key: the gateway re-signs with the kernel's. A full outgoing queue "
        "closes\n"
        "the connection. Disconnected messages are not retained; reconnecting clients load "
        "current notebook state.",
    .params = channels_params,
    .ret = "Response"};

}  // namespace

namespace kernels {

void add_routes(api::Routes& routes) {
  using api::endpoint;
  routes.add({.method = "GET",
              .path = "/api/kernels",
              .handler = endpoint(&api::pending<Qry<api::PathQ>>),
              .doc = &list_kernels_doc});
  routes.add({.method = "POST",
              .path = "/api/kernels",
              .handler = endpoint(&api::pending<Body<CreateKernelBody>>),
              .doc = &create_kernel_doc});
  routes.add({.method = "GET",
              .path = "/api/kernels/{kid}",
              .handler = endpoint(&api::pending<>),
              .doc = &get_kernel_doc});
  routes.add({.method = "GET",
              .path = "/api/kernels/{kid}/realpath",
              .handler = endpoint(&api::pending<Qry<RealpathQ>>),
              .response = &help::schema_of<std::filesystem::path>,
              .doc = &kernel_realpath_doc});
  routes.add({.method = "PATCH",
              .path = "/api/kernels/{kid}",
              .handler = endpoint(&api::pending<Body<RenameKernelBody>>),
              .doc = &rename_kernel_doc});
  routes.add({.method = "DELETE",
              .path = "/api/kernels/{kid}",
              .handler = endpoint(&api::pending<>),
              .doc = &delete_kernel_doc});
  routes.add({.method = "POST",
              .path = "/api/kernels/{kid}/interrupt",
              .handler = endpoint(&api::pending<>),
              .doc = &interrupt_doc});
  routes.add({.method = "POST",
              .path = "/api/kernels/{kid}/restart",
              .handler = endpoint(&api::pending<>),
              .doc = &restart_doc});
  routes.add({.method = "GET",
              .path = "/api/kernels/{kid}/channels",
              .handler = endpoint(&api::pending<Qry<ChannelsQ>>),
              .doc = &channels_ws_doc,
              .kind = api::Kind::websocket});
}

}  // namespace kernels
}  // namespace tolvar

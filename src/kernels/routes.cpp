// The kernel REST routes: thin handlers over the registry, the path rules of the served root
// and the notebook watcher, and the kernel's channels WebSocket.
#include "kernels/routes.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <platform/async/blocking.hpp>
#include <platform/unicode.hpp>

#include "api/routes.hpp"
#include "files/files.hpp"
#include "http/upgrade.hpp"
#include "kernels/client.hpp"
#include "kernels/mux.hpp"
#include "kernels/records.hpp"
#include "kernels/registry.hpp"
#include "mcp/mcp.hpp"
#include "notebooks/watch.hpp"

namespace tolvar {

namespace {

namespace asio = boost::asio;
namespace json = platform::json;
using api::Body;
using api::Call;
using api::Qry;
using asio::awaitable;
using http::Response;
using registry::KernelModel;

using api::state_param;
using pavlet::Param;
using pavlet::Pavlet;

constexpr std::string_view no_such_kernel = "no such kernel";
constexpr std::string_view already_bound = "path already bound to a kernel";
// Read by nobody, unless the client only shut its sending side.
constexpr std::string_view abandoned = "kernel creation abandoned: the client went away";

Response model_answer(unsigned status, const KernelModel& model) {
  return api::json_answer(status, json::to_value(model));
}

Response watch_refusal(const watch::Error& e) {
  return err(e.status(), e.message());
}

// The model with the agent sessions that selected the kernel counted in.
awaitable<KernelModel> counted_model(const AppState& state, registry::GatewayKernel& kernel) {
  std::vector<KernelModel> models;
  models.push_back(co_await kernel.model());
  if (state.mcp) co_await state.mcp->add_connections(models);
  co_return std::move(models.front());
}

awaitable<Response> list_kernels(Call& call, Qry<api::PathQ> q) {
  auto models = co_await registry::kernel_models(call.state);
  json::Value out = json::Value::array();
  for (const auto& m : models) {
    if (q->path && m.path != q->path) continue;
    out.push_back(json::to_value(m));
  }
  co_return api::json_answer(200, out);
}

awaitable<Response> create_kernel(Call& call, Body<CreateKernelBody> b) {
  const AppState& state = call.state;
  if (b->path) {
    // Only the verdict counts; it may look at the disk for symbolic links.
    auto refusal = co_await platform::async::spawn_blocking(*state.blocking, [&] {
      auto checked = files::canonical_rel(*state.root, *b->path);
      return checked ? std::optional<std::string>() : checked.error().message();
    });
    if (!refusal) co_return err(500, refusal.error().message());
    if (*refusal) co_return err(400, **refusal);
    auto models = co_await registry::kernel_models(state);
    for (const auto& m : models) {
      if (m.path == b->path && m.execution_state != registry::dead) co_return model_answer(200, m);
    }
  }
  if (b->name == std::optional<std::string>("luau") && b->argv) {
    co_return err(400, "name=luau cannot be combined with argv");
  }
  // The seven members of the body, each null when absent.
  json::Value spec = json::to_value(*b);
  // A kernel nobody will hear of is not started, or ended as soon as its client is gone.
  std::optional<registry::Result<KernelModel>> created;
  const bool gone = co_await api::while_heard(
      call.request, [&](std::weak_ptr<const void> caller) -> awaitable<void> {
        created.emplace(
            co_await state.kernels->create(std::move(*spec.if_object()), std::move(caller)));
      });
  if (gone) {
    if (created && *created) co_await state.kernels->remove((*created)->id);
    co_return err(400, abandoned);
  }
  if (!*created) {
    const std::string text = created->error().message();
    if (text == already_bound) co_return err(409, text);
    co_return err(created->error().status(), "kernel failed to start: " + text);
  }
  co_return model_answer(201, **created);
}

awaitable<Response> get_kernel(Call& call) {
  auto kernel = co_await call.state.kernels->get(call.captures.at(0));
  if (!kernel) co_return err(404, no_such_kernel);
  co_return model_answer(200, co_await counted_model(call.state, *kernel));
}

awaitable<Response> rename_kernel(Call& call, Body<RenameKernelBody> body) {
  const AppState& state = call.state;
  auto kernel = co_await state.kernels->get(call.captures.at(0));
  if (!kernel) co_return err(404, no_such_kernel);
  // The move touches the disk under the watcher's map lock: off the event loop.
  auto moved = co_await platform::async::spawn_blocking(
      *state.blocking, [&]() -> boost::system::result<void, watch::Error> {
        auto held = state.watch->lock_map();
        auto from = watch::Watch::kernel_path(held, *kernel->mux());
        if (!from) return from.error();
        return state.watch->rename_locked(held, *from, body->path);
      });
  if (!moved) co_return err(500, moved.error().message());
  if (!*moved) co_return watch_refusal(moved->error());
  co_await platform::async::spawn_blocking(*state.blocking, [&] { state.watch->sync_dirs_only(); });
  co_return model_answer(200, co_await kernel->model());
}

awaitable<Response> delete_kernel(Call& call) {
  const bool removed = co_await call.state.kernels->remove(call.captures.at(0));
  if (!removed) co_return err(404, no_such_kernel);
  co_return Response::empty(204);
}

awaitable<Response> interrupt(Call& call) {
  const bool interrupted = co_await call.state.kernels->interrupt(call.captures.at(0));
  if (!interrupted) co_return err(404, no_such_kernel);
  co_return Response::empty(204);
}

awaitable<Response> restart(Call& call) {
  auto restarted = co_await call.state.kernels->restart(call.captures.at(0));
  if (!restarted) co_return err(404, no_such_kernel);
  if (!*restarted) {
    const auto& e = restarted->error();
    // A refused binding changed nothing: the kernel is not dead.
    if (e.kind() == registry::Error::Kind::refused) co_return err(409, e.message());
    co_return err(e.status(), "restart failed, kernel is dead: " + e.message());
  }
  std::vector<KernelModel> models;
  models.push_back(std::move(**restarted));
  if (call.state.mcp) co_await call.state.mcp->add_connections(models);
  co_return model_answer(200, models.front());
}

awaitable<Response> channels_ws(Call& call, Qry<ChannelsQ> q) {
  auto kernel = co_await call.state.kernels->get(call.captures.at(0));
  if (!kernel) co_return err(404, no_such_kernel);
  auto upgrade = call.request.take_upgrade();
  // The route table lets only upgrade requests through; a request whose body was read first
  // cannot be taken over.
  if (!upgrade) co_return err(400, "this route takes a WebSocket upgrade request");
  kernels::start_kernel_client(std::move(upgrade), std::move(kernel), std::move(q->session_id));
  co_return Response::empty(101);  // not sent: the handshake answers
}

// The base of a path given relative to the kernel's notebook: its folder, or the served root
// for a path with a leading "/".
using Resolved = boost::system::result<std::filesystem::path, Response>;

Resolved resolve_for(const AppState& state, const mux::KernelMux& mux, std::string_view path) {
  auto held = state.watch->lock_map();
  std::string base;
  if (!path.starts_with('/')) {
    auto bound = watch::Watch::kernel_path(held, mux);
    if (!bound) return watch_refusal(bound.error());
    auto slash = bound->rfind('/');
    if (slash != std::string::npos) base = bound->substr(0, slash);
  }
  auto rest = path.substr(std::min(path.find_first_not_of('/'), path.size()));
  std::string rel = base;
  if (!rest.empty()) rel = base.empty() ? std::string(rest) : base + "/" + std::string(rest);
  auto real = files::realpath(*state.root, platform::unicode::utf8_lossy(rel));
  if (!real) return err(400, real.error().message());
  return std::move(*real);
}

awaitable<Response> kernel_realpath(Call& call, Qry<RealpathQ> q) {
  const AppState& state = call.state;
  auto kernel = co_await state.kernels->get(call.captures.at(0));
  if (!kernel) co_return err(404, no_such_kernel);
  auto resolved = co_await platform::async::spawn_blocking(
      *state.blocking, [&] { return resolve_for(state, *kernel->mux(), q->path); });
  if (!resolved) co_return err(500, resolved.error().message());
  if (!*resolved) co_return resolved->error();
  const std::string& text = (*resolved)->native();
  if (!platform::unicode::is_valid_utf8(text)) {
    Response r;
    r.status = 500;
    r.body = "the resolved path is not valid UTF-8";
    r.headers.set("content-type", "text/plain; charset=utf-8");
    co_return r;
  }
  co_return api::json_answer(200, json::Value(text));
}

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
        "A concurrent creation still starting is 409. What the request names and the system "
        "refuses is 4xx: a missing\n"
        "program or folder 404, one that cannot be run or entered 403, an empty or unknown "
        "`username` 400, arguments\n"
        "too long 413. 500 with the reason when the kernel fails to answer, or the gateway cannot "
        "start it.",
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
        "respawned. A failed respawn answers as a failed creation does (a folder removed "
        "meanwhile is 404), leaving\n"
        "the kernel listed as `dead`; 404 \"no such kernel\" when unknown.",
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
              .handler = endpoint(list_kernels),
              .response = &help::schema_of<std::vector<KernelModel>>,
              .doc = &list_kernels_doc});
  routes.add({.method = "POST",
              .path = "/api/kernels",
              .handler = endpoint(create_kernel),
              .response = &help::schema_of<KernelModel>,
              .doc = &create_kernel_doc});
  routes.add({.method = "GET",
              .path = "/api/kernels/{kid}",
              .handler = endpoint(get_kernel),
              .response = &help::schema_of<KernelModel>,
              .doc = &get_kernel_doc});
  routes.add({.method = "GET",
              .path = "/api/kernels/{kid}/realpath",
              .handler = endpoint(kernel_realpath),
              .response = &help::schema_of<std::filesystem::path>,
              .doc = &kernel_realpath_doc});
  routes.add({.method = "PATCH",
              .path = "/api/kernels/{kid}",
              .handler = endpoint(rename_kernel),
              .response = &help::schema_of<KernelModel>,
              .doc = &rename_kernel_doc});
  routes.add({.method = "DELETE",
              .path = "/api/kernels/{kid}",
              .handler = endpoint(delete_kernel),
              .doc = &delete_kernel_doc});
  routes.add({.method = "POST",
              .path = "/api/kernels/{kid}/interrupt",
              .handler = endpoint(interrupt),
              .doc = &interrupt_doc});
  routes.add({.method = "POST",
              .path = "/api/kernels/{kid}/restart",
              .handler = endpoint(restart),
              .response = &help::schema_of<KernelModel>,
              .doc = &restart_doc});
  routes.add({.method = "GET",
              .path = "/api/kernels/{kid}/channels",
              .handler = endpoint(channels_ws),
              .doc = &channels_ws_doc,
              .kind = api::Kind::websocket});
}

}  // namespace kernels
}  // namespace tolvar

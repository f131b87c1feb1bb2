// The terminal routes: thin handlers over the terminal registry, and the terminal WebSocket.
#include "terminals/routes.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <platform/async/blocking.hpp>

#include "api/routes.hpp"
#include "api/start_failure.hpp"
#include "terminals/channel.hpp"
#include "terminals/records.hpp"
#include "terminals/term.hpp"

namespace tolvar {

namespace term {
namespace {

namespace asio = boost::asio;
namespace json = platform::json;
using api::Body;
using api::Call;
using api::Qry;
using asio::awaitable;
using http::Response;

using pavlet::Param;
using pavlet::Pavlet;

constexpr std::string_view no_such_terminal = "no such terminal";

Response model_answer(unsigned status, const TermModel& model) {
  return api::json_answer(status, json::to_value(model));
}

awaitable<Response> list_terms(Call& call, Qry<api::PathQ> q) {
  json::Value out = json::Value::array();
  for (const auto& model : call.state.terminals->models()) {
    if (q->path && model.path != q->path) continue;
    out.push_back(json::to_value(model));
  }
  co_return api::json_answer(200, out);
}

awaitable<Response> create_term(Call& call, Body<TermCreateBody> b) {
  Terminals& terminals = *call.state.terminals;
  std::optional<boost::system::result<Terminals::Got, Refusal>> created;
  // A terminal nobody will hear of is not started, or ended once its client is gone.
  const bool gone = co_await api::while_heard(
      call.request, [&](std::weak_ptr<const void> caller) -> awaitable<void> {
        // The start-up file and the child's start wait for the system: off the event loop.
        auto ran = co_await platform::async::spawn_blocking(
            *call.state.blocking, [&] { return terminals.create(*b, caller); });
        if (ran) {
          created.emplace(std::move(*ran));
        } else {
          created.emplace(Refusal{500, ran.error().message()});
        }
      });
  if (gone) {
    if (created && *created && (*created)->started) {
      (void)co_await terminals.remove((*created)->session->name());
    }
    co_return err(400, abandoned);
  }
  if (!*created) {
    const Refusal& refused = created->error();
    api::log_failure("terminal failed to start", {refused.status, refused.text});
    co_return err(refused.status, "terminal failed to start: " + refused.text);
  }
  co_return model_answer(201, (*created)->session->model());
}

awaitable<Response> get_term(Call& call) {
  auto session = call.state.terminals->get(call.captures.at(0));
  if (!session) co_return err(404, no_such_terminal);
  co_return model_answer(200, session->model());
}

awaitable<Response> delete_term(Call& call) {
  const bool removed = co_await call.state.terminals->remove(call.captures.at(0));
  if (!removed) co_return err(404, no_such_terminal);
  co_return Response::empty(204);
}

awaitable<Response> channel(Call& call) {
  auto session = call.state.terminals->get(call.captures.at(0));
  if (!session) co_return err(404, no_such_terminal);
  if (!serve_channel(call.request, std::move(session))) {
    co_return err(400, "this route takes a WebSocket upgrade request");
  }
  co_return Response::empty(101);  // not sent: the connection was taken over
}

// The handler records. The state parameter is named as these routes have always named it.
constexpr Param state_param{"State(app)", "State<App>", ""};
constexpr Param name_param{"Path(name)", "Path<String>", "Session name"};
constexpr Param list_terms_params[] = {state_param, {"Qry(q)", "Qry<PathQ>", ""}};
constexpr Param create_term_params[] = {state_param, {"Body(b)", "Body<TermCreateBody>", ""}};
constexpr Param name_params[] = {state_param, name_param};
constexpr Param channel_params[] = {{"ws", "WebSocketUpgrade", ""}, state_param, name_param};

constexpr Pavlet list_terms_doc{.name = "list_terms",
                                .module = "tolvar::term",
                                .doc = "List terminal session models.",
                                .params = list_terms_params,
                                .ret = "Json<Vec<TermModel>>"};
constexpr Pavlet create_term_doc{
    .name = "create_term",
    .module = "tolvar::term",
    .doc =
        "Get or create a terminal session, returning its model (201).\n"
        "\n"
        "The session bound to `path` when given, else the one called `name`, else a new "
        "auto-numbered one. Sessions\n"
        "outlive their sockets, and any number of clients may attach to one. A name must be "
        "addressable: not empty,\n"
        "without `/`, not `.` or `..` (400). What the request names and the system refuses is "
        "4xx, as for kernels.",
    .params = create_term_params,
    .ret = "Response"};
constexpr Pavlet get_term_doc{.name = "get_term",
                              .module = "tolvar::term",
                              .doc = "One session's model; 404 when unknown.",
                              .params = name_params,
                              .ret = "Response"};
constexpr Pavlet delete_term_doc{
    .name = "delete_term",
    .module = "tolvar::term",
    .doc = "Kill the session's process and forget it (204); 404 when unknown.",
    .params = name_params,
    .ret = "Response"};
constexpr Pavlet channel_doc{
    .name = "channel",
    .module = "tolvar::term",
    .doc =
        "The session's websocket: pty bytes as binary frames, JSON control messages as text "
        "frames.\n"
        "\n"
        "Server to client: a `{\"type\": \"setup\", \"name\"}` text frame on attach, pty output "
        "as binary frames verbatim,\n"
        "`{\"type\": \"gap\", \"bytes\"}` when the 1MB replay ring dropped data for this client, "
        "and `{\"type\": \"eof\", \"code\"}`\n"
        "when the process ends. Client to server: binary frames written to the pty verbatim, "
        "and\n"
        "`{\"type\": \"set_size\", \"rows\", \"cols\"}`. A late attach replays up to 1MB of "
        "scrollback first.",
    .params = channel_params,
    .ret = "Response"};

}  // namespace
}  // namespace term

namespace terminals {

void add_routes(api::Routes& routes) {
  using api::endpoint;
  using namespace term;
  routes.add({.method = "GET",
              .path = "/api/terminals",
              .handler = endpoint(list_terms),
              .response = &help::schema_of<std::vector<TermModel>>,
              .doc = &list_terms_doc});
  routes.add({.method = "POST",
              .path = "/api/terminals",
              .handler = endpoint(create_term),
              .response = &help::schema_of<TermModel>,
              .doc = &create_term_doc});
  routes.add({.method = "GET",
              .path = "/api/terminals/{name}",
              .handler = endpoint(get_term),
              .response = &help::schema_of<TermModel>,
              .doc = &get_term_doc});
  routes.add({.method = "DELETE",
              .path = "/api/terminals/{name}",
              .handler = endpoint(delete_term),
              .doc = &delete_term_doc});
  routes.add({.method = "GET",
              .path = "/api/terminals/{name}/channel",
              .handler = endpoint(channel),
              .doc = &channel_doc,
              .kind = api::Kind::websocket});
}

}  // namespace terminals
}  // namespace tolvar

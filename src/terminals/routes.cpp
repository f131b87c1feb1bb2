// The terminal routes. Their handlers are still to come (api::pending): each reads its query
// and body as the real one will, and answers 501.
#include "terminals/routes.hpp"

#include "api/routes.hpp"
#include "terminals/records.hpp"

namespace tolvar {

namespace term {
namespace {

using api::Body;
using api::Qry;

using api::state_param;
using pavlet::Param;
using pavlet::Pavlet;

constexpr Param name_param{"Path(name)", "Path<String>", "Terminal name"};
constexpr Param list_terms_params[] = {state_param, {"Qry(q)", "Qry<PathQ>", ""}};
constexpr Param create_term_params[] = {state_param, {"Body(b)", "Body<TermCreateBody>", ""}};
constexpr Param name_params[] = {state_param, name_param};
constexpr Param channel_params[] = {{"ws", "WebSocketUpgrade", ""}, state_param, name_param};

constexpr Pavlet list_terms_doc{
    .name = "list_terms",
    .module = "tolvar::term",
    .doc = "List terminal sessions, optionally only those bound to `path`.",
    .params = list_terms_params,
    .ret = "Response"};
constexpr Pavlet create_term_doc{.name = "create_term",
                                 .module = "tolvar::term",
                                 .doc = "Get or start a terminal session, returning its model.",
                                 .params = create_term_params,
                                 .ret = "Response"};
constexpr Pavlet get_term_doc{.name = "get_term",
                              .module = "tolvar::term",
                              .doc = "One terminal session's model; 404 when unknown.",
                              .params = name_params,
                              .ret = "Response"};
constexpr Pavlet delete_term_doc{
    .name = "delete_term",
    .module = "tolvar::term",
    .doc = "Terminate the terminal session and forget it (204); 404 when unknown.",
    .params = name_params,
    .ret = "Response"};
constexpr Pavlet channel_doc{
    .name = "channel",
    .module = "tolvar::term",
    .doc =
        "The terminal's websocket: binary frames carry terminal bytes both ways, text frames "
        "carry JSON control messages.",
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
              .handler = endpoint(&api::pending<Qry<api::PathQ>>),
              .doc = &list_terms_doc});
  routes.add({.method = "POST",
              .path = "/api/terminals",
              .handler = endpoint(&api::pending<Body<TermCreateBody>>),
              .doc = &create_term_doc});
  routes.add({.method = "GET",
              .path = "/api/terminals/{name}",
              .handler = endpoint(&api::pending<>),
              .doc = &get_term_doc});
  routes.add({.method = "DELETE",
              .path = "/api/terminals/{name}",
              .handler = endpoint(&api::pending<>),
              .doc = &delete_term_doc});
  routes.add({.method = "GET",
              .path = "/api/terminals/{name}/channel",
              .handler = endpoint(&api::pending<>),
              .doc = &channel_doc,
              .kind = api::Kind::websocket});
}

}  // namespace terminals
}  // namespace tolvar

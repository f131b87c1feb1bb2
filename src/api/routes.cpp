// The API's description of itself: the help listings and the OpenAPI document, made from the
// documentation of every route the table was built with.
#include "api/routes.hpp"

#include "api/openapi.hpp"

namespace tolvar::api {

namespace {

namespace asio = boost::asio;
using http::Response;

asio::awaitable<Response> help_index(Call& call) {
  co_return help::index(*call.docs);
}

asio::awaitable<Response> help_detail(Call& call) {
  co_return help::detail(*call.docs, call.captures.at(0));
}

asio::awaitable<Response> openapi_json(Call& call) {
  co_return openapi::openapi_json(*call.docs);
}

constexpr pavlet::Pavlet index_doc{.name = "index",
                                   .module = "tolvar::help",
                                   .doc = "This listing: every route with its summary.",
                                   .ret = "String"};

constexpr pavlet::Param detail_params[] = {
    {"Path(p)", "Path<String>",
     "A route path, as a template (`api/kernels/{kid}`) or a concrete instance "
     "(`api/kernels/abc`)"}};
constexpr pavlet::Pavlet detail_doc{
    .name = "detail",
    .module = "tolvar::help",
    .doc = "The routes at a path: each method's documented parameters and what it does.",
    .params = detail_params,
    .ret = "Response"};

constexpr pavlet::Pavlet openapi_json_doc{
    .name = "openapi_json",
    .module = "tolvar::openapi",
    .doc = "This document: the whole API as OpenAPI 3.1, schemas included.",
    .ret = "Json<Value>"};

}  // namespace

void add_routes(Routes& routes) {
  routes.add({.method = "GET", .path = "/", .handler = endpoint(help_index), .doc = &index_doc});
  routes.add(
      {.method = "GET", .path = "/help", .handler = endpoint(help_index), .doc = &index_doc});
  routes.add({.method = "GET",
              .path = "/help/{*path}",
              .handler = endpoint(help_detail),
              .doc = &detail_doc});
  routes.add({.method = "GET",
              .path = "/openapi.json",
              .handler = endpoint(openapi_json),
              .doc = &openapi_json_doc});
}

}  // namespace tolvar::api

#pragma once
// Route declarations. Each feature folder declares its routes once, in its routes.cpp, through
// one `add_routes(api::Routes&)`; app/features.cpp calls every feature's. At start-up the route
// table (api/router.hpp) is built from these declarations, and so are the help listings and the
// OpenAPI document: nothing else lists a route.
//
// A handler is a coroutine taking the call and, optionally, the query record and then the body
// it reads. The table reads those inputs before the handler runs (the first that does not fit
// is the answer) and documents their schemas; the answer's schema is declared beside it.
//
//   // src/things/routes.cpp
//   namespace tolvar::things {
//   namespace {
//   asio::awaitable<http::Response> get_thing(api::Call& call, api::Qry<GetQ> q) {
//     const std::string& id = call.captures.at(0);  // "{id}", percent-decoded
//     ...
//   }
//   constexpr pavlet::Param get_thing_params[] = {
//       api::state_param, {"Path(id)", "Path<String>", "Thing id"}, {"Qry(q)", "Qry<GetQ>", ""}};
//   constexpr pavlet::Pavlet get_thing_doc{.name = "get_thing", .module = "tolvar::things",
//                                          .doc = "One thing; 404 when unknown.",
//                                          .params = get_thing_params, .ret = "Response"};
//   }  // namespace
//
//   void add_routes(api::Routes& routes) {
//     routes.add({.method = "GET", .path = "/api/things/{id}", .handler = api::endpoint(get_thing),
//                 .response = &help::schema_of<ThingModel>, .doc = &get_thing_doc});
//   }
//   }  // namespace tolvar::things
//
// with `void add_routes(api::Routes&);` in src/things/routes.hpp. A WebSocket route adds
// `.kind = api::Kind::websocket` and takes the connection with `call.request.take_upgrade()`;
// a handler answering something else than JSON builds its `http::Response` itself. A handler
// that reads its body in its own way (MCP) takes only the call and uses `call.body<T>()`; such
// a read is not documented. Blocking work goes to the state's pool:
// `co_await platform::async::spawn_blocking(*call.state.blocking, fn)` (with
// <boost/asio/thread_pool.hpp>), never onto the event loop. A route whose handler is still to
// come declares `api::endpoint(&api::pending<api::Qry<Q>>)`.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <pavlet/pavlet.hpp>

#include "api/api.hpp"
#include "api/app_state.hpp"
#include "api/help.hpp"
#include "http/server.hpp"

namespace tolvar::api {

// One routed request as its handler sees it.
struct Call {
  http::Request& request;
  const AppState& state;              // shared by every request, unchanged after start-up
  std::vector<std::string> captures;  // the template's parameters, decoded, in template order
  std::size_t body_limit = default_body_limit;
  const help::Docs* docs = nullptr;  // the documentation of every route

  // A query record read from the request; the refusal is the answer.
  template <platform::json::Record T>
  [[nodiscard]] Read<Qry<T>> query() const {
    return Qry<T>::read(request);
  }
  // The body, under the table's limit; read once, last.
  template <platform::json::Codable T>
  [[nodiscard]] boost::asio::awaitable<Read<Body<T>>> body() {
    return Body<T>::read(request, body_limit, state.blocking.get());
  }
};

using Handler = std::function<boost::asio::awaitable<http::Response>(Call&)>;

// A handler with the inputs it reads before it runs, and their schemas.
struct Endpoint {
  Handler run;
  help::SchemaFn query = nullptr;
  help::SchemaFn body = nullptr;
};

// The handler of a route whose real one is still to come: the query the real one will read is
// read (so its refusals already answer as they will then), the body is not (a body nobody uses
// is never buffered), and the answer is 501 "not implemented".
//   .handler = api::endpoint(&api::pending<api::Qry<PathQ>>)
template <class... In>
boost::asio::awaitable<http::Response> pending(Call&, In...) {
  co_return not_implemented();
}

namespace detail {

template <class T>
struct Input {
  static constexpr bool query = false;
  static constexpr bool body = false;
};
template <class T>
struct Input<Qry<T>> {
  static constexpr bool query = true;
  static constexpr bool body = false;
  using type = T;
};
template <class T>
struct Input<Body<T>> {
  static constexpr bool query = false;
  static constexpr bool body = true;
  using type = T;
};

template <class... In>
constexpr bool inputs_in_order() {
  if constexpr (sizeof...(In) == 0) {
    return true;
  } else if constexpr (sizeof...(In) == 1) {
    return (... && (Input<In>::query || Input<In>::body));
  } else if constexpr (sizeof...(In) == 2) {
    using Pair = std::tuple<In...>;
    return Input<std::tuple_element_t<0, Pair>>::query &&
           Input<std::tuple_element_t<1, Pair>>::body;
  } else {
    return false;
  }
}

template <class A>
boost::asio::awaitable<Read<A>> read_input(Call& call) {
  if constexpr (Input<A>::query) {
    co_return A::read(call.request);
  } else {
    co_return co_await A::read(call.request, call.body_limit, call.state.blocking.get());
  }
}

// Whether `fn` is the stand-in of a route to come, which reads no body.
template <class... In>
bool is_pending(boost::asio::awaitable<http::Response> (*fn)(Call&, In...)) {
  return fn == &pending<In...>;
}

template <class... In>
boost::asio::awaitable<http::Response> call_with(
    boost::asio::awaitable<http::Response> (*fn)(Call&, In...), Call& call) {
  if constexpr (sizeof...(In) == 0) {
    co_return co_await fn(call);
  } else if constexpr (sizeof...(In) == 1) {
    if constexpr ((... && Input<In>::body)) {
      if (is_pending(fn)) co_return not_implemented();
    }
    auto a = co_await read_input<In...>(call);
    if (!a) co_return std::move(a.error().response);
    co_return co_await fn(call, std::move(*a));
  } else {
    using Pair = std::tuple<In...>;
    auto a = co_await read_input<std::tuple_element_t<0, Pair>>(call);
    if (!a) co_return std::move(a.error().response);
    if (is_pending(fn)) co_return not_implemented();
    auto b = co_await read_input<std::tuple_element_t<1, Pair>>(call);
    if (!b) co_return std::move(b.error().response);
    co_return co_await fn(call, std::move(*a), std::move(*b));
  }
}

template <class... In>
constexpr help::SchemaFn schema_of_inputs([[maybe_unused]] bool query) {
  help::SchemaFn out = nullptr;
  (
      [&] {
        if constexpr (Input<In>::query || Input<In>::body) {
          if (Input<In>::query == query) out = &help::schema_of<typename Input<In>::type>;
        }
      }(),
      ...);
  return out;
}

}  // namespace detail

// The endpoint of `fn`, a handler taking the call, then optionally an `api::Qry<Q>`, then
// optionally an `api::Body<B>`: the table reads Q and B in that order before calling it, and
// their schemas document the route.
template <class... In>
[[nodiscard]] Endpoint endpoint(boost::asio::awaitable<http::Response> (*fn)(Call&, In...)) {
  static_assert(detail::inputs_in_order<In...>(),
                "a handler takes the call, then at most an api::Qry<T>, then at most an "
                "api::Body<T>");
  return Endpoint{[fn](Call& call) { return detail::call_with(fn, call); },
                  detail::schema_of_inputs<In...>(true), detail::schema_of_inputs<In...>(false)};
}

// A handler that reads nothing beforehand (a lambda, or a function that reads for itself).
[[nodiscard]] inline Endpoint endpoint(Handler fn) {
  return Endpoint{std::move(fn)};
}

// What a route does with a request that is not a WebSocket upgrade: plain routes serve it,
// WebSocket routes refuse it before anything is read.
enum class Kind { plain, websocket };

// The declaration of one route.
struct Route {
  std::string_view method;  // upper case: "GET", "POST", "PUT", "PATCH", "DELETE"
  // The template, matched against the whole raw path: a literal segment matches itself,
  // "{name}" one non-empty segment, a last "{*name}" the non-empty rest, slashes included.
  std::string_view path;
  Endpoint handler;
  help::SchemaFn response = nullptr;  // the success answer's JSON body, when documented
  // The handler's documentation, in static storage; routes served by one handler share it.
  const pavlet::Pavlet* doc = nullptr;
  // The handler's full name ("tolvar::mcp::post") when it has no documentation record; else
  // the record's module and name give it.
  std::string_view name = {};
  Kind kind = Kind::plain;
};

// A prefix served by one handler: the prefix itself, the prefix and "/", and every path below
// it, whatever the method. Mounts are not routes: they are neither listed nor documented.
struct Mount {
  std::string_view prefix;  // "/files"
  Handler handler;
};

// The declarations of every feature, in the order declared. Nothing is checked here: the route
// table refuses a faulty set as a whole when it is built (api/router.hpp).
class Routes {
 public:
  void add(Route route) { routes_.push_back(std::move(route)); }
  void mount(std::string_view prefix, Handler handler) {
    mounts_.push_back({prefix, std::move(handler)});
  }

  [[nodiscard]] const std::vector<Route>& routes() const { return routes_; }
  [[nodiscard]] const std::vector<Mount>& mounts() const { return mounts_; }

 private:
  std::vector<Route> routes_;
  std::vector<Mount> mounts_;
};

// The first parameter of nearly every handler record.
inline constexpr pavlet::Param state_param{"State(app)", "State<AppState>", ""};

// The routes of the API's description of itself: GET "/", "/help", "/help/{*path}" and
// "/openapi.json".
void add_routes(Routes& routes);

}  // namespace tolvar::api

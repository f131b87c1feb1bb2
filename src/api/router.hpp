#pragma once
// The request dispatcher: the 34 routes on path templates, the static files under "/files",
// the request-body limit and the access check around all of it.
//
// Templates match the whole raw path (before percent-decoding): a literal segment matches
// itself, "{name}" one non-empty segment, "{*name}" the non-empty rest of the path, slashes
// included. There is no trailing-slash tolerance. Captures are percent-decoded after matching,
// so "%2F" stays inside a one-segment capture.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/api.hpp"
#include "api/app_state.hpp"
#include "http/server.hpp"

namespace tolvar::router {

inline constexpr std::size_t body_limit = api::default_body_limit;

// One routed request as a handler sees it.
struct Call {
  http::Request& request;
  AppState state;                     // the handler's own clone
  std::vector<std::string> captures;  // decoded, in template order
  std::size_t body_limit = router::body_limit;

  // The route's query record; the refusal is the answer.
  template <platform::json::Record T>
  [[nodiscard]] api::Read<api::Qry<T>> query() const {
    return api::Qry<T>::read(request);
  }
  // The route's body, under the limit the table attached; read once, last.
  template <platform::json::Codable T>
  [[nodiscard]] boost::asio::awaitable<api::Read<api::Body<T>>> body() {
    return api::Body<T>::read(request, body_limit);
  }
};

using RouteHandler = std::function<boost::asio::awaitable<http::Response>(Call&)>;

// What a route does with requests that are not WebSocket upgrades.
enum class Kind { plain, websocket };

// Routes by template, one method table per distinct template, in registration order.
class Table {
 public:
  // `path_template` such as "/api/kernels/{kid}/cells" or "/api/contents/{*path}". Registering
  // a method twice on one template is a programming error.
  void add(std::string_view method, std::string_view path_template, RouteHandler handler,
           Kind kind = Kind::plain);
  // Appends the routes of `other` in its order.
  void merge(Table other);

  // The methods a template serves, as the "allow" header names them ("GET,HEAD,POST"); empty
  // when no template matches `raw_path`.
  [[nodiscard]] std::string allowed(std::string_view raw_path) const;

  // Answers one request that has passed the access check: the static files of the state's
  // root, a route, 405 with "allow", or the empty 404.
  [[nodiscard]] static boost::asio::awaitable<http::Response> dispatch(
      std::shared_ptr<const Table> table, http::Request& request, AppState state,
      std::size_t limit);

  struct Segment {
    enum Kind { literal, one, rest } kind = literal;
    std::string text;
  };
  struct Method {
    std::string method;
    RouteHandler handler;
    Kind kind = Kind::plain;
  };
  struct Template {
    std::string text;
    std::vector<Segment> segments;
    std::vector<Method> methods;
  };

 private:
  // The best template for the path (literal before "{name}" before "{*name}", segment by
  // segment) and its raw captures.
  [[nodiscard]] const Template* match(std::string_view path,
                                      std::vector<std::string_view>& captures) const;

  std::vector<Template> templates_;
};

// The table of the 34 routes, grouped and ordered as registered.
[[nodiscard]] Table routes();

// The dispatcher served on the listener: the access check, then the static files, the routes
// and the empty 404, with the body limit for every body reader.
[[nodiscard]] http::Handler router(const AppState& state);

}  // namespace tolvar::router

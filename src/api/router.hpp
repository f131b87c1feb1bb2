#pragma once
// The request dispatcher: the routes and mounts every feature declared (api/routes.hpp), the
// request-body limit and the access check around all of it.
//
// Templates match the whole raw path (before percent-decoding); there is no trailing-slash
// tolerance. Captures are percent-decoded after matching, so "%2F" stays inside a one-segment
// capture. Of several templates that match, the one with literal segments earliest wins, then
// "{name}" before "{*name}".
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/result.hpp>

#include "api/api.hpp"
#include "api/app_state.hpp"
#include "api/help.hpp"
#include "api/routes.hpp"
#include "http/server.hpp"

namespace tolvar::router {

inline constexpr std::size_t body_limit = api::default_body_limit;

// The routes by template, one method table per distinct template, and the documentation made
// from the same declarations. Built once at start-up; read-only afterwards.
class Table {
 public:
  // Checks the declarations as a whole: every template well-formed, no (method, template)
  // declared twice, every route named, no two documentation records under one name, no mount
  // twice and no route below a mount (mounts answer first). The text says what is wrong:
  // "duplicate route: GET /api/kernels".
  [[nodiscard]] static boost::system::result<std::shared_ptr<const Table>, std::string> build(
      const api::Routes& routes);

  // The methods a template serves, as the "allow" header names them ("GET,HEAD,POST"); empty
  // when no template matches `raw_path`.
  [[nodiscard]] std::string allowed(std::string_view raw_path) const;

  // Every routed (method, template), in the order declared.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> routed() const;

  // The documentation of every route, for the help listings and the OpenAPI document.
  [[nodiscard]] const help::Docs& docs() const { return docs_; }

  // Answers one request that has passed the access check: a mount, a route, 405 with "allow",
  // or the empty 404.
  [[nodiscard]] static boost::asio::awaitable<http::Response> dispatch(
      std::shared_ptr<const Table> table, http::Request& request, AppState state,
      std::size_t limit);
  // The same, for a caller that keeps the table and the state alive until it completes (the
  // router does): nothing is copied per request.
  [[nodiscard]] boost::asio::awaitable<http::Response> answer(http::Request& request,
                                                              const AppState& state,
                                                              std::size_t limit) const;

  struct Segment {
    enum Kind { literal, one, rest } kind = literal;
    std::string text;
  };
  struct Method {
    std::string method;
    api::Handler handler;
    api::Kind kind = api::Kind::plain;
  };
  struct Template {
    std::string text;
    std::vector<Segment> segments;
    std::vector<Method> methods;
  };
  struct Mount {
    std::string prefix;
    api::Handler handler;
  };
  // The raw captures of a match.
  using Captures = boost::container::small_vector<std::string_view, 4>;

 private:
  // The best template for the path and its raw captures.
  [[nodiscard]] const Template* match(std::string_view path, Captures& captures) const;

  std::vector<Template> templates_;
  std::vector<Mount> mounts_;
  help::Docs docs_;
};

// The dispatcher served on the listener: the access check, then the mounts, the routes and the
// empty 404, with the body limit for every body reader.
[[nodiscard]] http::Handler router(std::shared_ptr<const Table> table, const AppState& state);

}  // namespace tolvar::router

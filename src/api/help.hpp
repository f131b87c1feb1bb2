#pragma once
// The route documentation records and the plain-text help pages made from them: GET "/" and
// "/help" list every route with its summary, GET "/help/{*path}" describes the routes at one
// path. The index is made once, on its first request; the other pages on each request.
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <pavlet/pavlet.hpp>
#include <platform/json.hpp>
#include <platform/json_record.hpp>
#include <platform/json_schema.hpp>

namespace tolvar::http {
struct Response;  // http/server.hpp
}

namespace tolvar::help {

// The program's version and one-line description, as the help listing and the OpenAPI
// document show them.
inline constexpr std::string_view version = "0.1.17";
inline constexpr std::string_view tagline =
    "Websocket gateway for Jupyter kernels, as a single static binary";

// The schema of one documented type as seen from another schema (a reference for named types,
// whose definitions land in the generator).
using SchemaFn = platform::json::Value (*)(platform::json::SchemaGenerator&);

// The documentation record of one route, made from its declaration at start-up.
struct Route {
  std::string method;        // lower case: "get", "post", "put", "patch", "delete"
  std::string path;          // the router's template: "/api/kernels/{kid}", "/help/{*path}"
  std::string handler;       // full name, the key of its pavlet record: "tolvar::help::index"
  SchemaFn query = nullptr;  // absent: no query, or not documented
  SchemaFn body = nullptr;
  SchemaFn response = nullptr;
};

// A text made from complete records on its first use, then kept: it never changes afterwards,
// and making it costs far more than answering it. Not made at start-up, where it would cost
// time and memory (it walks the code of every documented type) for a page few ask for.
class OnceText {
 public:
  template <class Make>
  const std::string& get(Make&& make) const {
    std::call_once(once_, [&] { text_ = make(); });
    return text_;
  }

 private:
  mutable std::once_flag once_;
  mutable std::string text_;
};

// The documentation of every route, as the route table gathered it from the declarations.
struct Docs {
  std::vector<Route> routes;  // one per route, in the order declared
  pavlet::Registry handlers;  // one per documented handler
  OnceText listing;           // the index's text
  OnceText openapi;           // the OpenAPI document's text
};

// Every route of `from`, sorted stably by path (bytes), then get, post, put, patch, delete; a
// method outside these five sorts before the ranked ones of its path.
[[nodiscard]] std::vector<const Route*> all(std::span<const Route> from);

// `help::schema_of<T>`: the schema of T for a route record's query, body or response.
template <class T>
[[nodiscard]] platform::json::Value schema_of(platform::json::SchemaGenerator& gen) {
  return platform::json::schema_of<T>(gen);
}
// A file-system path is published as a plain string.
template <>
[[nodiscard]] platform::json::Value schema_of<std::filesystem::path>(
    platform::json::SchemaGenerator& gen);

// `prefix` and the words of `text`, wrapped at 110 bytes with continuation lines that start
// with eight blanks and "// "; a word is never split. Ends with a line feed.
[[nodiscard]] std::string wrap(std::string_view prefix, std::string_view text);

// A short type text for a schema: "string", "string|null", "CellType|null", "array", "object".
[[nodiscard]] std::string type_name(const platform::json::Value& schema);

// Whether a route template serves the target path t ("/api/kernels/abc"): literal segments
// match themselves, "{x}" any one segment (even an empty one), "{*x}" the rest, even nothing.
[[nodiscard]] bool template_matches(std::string_view path_template, std::string_view t);

// The listing of `routes` (already in `all` order) with the summaries found in `records`.
[[nodiscard]] std::string listing(std::span<const Route* const> routes,
                                  const pavlet::Registry& records);

// The sections describing the routes at `path` (the text after "/help/"), or none when no
// route matches; the target it looked for is set in `target`.
[[nodiscard]] std::optional<std::string> describe(std::span<const Route* const> routes,
                                                  const pavlet::Registry& records,
                                                  std::string_view path, std::string& target);

// GET "/" and GET "/help": 200, "text/plain; charset=utf-8", the listing.
[[nodiscard]] http::Response index(const Docs& docs);
// GET "/help/{*path}" with the decoded capture: 200 with the descriptions, or 404
// "no route at {}; GET / lists them".
[[nodiscard]] http::Response detail(const Docs& docs, std::string_view path);

}  // namespace tolvar::help

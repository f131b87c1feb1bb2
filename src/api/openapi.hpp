#pragma once
// GET "/openapi.json": the whole API as one OpenAPI 3.1 document, made from the route records
// and the handler records, with one shared set of component schemas.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <pavlet/pavlet.hpp>
#include <platform/json.hpp>

#include "api/help.hpp"

namespace tolvar::http {
struct Response;  // http/server.hpp
}

namespace tolvar::openapi {

// The OpenAPI path of a route template ("/help/{*path}" gives "/help/{path}"); the names of
// its path parameters are appended to `names` in template order.
[[nodiscard]] std::string oai_path(std::string_view path_template, std::vector<std::string>& names);

// The tag that prefixes a route's operation id: the first segment of the template that is not
// empty, not "api" and not a parameter, with "." replaced by "_"; "help" when there is none.
[[nodiscard]] std::string tag_of(std::string_view path_template);

// The schemas of one route, each present when the route documents it.
struct Schemas {
  std::optional<platform::json::Value> query;
  std::optional<platform::json::Value> body;
  std::optional<platform::json::Value> response;
};

// One operation object. Its path parameters are always listed (so the document stays valid for
// every templated path); their descriptions, summary and description come from the handler's
// record in `records` when there is one. `definitions` resolves a query type's reference.
[[nodiscard]] platform::json::Value operation(const pavlet::Registry& records,
                                              std::string_view handler, std::string operation_id,
                                              std::span<const std::string> path_names,
                                              const Schemas& schemas,
                                              const platform::json::Value& error_ref,
                                              const platform::json::Object& definitions);

// The document for `routes` (in `help::all` order) and the handler records in `records`.
[[nodiscard]] platform::json::Value document(std::span<const help::Route* const> routes,
                                             const pavlet::Registry& records);

// The handler of GET "/openapi.json": 200, "application/json", the compact document.
[[nodiscard]] http::Response openapi_json(const help::Docs& docs);

// The document's text, as `openapi_json` answers it; the table's builder keeps it in the docs,
// and `openapi_json` makes it anew only for docs without it.
[[nodiscard]] std::string document_text(const help::Docs& docs);

}  // namespace tolvar::openapi

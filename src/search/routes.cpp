#include "search/routes.hpp"

#include "api/routes.hpp"
#include "search/handlers.hpp"

namespace tolvar::search {

namespace {

constexpr pavlet::Param search_params[] = {api::state_param, {"Qry(q)", "Qry<SearchQ>", ""}};
constexpr pavlet::Pavlet search_doc{
    .name = "search",
    .module = "tolvar::search",
    .doc =
        "Find files under the served root by name, or by content with `q`: `{\"paths\", "
        "\"complete\"}`.\n"
        "\n"
        "Paths are relative to the root, deduplicated, in walk order (parallel, so arbitrary). "
        "`.gitignore` is\n"
        "respected and hidden files are skipped. `complete` is false when the deadline ended the "
        "walk, and the paths\n"
        "found so far are still returned; also when a folder below could not be read. A folder "
        "searched that cannot be\n"
        "read, or a malformed regex or glob, is 400.\n"
        "In `q`, `\\w` knows every script but `\\b` and `\\B` see only ASCII letters, digits "
        "and `_` as word\n"
        "characters: `\\bété\\b` finds nothing in \"un été chaud\", and `\\bt` matches inside "
        "\"été\".\n"
        "With `up`, search the requested directory and its ancestors even when that directory "
        "does not exist.",
    .params = search_params,
    .ret = "Response"};

}  // namespace

void add_routes(api::Routes& routes) {
  routes.add({.method = "GET",
              .path = "/api/search",
              .handler = api::endpoint(search),
              .response = &help::schema_of<SearchResult>,
              .doc = &search_doc});
}

}  // namespace tolvar::search

#include "api/help.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <pavlet/pavlet.hpp>
#include <platform/json.hpp>
#include <platform/json_record.hpp>

#include "api/api.hpp"
#include "http/server.hpp"
#include "kernels/records.hpp"
#include "support/http_test_support.hpp"
#include "support/program.hpp"

namespace {

namespace json = platform::json;
using namespace tolvar;
using tolvar::test_support::message_of;
using tolvar::test_support::program_docs;

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// ---- the records of this program --------------------------------------------------------------

TEST(RouteRecords, AllRoutesSortedByPathThenMethod) {
  std::vector<std::string> got;
  for (const help::Route* r : help::all(program_docs().routes))
    got.push_back(upper(r->method) + " " + std::string(r->path));
  const std::vector<std::string> want = {
      "GET /",
      "GET /api/att/{*path}",
      "GET /api/cells/{*path}",
      "POST /api/cells/{*path}",
      "GET /api/contents",
      "GET /api/contents/{*path}",
      "POST /api/contents/{*path}",
      "PUT /api/contents/{*path}",
      "PATCH /api/contents/{*path}",
      "DELETE /api/contents/{*path}",
      "POST /api/exec",
      "GET /api/kernels",
      "POST /api/kernels",
      "GET /api/kernels/{kid}",
      "PATCH /api/kernels/{kid}",
      "DELETE /api/kernels/{kid}",
      "GET /api/kernels/{kid}/cells",
      "POST /api/kernels/{kid}/cells",
      "GET /api/kernels/{kid}/channels",
      "POST /api/kernels/{kid}/interrupt",
      "GET /api/kernels/{kid}/realpath",
      "POST /api/kernels/{kid}/restart",
      "GET /api/search",
      "GET /api/terminals",
      "POST /api/terminals",
      "GET /api/terminals/{name}",
      "DELETE /api/terminals/{name}",
      "GET /api/terminals/{name}/channel",
      "GET /help",
      "GET /help/{*path}",
      "POST /mcp",
      "DELETE /mcp",
      "POST /mcp/{*path}",
      "GET /openapi.json",
  };
  EXPECT_EQ(got, want);
}

TEST(RouteRecords, EveryHandlerOutsideMcpHasItsRecord) {
  std::set<std::string> handlers;
  for (const help::Route* r : help::all(program_docs().routes)) {
    const pavlet::Pavlet* doc = pavlet::find(r->handler, program_docs().handlers);
    if (r->path.starts_with("/mcp")) {
      EXPECT_EQ(doc, nullptr) << r->handler;
      continue;
    }
    ASSERT_NE(doc, nullptr) << r->handler;
    EXPECT_EQ(doc->full_name(), r->handler);
    EXPECT_EQ(doc->kind, "fn");
    EXPECT_FALSE(doc->doc.empty()) << r->handler;
    EXPECT_FALSE(doc->doc.ends_with('\n')) << r->handler;
    handlers.insert(std::string(r->handler));
  }
  EXPECT_EQ(handlers.size(), 30u);
  EXPECT_EQ(pavlet::all(program_docs().handlers).size(), 30u);
  // Each record is found by the full name of the route that uses it, never by accident.
  for (const pavlet::Pavlet* p : pavlet::all(program_docs().handlers)) {
    EXPECT_EQ(pavlet::find(p->full_name(), program_docs().handlers), p);
  }
}

TEST(RouteRecords, SchemaFunctionsOfTheKernelRoutes) {
  auto find = [](std::string_view method, std::string_view path) -> const help::Route* {
    for (const help::Route* r : help::all(program_docs().routes))
      if (r->method == method && r->path == path) return r;
    return nullptr;
  };
  const help::Route* list = find("get", "/api/kernels");
  ASSERT_NE(list, nullptr);
  json::SchemaGenerator gen("/$defs");
  EXPECT_EQ(json::to_string(list->query(gen)), R"({"$ref":"#/$defs/PathQ"})");
  // Once more on the same generator: the same reference, still one definition.
  EXPECT_EQ(json::to_string(list->query(gen)), R"({"$ref":"#/$defs/PathQ"})");
  ASSERT_EQ(gen.definitions().size(), 1u);
  EXPECT_EQ(json::to_string(*gen.definition("PathQ")),
            R"({"description":"The `path=` filter shared by the kernel and terminal listings.",)"
            R"("type":"object","properties":{"path":{"type":["string","null"],)"
            R"("description":"Keep only the entries bound to this notebook path"}}})");

  const help::Route* realpath = find("get", "/api/kernels/{kid}/realpath");
  ASSERT_NE(realpath, nullptr);
  ASSERT_NE(realpath->response, nullptr);
  EXPECT_EQ(json::to_string(realpath->response(gen)), R"({"type":"string"})");
  EXPECT_EQ(gen.definitions().size(), 1u);

  const help::Route* del = find("delete", "/api/kernels/{kid}");
  ASSERT_NE(del, nullptr);
  EXPECT_EQ(del->query, nullptr);
  EXPECT_EQ(del->body, nullptr);
  EXPECT_EQ(del->response, nullptr);
}

// ---- the listing -------------------------------------------------------------------------------

TEST(HelpIndex, BannerHintAndOneLinePerRoute) {
  http::Response r = help::index(program_docs());
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
  std::vector<std::string> lines = lines_of(r.body);
  ASSERT_EQ(lines.size(), 3u + 34u);
  EXPECT_EQ(lines[0],
            "tolvar 0.1.17: Websocket gateway for Jupyter kernels, as a single static binary");
  EXPECT_EQ(lines[1], "GET /help/<path> describes the routes at a path.");
  EXPECT_EQ(lines[2], "");
  EXPECT_TRUE(r.body.ends_with("\n"));

  const std::set<std::string> want = {
      "GET     /                                This listing: every route with its summary.",
      "GET     /help                            This listing: every route with its summary.",
      "GET     /help/{*path}                    The routes at a path: each method's documented "
      "parameters and what it does.",
      "GET     /openapi.json                    This document: the whole API as OpenAPI 3.1, "
      "schemas included.",
      "POST    /api/kernels                     Get or create a kernel, returning its model (200 "
      "when existing, 201 when new).",
      "DELETE  /api/kernels/{kid}               Shut the kernel down and forget it (204); 404 when "
      "unknown.",
      "GET     /api/kernels/{kid}/channels      The kernel's client websocket: Jupyter messages "
      "with a `channel` key, as JSON or legacy binary frames.",
      // Two lines of a first paragraph become one.
      "POST    /api/contents/{*path}            Copy a file to this path, returning its model (201 "
      "on create, 200 on overwrite). Missing destination parents are created.",
      // No record: the padding stays, then one blank and nothing.
      "POST    /mcp                             ",
      "DELETE  /mcp                             ",
      "POST    /mcp/{*path}                     ",
  };
  std::size_t seen = 0;
  for (std::size_t i = 3; i < lines.size(); ++i) seen += want.count(lines[i]);
  EXPECT_EQ(seen, want.size()) << r.body;
  EXPECT_EQ(lines[3],
            "GET     /                                This listing: every route with its summary.");
}

TEST(HelpIndex, SameTextForBothRoutesAndEveryCall) {
  EXPECT_EQ(help::index(program_docs()).body, help::index(program_docs()).body);
}

// ---- the descriptions --------------------------------------------------------------------------

TEST(HelpDetail, HelpPathGivesTwoSections) {
  http::Response r = help::detail(program_docs(), "help");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
  const std::string param =
      "    p: String // A route path, as a template (`api/kernels/{kid}`) or a concrete instance "
      "(`api/kernels/abc`)";
  EXPECT_EQ(param.size(), 109u);
  EXPECT_EQ(r.body,
            "GET /help\n"
            "This listing: every route with its summary.\n"
            "\n"
            "GET /help/{*path}\n" +
                param +
                "\n"
                "The routes at a path: each method's documented parameters and what it does.\n");
}

TEST(HelpDetail, McpGivesHeaderLinesOnly) {
  EXPECT_EQ(help::detail(program_docs(), "mcp").body,
            "POST /mcp\n\nDELETE /mcp\n\nPOST /mcp/{*path}\n");
}

TEST(HelpDetail, ConcreteInstanceAndTemplateDescribeTheSameRoutes) {
  const std::string tail =
      "PATCH /api/kernels/{kid}\n"
      "    kid: String // Kernel id\n"
      "    body.path: string // Destination notebook path relative to the served root\n"
      "Rename this kernel's bound notebook without changing its id or subscriptions.\n"
      "\n"
      "DELETE /api/kernels/{kid}\n"
      "    kid: String // Kernel id\n"
      "Shut the kernel down and forget it (204); 404 when unknown.\n";
  const std::string head =
      "GET /api/kernels/{kid}\n"
      "    kid: String // Kernel id\n"
      "One kernel's model; 404 when unknown.\n"
      "\n"
      "The model carries `id`, `name`, `execution_state` (`alive`, `unresponsive`, `restarting`, "
      "`dead`),\n"
      "`connections`, `pid`, `last_heartbeat`, and `path` (null unless bound).\n"
      "\n";
  for (std::string_view p :
       {"api/kernels/abc", "api/kernels/{kid}", "/api/kernels/abc/", "//api/kernels/abc//"}) {
    http::Response r = help::detail(program_docs(), p);
    EXPECT_EQ(r.status, 200u) << p;
    EXPECT_EQ(r.body, head + tail) << p;
  }
}

TEST(HelpDetail, QueryFieldsAndSectionCounts) {
  // Query members are listed without a label, optional ones with "|null".
  EXPECT_EQ(help::detail(program_docs(), "api/kernels").body.substr(0, 100),
            std::string("GET /api/kernels\n"
                        "    path: string|null // Keep only the entries bound to this notebook "
                        "path\n"
                        "List kernel models")
                .substr(0, 100));
  EXPECT_NE(help::detail(program_docs(), "api/kernels/k/realpath")
                .body.find("    path: string // Relative to the notebook's parent; a leading slash "
                           "selects the served root. Empty selects\n"
                           "        // the parent.\n"),
            std::string::npos);

  auto headers = [](std::string_view p) {
    std::vector<std::string> out;
    for (const std::string& l : lines_of(help::detail(program_docs(), p).body)) {
      if (!l.empty() && l[0] >= 'A' && l[0] <= 'Z' && l.find(" /") != std::string::npos &&
          l.find(' ') == l.find(" /"))
        out.push_back(l);
    }
    return out;
  };
  // A rest parameter also matches nothing: the root listing and the five methods.
  EXPECT_EQ(
      headers("api/contents"),
      (std::vector<std::string>{"GET /api/contents", "GET /api/contents/{*path}",
                                "POST /api/contents/{*path}", "PUT /api/contents/{*path}",
                                "PATCH /api/contents/{*path}", "DELETE /api/contents/{*path}"}));
  // A parameter segment matches an empty segment.
  EXPECT_EQ(
      headers("api/kernels//cells"),
      (std::vector<std::string>{"GET /api/kernels/{kid}/cells", "POST /api/kernels/{kid}/cells"}));
  EXPECT_EQ(headers(""), (std::vector<std::string>{"GET /"}));
  EXPECT_EQ(headers("///"), (std::vector<std::string>{"GET /"}));
}

TEST(HelpDetail, UnknownPathsAre404) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"api", "/api"},
      {"api/", "/api"},
      {"no/such/path", "/no/such/path"},
      {"api/kernels/a/b/c", "/api/kernels/a/b/c"},
      {"openapi.json/x", "/openapi.json/x"},
  };
  for (auto [param, target] : cases) {
    http::Response r = help::detail(program_docs(), param);
    EXPECT_EQ(r.status, 404u) << param;
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    EXPECT_EQ(message_of(r), "no route at " + std::string(target) + "; GET / lists them");
  }
}

// ---- the building blocks -----------------------------------------------------------------------

TEST(HelpWrap, WrapsAt110WithoutSplittingWords) {
  EXPECT_EQ(help::wrap("    x: T // ", ""), "    x: T // \n");
  EXPECT_EQ(help::wrap("    x: T // ", "  \t\n "), "    x: T // \n");
  EXPECT_EQ(help::wrap("p ", "  one   two\tthree\n"), "p one two three\n");

  // 100 bytes of prefix: "aaaaaaaaa" (9) fits exactly at 110, the next word wraps.
  std::string prefix(100, '.');
  EXPECT_EQ(help::wrap(prefix, "a aaaaaaaa b"), prefix + "a aaaaaaaa\n        // b\n");
  EXPECT_EQ(help::wrap(prefix, "a aaaaaaaaa"), prefix + "a\n        // aaaaaaaaa\n");

  // A word longer than the line stays whole, alone on its continuation line.
  std::string huge(150, 'w');
  EXPECT_EQ(help::wrap("p ", "x " + huge + " y"), "p x\n        // " + huge + "\n        // y\n");

  // Continuation lines never exceed 110 bytes when the words allow it.
  std::string text;
  for (int i = 0; i < 60; ++i) text += "word" + std::to_string(i) + " ";
  for (const std::string& line : lines_of(help::wrap("    body.x: string // ", text))) {
    EXPECT_LE(line.size(), 110u) << line;
  }
}

TEST(HelpTypeName, ShortTypeTexts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"type":"string"})", "string"},
      {R"({"type":["string","null"]})", "string|null"},
      {R"({"type":["integer",5,"null"]})", "integer|null"},
      {R"({"anyOf":[{"$ref":"#/$defs/CellType"},{"type":"null"}]})", "CellType|null"},
      {R"({"anyOf":[{"type":"array"},{"anyOf":[{"type":"string"},{}]}]})", "array|string|object"},
      {R"({"type":"array","items":{"type":"string"}})", "array"},
      {R"({"$ref":"#/components/schemas/Op"})", "Op"},
      {R"({"$ref":"Plain"})", "Plain"},
      {R"({"type":7,"$ref":"#/x/Y"})", "Y"},
      {R"({})", "object"},
      {R"(true)", "object"},
      {R"("string")", "object"},
  };
  for (auto [schema, want] : cases) {
    auto v = json::parse(schema);
    ASSERT_TRUE(v) << schema;
    EXPECT_EQ(help::type_name(*v), want) << schema;
  }
}

TEST(HelpTemplateMatches, Table) {
  struct Case {
    std::string_view tmpl, target;
    bool match;
  };
  const Case cases[] = {
      {"/", "/", true},
      {"/help", "/help", true},
      {"/help/{*path}", "/help", true},
      {"/help/{*path}", "/help/a/b", true},
      {"/help", "/help/a", false},
      {"/api/kernels/{kid}", "/api/kernels/abc", true},
      {"/api/kernels/{kid}", "/api/kernels/{kid}", true},
      {"/api/kernels/{kid}", "/api/kernels", false},
      {"/api/kernels/{kid}/realpath", "/api/kernels/abc", false},
      {"/api/kernels/{kid}/cells", "/api/kernels//cells", true},
      {"/api/contents/{*path}", "/api/contents", true},
      {"/api/contents", "/api/contents/x", false},
      {"/mcp", "/", false},
      {"/", "/mcp", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(help::template_matches(c.tmpl, c.target), c.match) << c.tmpl << " " << c.target;
  }
}

// ---- fixtures of our own -----------------------------------------------------------------------

// A named type whose schema lists no properties.
json::Value empty_schema(json::SchemaGenerator& gen) {
  return gen.named("Empty", [](json::SchemaGenerator&) {
    return json::Value(json::Object{{"description", "Nothing to list."}, {"type", "object"}});
  });
}

struct Wordy {
  std::string long_member;
  std::optional<std::vector<std::string>> names;
};
TOLVAR_RECORD(Wordy, "",
              TOLVAR_FIELD(long_member,
                           "A description long enough that the help page has to wrap it onto a "
                           "continuation line, since no line of the page may exceed one hundred "
                           "and ten bytes"),
              TOLVAR_FIELD(names, ""))

constexpr pavlet::Param help_fixture_params[] = {
    {"State(app)", "State<AppState>", ""},       {"Path(x)", "Path<String>", "The x"},
    {"Query(q)", "Query<Qy>", "Cleaned too"},    {"Json(b)", "Json<Vec<u8>>", "And this"},
    {"Qry(q)", "Qry<PathQ>", "Kept as written"}, {"Path(", "Path<", "Unclosed"},
};
constexpr pavlet::Pavlet help_fixture{
    "fn", "thing", "fx", "Does a thing.\n\nIn detail.", help_fixture_params, "Response"};

TEST(HelpFixture, SortingMissingRecordsAndFieldLines) {
  pavlet::Registry records;
  records.add(help_fixture);
  const std::vector<help::Route> routes = {
      {"get", "/x/{x}", "fx::thing", &empty_schema, &help::schema_of<Wordy>, nullptr},
      {"options", "/x/{x}", "nobody::here"},
      {"delete", "/a", "fx::thing"},
  };
  const help::Route& get = routes[0];
  const help::Route& options = routes[1];
  const help::Route& other = routes[2];

  std::vector<const help::Route*> sorted = help::all(routes);
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0], &other);
  EXPECT_EQ(sorted[1], &options);  // an unranked method sorts before "get"
  EXPECT_EQ(sorted[2], &get);

  std::string target;
  auto text = help::describe(sorted, records, "x/1", target);
  ASSERT_TRUE(text);
  EXPECT_EQ(target, "/x/1");
  EXPECT_EQ(*text,
            "OPTIONS /x/{x}\n"
            "\n"
            "GET /x/{x}\n"
            "    x: String // The x\n"
            "    q: Qy // Cleaned too\n"
            "    b: Vec<u8> // And this\n"
            "    Qry(q): Qry<PathQ> // Kept as written\n"
            "    Path(: Path< // Unclosed\n"
            "    body.long_member: string // A description long enough that the help page has "
            "to wrap it onto a\n"
            "        // continuation line, since no line of the page may exceed one hundred and "
            "ten bytes\n"
            "    body.names: array|null // \n"
            "Does a thing.\n"
            "\n"
            "In detail.\n");

  EXPECT_EQ(help::listing(sorted, records),
            "tolvar 0.1.17: Websocket gateway for Jupyter kernels, as a single static binary\n"
            "GET /help/<path> describes the routes at a path.\n"
            "\n"
            "DELETE  /a                               Does a thing.\n"
            "OPTIONS /x/{x}                           \n"
            "GET     /x/{x}                           Does a thing.\n");
}

TEST(HelpFixture, NoRoutesMeansEveryPathIsUnknown) {
  const std::vector<help::Route> routes;
  pavlet::Registry records;
  EXPECT_TRUE(help::all(routes).empty());
  std::string target;
  EXPECT_FALSE(help::describe(help::all(routes), records, "", target));
  EXPECT_EQ(target, "/");
  EXPECT_EQ(help::listing(help::all(routes), records),
            "tolvar 0.1.17: Websocket gateway for Jupyter kernels, as a single static binary\n"
            "GET /help/<path> describes the routes at a path.\n\n");
}

TEST(HelpFixture, LongPathsPushTheSummaryRight) {
  pavlet::Registry records;
  records.add(help_fixture);
  const std::vector<help::Route> routes = {
      {"delete", "/a/very/long/path/template/{with}/many/segments", "fx::thing"}};
  EXPECT_TRUE(help::listing(help::all(routes), records)
                  .ends_with("DELETE  /a/very/long/path/template/{with}/many/segments Does a "
                             "thing.\n"));
}

}  // namespace

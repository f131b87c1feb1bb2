#include "api/openapi.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <pavlet/pavlet.hpp>
#include <platform/json.hpp>
#include <platform/json_record.hpp>

#include "api/api.hpp"
#include "api/help.hpp"
#include "http/server.hpp"
#include "support/program.hpp"

namespace {

namespace json = platform::json;
using namespace tolvar;

json::Value parsed_document() {
  http::Response r = openapi::openapi_json(tolvar::test_support::program_docs());
  auto v = json::parse(r.body);
  EXPECT_TRUE(v) << r.body.substr(0, 200);
  return v ? std::move(*v) : json::Value();
}

std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  if (const json::Object* o = v.if_object(); o != nullptr)
    for (const auto& [k, x] : *o) out.push_back(k);
  return out;
}

const json::Value& at(const json::Value& v, std::initializer_list<std::string_view> path) {
  static const json::Value missing;
  const json::Value* cur = &v;
  for (std::string_view k : path) {
    cur = cur->find(k);
    if (cur == nullptr) return missing;
  }
  return *cur;
}

// Every "$ref" anywhere inside v.
void collect_refs(const json::Value& v, std::vector<std::string>& out) {
  if (const json::Object* o = v.if_object(); o != nullptr) {
    for (const auto& [k, x] : *o) {
      if (k == "$ref" && x.is_string()) out.emplace_back(*x.as_string());
      collect_refs(x, out);
    }
  } else if (const json::Array* a = v.if_array(); a != nullptr) {
    for (const json::Value& x : *a) collect_refs(x, out);
  }
}

TEST(OpenApiPath, ConvertsRestParametersAndCollectsNames) {
  struct Case {
    std::string_view tmpl, path;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"/", "/", {}},
      {"/help/{*path}", "/help/{path}", {"path"}},
      {"/api/kernels/{kid}/cells", "/api/kernels/{kid}/cells", {"kid"}},
      {"/api/kernels/{kid}", "/api/kernels/{kid}", {"kid"}},
      {"/openapi.json", "/openapi.json", {}},
      {"//a/{x}/{*rest}", "/a/{x}/{rest}", {"x", "rest"}},
      {"/a/{*}/{}/{", "/a/{}/{}/{", {"", ""}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    EXPECT_EQ(openapi::oai_path(c.tmpl, names), c.path) << c.tmpl;
    EXPECT_EQ(names, c.names) << c.tmpl;
  }
}

TEST(OpenApiTag, FirstPlainSegment) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "help"},
      {"/help", "help"},
      {"/help/{*path}", "help"},
      {"/openapi.json", "openapi_json"},
      {"/api/kernels", "kernels"},
      {"/api/kernels/{kid}/cells", "kernels"},
      {"/api/contents/{*path}", "contents"},
      {"/mcp/{*path}", "mcp"},
      {"/api/{x}/{*y}", "help"},
      {"//api//", "help"},
      {"/{kid}/a.b.c", "a_b_c"},
  };
  for (auto [tmpl, tag] : cases) EXPECT_EQ(openapi::tag_of(tmpl), tag) << tmpl;
}

TEST(OpenApiDocument, TopLevelAndPaths) {
  json::Value doc = parsed_document();
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"openapi", "info", "paths", "components"}));
  EXPECT_EQ(json::to_string(at(doc, {"openapi"})), R"("3.1.0")");
  EXPECT_EQ(json::to_string(at(doc, {"info"})),
            R"({"title":"tolvar","version":"0.1.17","description":"Websocket gateway for )"
            R"(Jupyter kernels, as a single static binary"})");
  EXPECT_EQ(keys_of(at(doc, {"components"})), std::vector<std::string>{"schemas"});

  EXPECT_EQ(keys_of(at(doc, {"paths"})), (std::vector<std::string>{"/",
                                                                   "/api/att/{path}",
                                                                   "/api/cells/{path}",
                                                                   "/api/contents",
                                                                   "/api/contents/{path}",
                                                                   "/api/exec",
                                                                   "/api/kernels",
                                                                   "/api/kernels/{kid}",
                                                                   "/api/kernels/{kid}/cells",
                                                                   "/api/kernels/{kid}/channels",
                                                                   "/api/kernels/{kid}/interrupt",
                                                                   "/api/kernels/{kid}/realpath",
                                                                   "/api/kernels/{kid}/restart",
                                                                   "/api/search",
                                                                   "/api/terminals",
                                                                   "/api/terminals/{name}",
                                                                   "/api/terminals/{name}/channel",
                                                                   "/help",
                                                                   "/help/{path}",
                                                                   "/mcp",
                                                                   "/mcp/{path}",
                                                                   "/openapi.json"}));
  EXPECT_EQ(keys_of(at(doc, {"paths", "/api/contents/{path}"})),
            (std::vector<std::string>{"get", "post", "put", "patch", "delete"}));
  EXPECT_EQ(keys_of(at(doc, {"paths", "/api/kernels/{kid}"})),
            (std::vector<std::string>{"get", "patch", "delete"}));
}

TEST(OpenApiDocument, OperationIdsAreTagDotFunctionAndUnique) {
  json::Value doc = parsed_document();
  struct Case {
    std::string_view path, method, id;
  };
  const Case cases[] = {
      {"/", "get", "help.index"},
      {"/help", "get", "help.index_2"},
      {"/help/{path}", "get", "help.detail"},
      {"/openapi.json", "get", "openapi_json.openapi_json"},
      {"/api/kernels", "get", "kernels.list_kernels"},
      {"/api/kernels/{kid}", "get", "kernels.get_kernel"},
      {"/api/kernels/{kid}/channels", "get", "kernels.channels_ws"},
      {"/api/kernels/{kid}/cells", "post", "kernels.post_kernel_cells"},
      {"/api/contents/{path}", "delete", "contents.delete_path"},
      {"/mcp/{path}", "post", "mcp.post_scoped"},
      {"/api/search", "get", "search.search"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::to_string(at(doc, {"paths", c.path, c.method, "operationId"})),
              "\"" + std::string(c.id) + "\"")
        << c.path << " " << c.method;
  }
  std::set<std::string> ids;
  std::size_t ops = 0;
  for (const auto& [path, item] : *at(doc, {"paths"}).if_object()) {
    for (const auto& [method, op] : *item.if_object()) {
      ++ops;
      ids.insert(std::string(*op.find("operationId")->as_string()));
    }
  }
  EXPECT_EQ(ops, 34u);
  EXPECT_EQ(ids.size(), 34u);
}

TEST(OpenApiDocument, OperationsOfTheKernelAndHelpRoutes) {
  json::Value doc = parsed_document();
  const std::string err_default =
      R"({"default":{"description":"Any error; the statuses and their causes are in the )"
      R"(operation description","content":{"application/json":{"schema":{"$ref":)"
      R"("#/components/schemas/ErrMsg"}}}}})";

  // No query, body or response: the path parameter, with its documented description.
  EXPECT_EQ(json::to_string(at(doc, {"paths", "/api/kernels/{kid}", "delete"})),
            R"({"operationId":"kernels.delete_kernel","summary":"Shut the kernel down and )"
            R"(forget it (204); 404 when unknown.","description":"Shut the kernel down and forget )"
            R"(it (204); 404 when unknown.","parameters":[{"name":"kid","in":"path",)"
            R"("required":true,"schema":{"type":"string"},"description":"Kernel id"}],)"
            R"("responses":)" +
                err_default + "}");

  // A query record becomes query parameters: required from its list, description moved out.
  EXPECT_EQ(json::to_string(at(doc, {"paths", "/api/kernels/{kid}/realpath", "get", "parameters"})),
            R"([{"name":"kid","in":"path","required":true,"schema":{"type":"string"},)"
            R"("description":"Kernel id"},{"name":"path","in":"query","required":false,)"
            R"("schema":{"type":"string","default":""},"description":"Relative to the )"
            R"(notebook's parent; a leading slash selects the served root. Empty selects the )"
            R"(parent."}])");
  EXPECT_EQ(
      json::to_string(at(doc, {"paths", "/api/kernels/{kid}/realpath", "get", "responses", "2XX"})),
      R"({"description":"The success payload; the specific status is in the operation )"
      R"(description","content":{"application/json":{"schema":{"type":"string"}}}})");
  EXPECT_EQ(json::to_string(at(doc, {"paths", "/api/att/{path}", "get", "parameters"})),
            R"([{"name":"path","in":"path","required":true,"schema":{"type":"string"},)"
            R"("description":"Notebook path relative to the served root"},{"name":"cell",)"
            R"("in":"query","required":true,"schema":{"type":"string"},"description":"The cell )"
            R"(the attachment belongs to"},{"name":"attid","in":"query","required":true,)"
            R"("schema":{"type":"string"},"description":"The attachment id: what )"
            R"(`attachment:attid` in the cell's source names"}])");

  // A body: a reference under application/json, no "required".
  EXPECT_EQ(json::to_string(at(doc, {"paths", "/api/kernels", "post", "requestBody"})),
            R"({"content":{"application/json":{"schema":{"$ref":)"
            R"("#/components/schemas/CreateKernelBody"}}}})");

  // The help routes: one documented path parameter on the detail page, none on the listing.
  const json::Value& detail = at(doc, {"paths", "/help/{path}", "get"});
  EXPECT_EQ(keys_of(detail), (std::vector<std::string>{"operationId", "summary", "description",
                                                       "parameters", "responses"}));
  EXPECT_EQ(json::to_string(at(detail, {"parameters"})),
            R"([{"name":"path","in":"path","required":true,"schema":{"type":"string"},)"
            R"("description":"A route path, as a template (`api/kernels/{kid}`) or a concrete )"
            R"js(instance (`api/kernels/abc`)"}])js");
  EXPECT_EQ(keys_of(at(doc, {"paths", "/", "get"})),
            (std::vector<std::string>{"operationId", "summary", "description", "responses"}));
  EXPECT_EQ(json::to_string(at(doc, {"paths", "/openapi.json", "get", "summary"})),
            R"("This document: the whole API as OpenAPI 3.1, schemas included.")");

  // A multi-paragraph doc: summary is the first paragraph, description the whole text.
  const json::Value& create = at(doc, {"paths", "/api/kernels", "post"});
  EXPECT_EQ(*at(create, {"summary"}).as_string(),
            "Get or create a kernel, returning its model (200 when existing, 201 when new).");
  EXPECT_TRUE(
      at(create, {"description"})
          .as_string()
          ->starts_with("Get or create a kernel, returning its model (200 when existing, 201 "
                        "when new).\n\nBinding"));
}

TEST(OpenApiDocument, UndocumentedRoutesStillListTheirPathParameters) {
  json::Value doc = parsed_document();
  EXPECT_EQ(json::to_string(at(doc, {"paths", "/mcp/{path}", "post"})),
            R"({"operationId":"mcp.post_scoped","parameters":[{"name":"path","in":"path",)"
            R"("required":true,"schema":{"type":"string"}}],"responses":{"default":)"
            R"({"description":"Any error; the statuses and their causes are in the operation )"
            R"(description","content":{"application/json":{"schema":{"$ref":)"
            R"("#/components/schemas/ErrMsg"}}}}}})");
  EXPECT_EQ(keys_of(at(doc, {"paths", "/mcp", "delete"})),
            (std::vector<std::string>{"operationId", "responses"}));

  // Every "{name}" of every path is declared by each of its operations.
  for (const auto& [path, item] : *at(doc, {"paths"}).if_object()) {
    std::vector<std::string> names;
    for (std::size_t at = path.find('{'); at != std::string::npos; at = path.find('{', at + 1))
      names.push_back(path.substr(at + 1, path.find('}', at) - at - 1));
    for (const auto& [method, op] : *item.if_object()) {
      std::vector<std::string> declared;
      if (const json::Value* ps = op.find("parameters"); ps != nullptr) {
        for (const json::Value& p : *ps->if_array()) {
          if (*p.find("in")->as_string() == "path") {
            EXPECT_EQ(json::to_string(*p.find("required")), "true");
            declared.emplace_back(*p.find("name")->as_string());
          }
        }
      }
      EXPECT_EQ(declared, names) << method << " " << path;
    }
  }
}

TEST(OpenApiDocument, ComponentsHoldEveryReferencedSchemaAndErrMsg) {
  json::Value doc = parsed_document();
  const json::Value& schemas = at(doc, {"components", "schemas"});
  std::vector<std::string> names = keys_of(schemas);
  ASSERT_FALSE(names.empty());
  // No route names ErrMsg, so it comes after every route's types.
  EXPECT_EQ(names.back(), "ErrMsg");
  EXPECT_EQ(json::to_string(at(schemas, {"ErrMsg"})),
            R"({"description":"Every non-2xx answer describes what went wrong.","type":"object",)"
            R"("properties":{"message":{"type":"string","description":"What went wrong"}},)"
            R"("required":["message"]})");
  // First-use order: the att query is met first, the search types after the kernel ones.
  EXPECT_EQ(names.front(), "AttQ");
  auto pos = [&](std::string_view n) {
    return std::find(names.begin(), names.end(), n) - names.begin();
  };
  EXPECT_LT(pos("CellsQ"), pos("OpsBody"));
  EXPECT_LT(pos("GetQ"), pos("ContentsModel"));
  EXPECT_LT(pos("PathQ"), pos("CreateKernelBody"));
  EXPECT_LT(pos("CreateKernelBody"), pos("SearchQ"));
  EXPECT_LT(pos("SearchQ"), pos("TermCreateBody"));

  std::vector<std::string> refs;
  collect_refs(doc, refs);
  const std::string prefix = "#/components/schemas/";
  for (const std::string& r : refs) {
    ASSERT_TRUE(r.starts_with(prefix)) << r;
    EXPECT_NE(schemas.find(r.substr(prefix.size())), nullptr) << r;
  }
  for (const auto& [n, s] : *schemas.if_object()) EXPECT_TRUE(s.is_object()) << n;
}

TEST(OpenApiDocument, ByteIdenticalBetweenCalls) {
  http::Response a = openapi::openapi_json(tolvar::test_support::program_docs());
  http::Response b = openapi::openapi_json(tolvar::test_support::program_docs());
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.headers.get("content-type"), "application/json");
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(a.body.find('\n'), std::string::npos);  // compact
}

// ---- fixtures of our own -----------------------------------------------------------------------

// A named type whose schema lists no properties.
json::Value no_props(json::SchemaGenerator& gen) {
  return gen.named("NoProps", [](json::SchemaGenerator&) {
    return json::Value(json::Object{{"description", "Nothing to list."}, {"type", "object"}});
  });
}

struct Inner {
  std::string x;
};
TOLVAR_RECORD(Inner, "", TOLVAR_FIELD(x, ""))

struct Outer {
  std::optional<Inner> inner;
  std::vector<Inner> more;
};
TOLVAR_RECORD(Outer, "", TOLVAR_FIELD(inner, "Inside"), TOLVAR_FIELD(more, ""))

struct Q {
  std::string a;
  std::optional<std::uint32_t> b;
};
TOLVAR_RECORD(Q, "", TOLVAR_FIELD(a, ""), TOLVAR_FIELD(b, "Bee"))

json::Value inline_object(json::SchemaGenerator&) {
  return json::Object{{"type", "object"},
                      {"properties", json::Object{{"z", json::Object{{"type", "integer"}}}}},
                      {"required", json::Array{json::Value("z"), json::Value(3)}}};
}

constexpr pavlet::Param two_paths[] = {{"Path(a)", "Path<String>", ""},
                                       {"State(app)", "State<AppState>", "not a path"},
                                       {"Path(b)", "Path<String>", "Second"}};
constexpr pavlet::Pavlet openapi_fixture{"fn", "f", "fx", "", two_paths, "Response"};

TEST(OpenApiFixture, IdsSchemasAndParameters) {
  pavlet::Registry records;
  records.add(openapi_fixture);
  const std::vector<help::Route> routes = {
      {"get", "/x/{a}/{*b}", "fx::f", &help::schema_of<Q>, nullptr, &help::schema_of<Outer>},
      {"post", "/x/{a}/{*b}", "fx::f", &no_props, &help::schema_of<Inner>, nullptr},
      {"put", "/x/{a}/{*b}", "other::f", &inline_object, nullptr, &help::schema_of<api::ErrMsg>},
  };

  json::Value doc = openapi::document(help::all(routes), records);
  const json::Value& item = at(doc, {"paths", "/x/{a}/{b}"});
  EXPECT_EQ(keys_of(item), (std::vector<std::string>{"get", "post", "put"}));
  EXPECT_EQ(*at(item, {"get", "operationId"}).as_string(), "x.f");
  EXPECT_EQ(*at(item, {"post", "operationId"}).as_string(), "x.f_2");
  EXPECT_EQ(*at(item, {"put", "operationId"}).as_string(), "x.f_3");

  // Definitions in first-use order, each type before those first met inside it; ErrMsg was
  // used by a route, so it keeps that position.
  EXPECT_EQ(keys_of(at(doc, {"components", "schemas"})),
            (std::vector<std::string>{"Q", "Outer", "Inner", "NoProps", "ErrMsg"}));

  // Path parameters take the descriptions of the "Path(" params at the same position; an
  // empty one is left out. The empty doc still gives summary and description.
  EXPECT_EQ(json::to_string(at(item, {"get", "parameters"})),
            R"([{"name":"a","in":"path","required":true,"schema":{"type":"string"}},)"
            R"({"name":"b","in":"path","required":true,"schema":{"type":"string"},)"
            R"("description":"Second"},{"name":"a","in":"query","required":true,)"
            R"("schema":{"type":"string"}},{"name":"b","in":"query","required":false,)"
            R"("schema":{"type":["integer","null"],"format":"uint32","minimum":0},)"
            R"("description":"Bee"}])");
  EXPECT_EQ(json::to_string(at(item, {"get", "summary"})), R"("")");
  EXPECT_EQ(json::to_string(at(item, {"get", "description"})), R"("")");

  // A query type without properties adds no parameters; the path ones remain.
  EXPECT_EQ(at(item, {"post", "parameters"}).if_array()->size(), 2u);
  // An inline query schema is described as it is; non-text "required" items are skipped.
  // Without a record the path parameters carry no description.
  EXPECT_EQ(json::to_string(at(item, {"put", "parameters"})),
            R"([{"name":"a","in":"path","required":true,"schema":{"type":"string"}},)"
            R"({"name":"b","in":"path","required":true,"schema":{"type":"string"}},)"
            R"({"name":"z","in":"query","required":true,"schema":{"type":"integer"}}])");
  EXPECT_EQ(keys_of(at(item, {"put"})),
            (std::vector<std::string>{"operationId", "parameters", "responses"}));
  EXPECT_EQ(keys_of(at(item, {"put", "responses"})), (std::vector<std::string>{"default", "2XX"}));
}

TEST(OpenApiFixture, NoRoutes) {
  const std::vector<help::Route> routes;
  pavlet::Registry records;
  EXPECT_EQ(json::to_string(openapi::document(help::all(routes), records)),
            R"({"openapi":"3.1.0","info":{"title":"tolvar","version":"0.1.17","description":)"
            R"("Websocket gateway for Jupyter kernels, as a single static binary"},"paths":{},)"
            R"("components":{"schemas":{"ErrMsg":{"description":"Every non-2xx answer )"
            R"(describes what went wrong.","type":"object","properties":{"message":)"
            R"({"type":"string","description":"What went wrong"}},"required":["message"]}}}})");
}

}  // namespace

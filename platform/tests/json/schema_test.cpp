// JSON Schema generation from record descriptions: definitions, references, nullability.
#include <platform/json_record.hpp>
#include <platform/json_schema.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace json = platform::json;

namespace sch {

struct PathQ {
  std::optional<std::string> path;
};
TOLVAR_RECORD(PathQ, "The `path=` filter shared by the kernel and terminal listings.",
              TOLVAR_FIELD(path, "Keep only the entries bound to this notebook path"))

struct RealpathQ {
  std::string path;
};
TOLVAR_RECORD(RealpathQ, "",
              TOLVAR_FIELD(path, json::doc("Relative to the notebook's parent.").defaulted()))

struct RenameKernelBody {
  std::string path;
};
TOLVAR_RECORD(RenameKernelBody, "",
              TOLVAR_FIELD(path, "Destination notebook path relative to the served root"))

struct CreateKernelBody {
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> argv;
  std::optional<json::OrderedMap<std::string>> env;
};
TOLVAR_RECORD(CreateKernelBody, "What POST /api/kernels gets or starts; all fields optional.",
              TOLVAR_FIELD(name, "`luau` selects the bundled native kernel."),
              TOLVAR_FIELD(argv, "The kernel command; default nimbrel"),
              TOLVAR_FIELD(env, "Environment, replacing the gateway's"))

enum class CellType { code, markdown, raw };
TOLVAR_WORDS(CellType, "The nbformat cell types; anything else is a malformed request.", "code",
             "markdown", "raw")

enum class At { start };
TOLVAR_WORDS(At, "Where an anchorless `add` lands.",
             json::Word("start", "Prepend instead of the default append"))

struct Cell {
  std::optional<CellType> cell_type;
  std::optional<json::Value> source;
  std::optional<json::Object> metadata;
  std::optional<std::vector<json::Value>> outputs;
  std::optional<std::int64_t> execution_count;
};
TOLVAR_RECORD(Cell, json::info("One cell.").deny_unknown(),
              TOLVAR_FIELD(cell_type, "`code`, `markdown`, or `raw`"),
              TOLVAR_FIELD(source, "The source"), TOLVAR_FIELD(metadata, "Cell metadata"),
              TOLVAR_FIELD(outputs, "Code cell outputs"),
              TOLVAR_FIELD(execution_count, "Code cell execution count"))

json::Value op_schema(json::SchemaGenerator& gen) {
  return gen.named("Op", [](json::SchemaGenerator& g) {
    json::Object add{{"type", "object"},
                     {"properties", json::Object{{"cell", json::schema_of<Cell>(g)},
                                                 {"at", json::schema_of<std::optional<At>>(g)}}}};
    return json::Value(json::Object{{"description", "One edit."},
                                    {"oneOf", json::Array{json::Value(std::move(add))}}});
  });
}
json::Value ops_schema(json::SchemaGenerator& gen) {
  return json::Object{{"type", "array"}, {"items", op_schema(gen)}};
}

struct OpsBody {
  std::vector<json::Value> ops;
};
TOLVAR_RECORD(OpsBody, "The ops to apply.",
              TOLVAR_FIELD(ops, json::doc("The edits, applied in order").schema(&ops_schema)))

struct Limits {
  std::uint32_t n = 0;
  std::uint8_t small = 7;
  double d = 0.5;
  std::optional<bool> overwrite;
};
TOLVAR_RECORD(Limits, json::info("").title("The write query."), TOLVAR_FIELD(n),
              TOLVAR_FIELD(small, json::doc().defaulted()),
              TOLVAR_FIELD(d, json::doc().defaulted()),
              TOLVAR_FIELD(overwrite, json::doc("Overwrite?").schema_default("true")))

struct Tree {
  std::string label;
  std::vector<Tree> children;
};
TOLVAR_RECORD(Tree, "", TOLVAR_FIELD(label), TOLVAR_FIELD(children))

}  // namespace sch

namespace {

std::string def(const json::SchemaGenerator& g, std::string_view name) {
  const json::Value* d = g.definition(name);
  return d ? json::to_string(*d) : "(missing)";
}

std::vector<std::string> def_names(const json::SchemaGenerator& g) {
  std::vector<std::string> names;
  for (const json::Member& m : g.definitions()) names.push_back(m.key);
  return names;
}

TEST(JsonSchema, ReferencesFollowTheDefinitionsPath) {
  for (auto [path, ref] :
       {std::pair{"/$defs", "#/$defs/PathQ"}, std::pair{"#/$defs/", "#/$defs/PathQ"},
        std::pair{"#/components/schemas/", "#/components/schemas/PathQ"}}) {
    json::SchemaGenerator g(path);
    EXPECT_EQ(json::to_string(json::schema_of<sch::PathQ>(g)),
              std::string(R"({"$ref":")") + ref + "\"}");
  }
}

TEST(JsonSchema, RecordDefinitions) {
  json::SchemaGenerator g("/$defs");
  json::Value r1 = json::schema_of<sch::PathQ>(g);
  json::Value r2 = json::schema_of<sch::PathQ>(g);
  EXPECT_EQ(r1, r2);
  EXPECT_EQ(g.definitions().size(), 1u);
  EXPECT_EQ(def(g, "PathQ"),
            R"({"description":"The `path=` filter shared by the kernel and terminal listings.",)"
            R"("type":"object","properties":{"path":{"type":["string","null"],)"
            R"("description":"Keep only the entries bound to this notebook path"}}})");

  (void)json::schema_of<sch::RealpathQ>(g);
  EXPECT_EQ(def(g, "RealpathQ"),
            R"({"type":"object","properties":{"path":{"type":"string","default":"",)"
            R"("description":"Relative to the notebook's parent."}}})");
  (void)json::schema_of<sch::RenameKernelBody>(g);
  EXPECT_EQ(def(g, "RenameKernelBody"),
            R"({"type":"object","properties":{"path":{"type":"string","description":)"
            R"("Destination notebook path relative to the served root"}},"required":["path"]})");
  (void)json::schema_of<sch::CreateKernelBody>(g);
  EXPECT_EQ(
      def(g, "CreateKernelBody"),
      R"({"description":"What POST /api/kernels gets or starts; all fields optional.",)"
      R"("type":"object","properties":{)"
      R"("name":{"type":["string","null"],"description":"`luau` selects the bundled native kernel."},)"
      R"("argv":{"type":["array","null"],"items":{"type":"string"},)"
      R"("description":"The kernel command; default nimbrel"},)"
      R"("env":{"type":["object","null"],"additionalProperties":{"type":"string"},)"
      R"("description":"Environment, replacing the gateway's"}}})");
  EXPECT_EQ(def_names(g), (std::vector<std::string>{"PathQ", "RealpathQ", "RenameKernelBody",
                                                    "CreateKernelBody"}));
}

TEST(JsonSchema, NestedTypesInFirstUseOrder) {
  json::SchemaGenerator g("#/components/schemas/");
  json::Value body = json::schema_of<sch::OpsBody>(g);
  EXPECT_EQ(json::to_string(body), R"({"$ref":"#/components/schemas/OpsBody"})");
  EXPECT_EQ(def_names(g), (std::vector<std::string>{"OpsBody", "Op", "Cell", "CellType", "At"}));
  EXPECT_EQ(def(g, "OpsBody"),
            R"({"description":"The ops to apply.","type":"object","properties":{"ops":)"
            R"({"type":"array","items":{"$ref":"#/components/schemas/Op"},)"
            R"("description":"The edits, applied in order"}},"required":["ops"]})");
  EXPECT_EQ(def(g, "Cell"),
            R"({"description":"One cell.","type":"object","properties":{)"
            R"("cell_type":{"anyOf":[{"$ref":"#/components/schemas/CellType"},{"type":"null"}],)"
            R"("description":"`code`, `markdown`, or `raw`"},)"
            R"("source":{"description":"The source"},)"
            R"("metadata":{"type":["object","null"],"additionalProperties":true,)"
            R"("description":"Cell metadata"},)"
            R"("outputs":{"type":["array","null"],"items":{},"description":"Code cell outputs"},)"
            R"("execution_count":{"type":["integer","null"],"format":"int64",)"
            R"("description":"Code cell execution count"}},"additionalProperties":false})");
  EXPECT_EQ(def(g, "CellType"),
            R"({"description":"The nbformat cell types; anything else is a malformed request.",)"
            R"("type":"string","enum":["code","markdown","raw"]})");
  EXPECT_EQ(def(g, "At"),
            R"({"description":"Where an anchorless `add` lands.","oneOf":[{"type":"string",)"
            R"("const":"start","description":"Prepend instead of the default append"}]})");
  EXPECT_EQ(json::to_string(*g.definition("Op")->find("oneOf")->at(0)->find("properties")),
            R"({"cell":{"$ref":"#/components/schemas/Cell"},)"
            R"("at":{"anyOf":[{"$ref":"#/components/schemas/At"},{"type":"null"}]}})");
}

TEST(JsonSchema, NumbersDefaultsAndTitle) {
  json::SchemaGenerator g;
  (void)json::schema_of<sch::Limits>(g);
  EXPECT_EQ(def(g, "Limits"),
            R"({"title":"The write query.","type":"object","properties":{)"
            R"("n":{"type":"integer","format":"uint32","minimum":0},)"
            R"("small":{"type":"integer","format":"uint8","minimum":0,"default":7},)"
            R"("d":{"type":"number","format":"double","default":0.5},)"
            R"("overwrite":{"type":["boolean","null"],"default":true,"description":"Overwrite?"}},)"
            R"("required":["n"]})");
}

TEST(JsonSchema, RecursiveTypesGetReferences) {
  json::SchemaGenerator g;
  EXPECT_EQ(json::to_string(json::schema_of<std::vector<sch::Tree>>(g)),
            R"({"type":"array","items":{"$ref":"#/$defs/Tree"}})");
  EXPECT_EQ(
      def(g, "Tree"),
      R"({"type":"object","properties":{"label":{"type":"string"},"children":)"
      R"({"type":"array","items":{"$ref":"#/$defs/Tree"}}},"required":["label","children"]})");
  auto t = json::read_text<sch::Tree>(R"({"label":"a","children":[{"label":"b","children":[]}]})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->children.at(0).label, "b");
}

TEST(JsonSchema, Nullable) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"type":"string"})", R"({"type":["string","null"]})"},
      {R"({"type":["string","integer"]})", R"({"type":["string","integer","null"]})"},
      {R"({"type":["string","null"]})", R"({"type":["string","null"]})"},
      {R"({"type":"null"})", R"({"type":"null"})"},
      {R"({})", R"({})"},
      {R"({"$ref":"#/$defs/X"})", R"({"anyOf":[{"$ref":"#/$defs/X"},{"type":"null"}]})"},
      {R"({"type":"string","enum":["a","b"]})",
       R"({"type":["string","null"],"enum":["a","b",null]})"},
      {R"({"type":"string","const":"a"})",
       R"({"anyOf":[{"type":"string","const":"a"},{"type":"null"}]})"},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.in);
    ASSERT_TRUE(v);
    EXPECT_EQ(json::to_string(json::nullable(*v)), c.out) << c.in;
  }
}

}  // namespace

// The MIME bundles of cell values and the errors executions answer with.
#include "native/render.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tolvar::native {
namespace {

namespace json = platform::json;
namespace luau = platform::luau;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

std::unique_ptr<luau::Lua> make_lua() {
  auto lua = luau::Lua::create();
  EXPECT_TRUE(lua) << lua.error().display();
  return std::move(*lua);
}

// The bundle of `code`'s values as compact JSON, "none", or the error's text.
std::string bundle(luau::Lua& lua, const std::string& code) {
  auto r = lua.eval(code, "cell_1");
  if (!r) return "error: " + r.error().display();
  auto b = render(lua, *r);
  if (!b) return "render error: " + b.error().display();
  return *b ? json::to_string(**b) : "none";
}

TEST(NativeRender, ValuesOfCells) {
  auto lua = make_lua();
  struct Case {
    const char* code;
    const char* bundle;  // a regular expression over the compact JSON
  } cases[] = {
      {"x = 1", "none"},
      {"nil", R"(\{"text/plain":"nil","application/json":null\})"},
      {"1, 'a', true", R"(\{"text/plain":"1\\ta\\ttrue"\})"},
      {"1, nil", R"(\{"text/plain":"1\\tnil"\})"},
      {"1 + 1", R"(\{"text/plain":"2","application/json":2\})"},
      {"2.0", R"(\{"text/plain":"2","application/json":2\})"},
      {"0.1 + 0.2",
       R"(\{"text/plain":"0.30000000000000004","application/json":0.30000000000000004\})"},
      {"1e21", R"(\{"text/plain":"1000000000000000000000","application/json":1e21\})"},
      {"-0", R"(\{"text/plain":"-0","application/json":-0.0\})"},
      {"1/0", R"(\{"text/plain":"inf","application/json":null\})"},
      {"0/0", R"(\{"text/plain":"NaN","application/json":null\})"},
      {"2^63", R"(\{"text/plain":"9223372036854776000","application/json":9.223372036854776e18\})"},
      {"integer.create(5)", R"(\{"text/plain":"5","application/json":5\})"},
      {"vector.create(1, 0.5, -2)",
       R"re(\{"text/plain":"vector\(1, 0.5, -2\)","application/json":\[1,0.5,-2\]\})re"},
      {"{1, 2, 3}", R"(\{"text/plain":"table: 0x[0-9a-f]+","application/json":\[1,2,3\]\})"},
      {"{}", R"(\{"text/plain":"table: 0x[0-9a-f]+","application/json":\{\}\})"},
      {"{x = 1, [2] = 3}", R"(\{"text/plain":"table: 0x[0-9a-f]+"\})"},
      {"{f = print}", R"(\{"text/plain":"table: 0x[0-9a-f]+"\})"},
      {"print", R"(\{"text/plain":"function: 0x[0-9a-f]+"\})"},
      {"setmetatable({}, {__tostring = function() return 'shown' end})",
       R"(\{"text/plain":"shown","application/json":\{\}\})"},
      {"setmetatable({}, {__tostring = function() return {} end})",
       "render error: runtime error: '__tostring' must return a string"},
      {"'ok', '\\255'", "render error: error converting Lua string to .*"},
  };
  for (const Case& c : cases) EXPECT_THAT(bundle(*lua, c.code), MatchesRegex(c.bundle)) << c.code;
}

TEST(NativeRender, ExecutionErrors) {
  auto lua = make_lua();
  auto syntax = lua->eval("x = = 1", "cell_2");
  auto runtime = lua->eval("error('boom')", "cell_3");
  ASSERT_FALSE(syntax);
  ASSERT_FALSE(runtime);
  struct Case {
    luau::Error error;
    bool interrupted;
    const char* ename;
  } cases[] = {
      {syntax.error(), false, "SyntaxError"},
      {runtime.error(), false, "LuaError"},
      {luau::Error::conversion("string", "string", "invalid UTF-8"), false, "LuaError"},
      // An interrupt decides, whatever ended the code.
      {syntax.error(), true, "KeyboardInterrupt"},
      {luau::Error::runtime("execution interrupted"), true, "KeyboardInterrupt"},
  };
  for (const Case& c : cases) {
    auto e = execution_error(c.error, c.interrupted);
    EXPECT_EQ(e.ename, c.ename);
    EXPECT_EQ(e.evalue, c.error.display());
    EXPECT_EQ(e.traceback, std::vector<std::string>{e.evalue});
  }
  EXPECT_THAT(execution_error(syntax.error(), false).evalue,
              StartsWith("syntax error: [string \"cell_2\"]:1: "));
  EXPECT_THAT(execution_error(runtime.error(), false).evalue,
              StartsWith("runtime error: [string \"cell_3\"]:1: boom\nstack traceback:\n\t"));
}

TEST(NativeRender, UserExpressionEntries) {
  EXPECT_EQ(json::to_string(expression_ok(std::nullopt)),
            R"({"status":"ok","data":{"text/plain":"nil"},"metadata":{}})");
  auto two = json::parse(R"({"text/plain":"2","application/json":2})");
  EXPECT_EQ(json::to_string(expression_ok(*two)),
            R"({"status":"ok","data":{"text/plain":"2","application/json":2},"metadata":{}})");
  EXPECT_EQ(json::to_string(expression_error(luau::Error::runtime("no"))),
            R"({"status":"error","ename":"LuaError","evalue":"runtime error: no",)"
            R"("traceback":["runtime error: no"]})");
}

}  // namespace
}  // namespace tolvar::native

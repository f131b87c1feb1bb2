#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernels/registry.hpp"
#include "mcp/mcp.hpp"

namespace {

namespace json = platform::json;
using tolvar::registry::KernelModel;
using namespace tolvar::mcp;

KernelModel model(std::string id, std::string state, std::optional<std::string> path = {},
                  std::string language = "python") {
  KernelModel m;
  m.id = std::move(id);
  m.execution_state = std::move(state);
  m.path = std::move(path);
  m.language = std::move(language);
  return m;
}

TEST(ResolveKernel, Table) {
  const std::vector<KernelModel> models = {
      model("aaa111", "alive", "nb/a.ipynb"),
      model("aab222", "dead", "nb/b.ipynb"),
      model("bbb333", "restarting"),
      model("ccc444", "alive", "aaa111"),  // a path spelled like another kernel's id
      model("ddd555", "unresponsive", "two.ipynb"),
      model("ddd666", "alive", "two.ipynb"),
      model("eee777", "dead", "gone.ipynb"),
  };
  struct Case {
    std::string selector;
    bool live;
    std::string want;  // the id, or the failure text
  } cases[] = {
      {"aaa111", true, "aaa111"},  // an id wins over a path spelled the same
      {"nb/a.ipynb", true, "aaa111"},
      {"aab222", false, "aab222"},
      {"aab222", true, "kernel aab222 is dead"},
      {"aab", true, "kernel aab222 is dead"},
      {"bbb", true, "kernel bbb333 is restarting"},
      {"bbb", false, "bbb333"},
      {"ddd555", true, "ddd555"},  // unresponsive is live
      {"nb/b.ipynb", false, "aab222"},
      {"nb/b.ipynb", true, "no kernel matching \"nb/b.ipynb\""},
      {"aa", true, "kernel selector \"aa\" is ambiguous"},
      {"two.ipynb", true, "kernel selector \"two.ipynb\" is ambiguous"},
      // A dead kernel's path does not find it live; the selector falls through to prefixes.
      {"gone.ipynb", true, "no kernel matching \"gone.ipynb\""},
      {"", true, "kernel selector \"\" is ambiguous"},
      {"zz\t\"", false, "no kernel matching \"zz\\t\\\"\""},
  };
  for (const auto& c : cases) {
    auto got = resolve_among(models, c.selector, c.live);
    EXPECT_EQ(got ? got->id : got.error().text, c.want) << c.selector << " live=" << c.live;
  }
  const std::vector<KernelModel> one = {model("only", "alive")};
  EXPECT_EQ(resolve_among(one, "", true)->id, "only");
  EXPECT_EQ(resolve_among({}, "", true).error().text, "no kernel matching \"\"");
}

TEST(BoundKernel, Table) {
  const std::vector<KernelModel> models = {
      model("k1", "alive", "a.ipynb"),      model("k2", "dead", "a.ipynb"),
      model("k3", "alive", "b.ipynb"),      model("k4", "unresponsive", "b.ipynb"),
      model("k5", "restarting", "c.ipynb"),
  };
  EXPECT_EQ((*bound_among(models, "a.ipynb"))->id, "k1");
  EXPECT_FALSE(*bound_among(models, "c.ipynb"));
  EXPECT_FALSE(*bound_among(models, "./a.ipynb"));  // no normalisation
  EXPECT_EQ(bound_among(models, "b.ipynb").error().text,
            "more than one live kernel is bound to \"b.ipynb\"");
}

TEST(CreateSpec, MembersInOrder) {
  EXPECT_EQ(json::to_string(create_spec(std::string("d.ipynb"), Defaults{}, "python")),
            R"({"path":"d.ipynb","launcher":"mcp"})");
  Defaults all;
  all.cwd = "sub";
  all.env = json::Object{{"A", "1"}, {"B", 2}};
  all.startup = "x = 1";
  all.quiet = true;
  EXPECT_EQ(json::to_string(create_spec(std::nullopt, all, "luau")),
            R"({"name":"luau","launcher":"mcp","cwd":"sub","appendenv":{"A":"1","B":2}})");
}

TEST(ReadDefaults, TakesOnlyWellTypedMembers) {
  auto good = json::parse(R"({"cwd":"w","env":{"X":"1"},"startup":"s","quiet":true,"other":1})");
  ASSERT_TRUE(good);
  Defaults d = read_defaults(&*good);
  EXPECT_EQ(d.cwd, "w");
  EXPECT_EQ(json::to_string(json::Value(*d.env)), R"({"X":"1"})");
  EXPECT_EQ(d.startup, "s");
  EXPECT_TRUE(d.quiet);
  for (const char* text : {R"({"cwd":1,"env":"e","startup":[],"quiet":"true"})", "[]", "3"}) {
    auto bad = json::parse(text);
    ASSERT_TRUE(bad);
    Defaults none = read_defaults(&*bad);
    EXPECT_FALSE(none.cwd || none.env || none.startup || none.quiet) << text;
  }
  EXPECT_FALSE(read_defaults(nullptr).quiet);
}

}  // namespace

// require: modules next to the requiring chunk or the working directory, and aliases.
#include "support.hpp"

#include <platform/luau.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

namespace luau = platform::luau;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

class LuauRequire : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "luau-require-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    auto lua = luau::Lua::create();
    ASSERT_TRUE(lua);
    lua_ = std::move(*lua);
  }
  void TearDown() override {
    lua_.reset();
    fs::remove_all(root_);
  }
  void write(const std::string& rel, const std::string& text) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Runs `code` as the module file `rel` (which need not exist): requires resolve from there.
  std::string run_as(const std::string& rel, const std::string& code) {
    auto f = lua_->load(code, "@" + (root_ / rel).string());
    if (!f) return "error: " + f.error().display();
    auto r = lua_->call(*f);
    if (!r) return "error: " + r.error().display();
    return luau_test::texts(*lua_, *r);
  }

  fs::path root_;
  std::unique_ptr<luau::Lua> lua_;
};

}  // namespace

TEST_F(LuauRequire, RelativeModulesInitFilesAndCaching) {
  write("m.luau", "return {name = 'm', n = (n or 0) + 1}");
  write("pkg/init.luau", "return {name = 'pkg', sub = require('@self/sub').name}");
  write("pkg/sub.luau", "return {name = 'sub'}");
  write("old.lua", "return 'lua suffix'");
  write("dir/deeper.luau", "return require('../m').name .. '+deeper'");

  EXPECT_EQ(run_as("main.luau", "return require('./m').name"), "m");
  EXPECT_EQ(run_as("main.luau", "return require('./pkg').sub"), "sub");
  EXPECT_EQ(run_as("main.luau", "return require('./old')"), "lua suffix");
  EXPECT_EQ(run_as("main.luau", "return require('./dir/deeper')"), "m+deeper");
  // Loaded once: the same table every time.
  EXPECT_EQ(run_as("main.luau", "return require('./m') == require('./m')"), "true");
  EXPECT_EQ(run_as("other.luau", "return require('./m').n"), "1");
}

TEST_F(LuauRequire, AliasesFromConfigFiles) {
  write(".luaurc", R"({"aliases": {"lib": "./libs"}})");
  write("libs/strings.luau", "return {up = string.upper}");
  write("app/.config.luau", "return {luau = {aliases = {tools = '../tools'}}}");
  write("tools/t.luau", "return 'tool'");

  EXPECT_EQ(run_as("main.luau", "return require('@lib/strings').up('x')"), "X");
  EXPECT_EQ(run_as("app/main.luau", "return require('@tools/t')"), "tool");
  // The nearer configuration decides; the outer one still serves what it alone names.
  EXPECT_EQ(run_as("app/main.luau", "return require('@lib/strings').up('y')"), "Y");
}

TEST_F(LuauRequire, FailuresAreErrors) {
  write("broken.luau", "return = 1");
  write("raises.luau", "error('module failed')");
  write("two.luau", "return 1, 2");
  write("amb.luau", "return 1");
  write("amb.lua", "return 2");

  EXPECT_THAT(run_as("main.luau", "return require('./missing')"), HasSubstr("error: "));
  EXPECT_THAT(run_as("main.luau", "return require('./broken')"),
              StartsWith("error: syntax error: "));
  EXPECT_THAT(run_as("main.luau", "return require('./broken')"), HasSubstr("broken.luau:1:"));
  EXPECT_THAT(run_as("main.luau", "return require('./raises')"),
              StartsWith("error: runtime error: "));
  EXPECT_THAT(run_as("main.luau", "return require('./raises')"), HasSubstr("module failed"));
  EXPECT_THAT(run_as("main.luau", "return require('./two')"),
              HasSubstr("module must return a single value"));
  EXPECT_THAT(run_as("main.luau", "return require('./amb')"), StartsWith("error: "));
  EXPECT_THAT(run_as("main.luau", "return require('no-prefix')"), StartsWith("error: "));
  // The VM goes on.
  EXPECT_EQ(run_as("main.luau", "return 1 + 1"), "2");
}

TEST_F(LuauRequire, CellsRequireFromTheWorkingDirectory) {
  write("m.luau", "return 'from cwd'");
  write(".luaurc", R"({"aliases": {"here": "."}})");
  std::string before = fs::current_path().string();
  fs::current_path(root_);
  auto a = lua_->eval("require('./m')", "cell_1");
  auto b = lua_->eval("require('@here/m')", "cell_2");
  fs::current_path(before);
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(*(*a)[0].as_string(), "from cwd");
  EXPECT_EQ(*(*b)[0].as_string(), "from cwd");
}

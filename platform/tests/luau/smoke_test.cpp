#include <platform/luau.hpp>
#include <gtest/gtest.h>
namespace luau = platform::luau;
TEST(Smoke, Runs) {
  auto lua = luau::Lua::create();
  ASSERT_TRUE(lua) << lua.error().display();
  auto v = (*lua)->eval("1 + 1", "cell_1");
  ASSERT_TRUE(v) << v.error().display();
}

// Helpers shared by the binding's tests.
#pragma once

#include <platform/luau.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace luau_test {

inline std::unique_ptr<platform::luau::Lua> make_lua() {
  auto lua = platform::luau::Lua::create();
  EXPECT_TRUE(lua) << lua.error().display();
  return std::move(*lua);
}

}  // namespace luau_test

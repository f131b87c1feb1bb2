// Helpers shared by the binding's tests.
#pragma once

#include <platform/luau.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace luau_test {

// The text forms of `values` joined by tabs, as results show them; "none" for no values, and
// "render error: " with the error's text when a value has no text form.
inline std::string texts(platform::luau::Lua& lua, const platform::luau::MultiValue& values) {
  if (values.empty()) return "none";
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto t = lua.to_text(values[i]);
    if (!t) return "render error: " + t.error().display();
    if (i) out += '\t';
    out += *t;
  }
  return out;
}

inline std::unique_ptr<platform::luau::Lua> make_lua() {
  auto lua = platform::luau::Lua::create();
  EXPECT_TRUE(lua) << lua.error().display();
  return std::move(*lua);
}

}  // namespace luau_test

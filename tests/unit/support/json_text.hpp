#pragma once
// JSON values of test tables, written as text.
#include <string_view>

#include <gtest/gtest.h>
#include <platform/json.hpp>

namespace tolvar::test_support {

// The value of `text`; a failed test (and null) when it is no JSON.
inline platform::json::Value parsed(std::string_view text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : platform::json::Value();
}

}  // namespace tolvar::test_support

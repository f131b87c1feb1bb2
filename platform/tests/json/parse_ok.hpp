// A document the test expects to parse: a failure is reported with the text and the parser's
// message, and the test goes on with null.
#pragma once

#include <platform/json.hpp>

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace platform::json::testing {

inline Value parse_ok(std::string_view text) {
  auto r = parse(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : Value();
}

}  // namespace platform::json::testing

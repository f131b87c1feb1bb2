// The window sizes a terminal client's text frames set, and the texts that set nothing.
#include "terminals/channel.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvar::term {
namespace {

TEST(SetSize, OnlyPlainIntegersSetTheSizeReducedTo16Bits) {
  struct Case {
    std::string text;
    std::optional<WindowSize> want;
  };
  const std::vector<Case> cases = {
      {R"({"type":"set_size","rows":40,"cols":120})", WindowSize{40, 120}},
      {R"({"cols":120,"rows":40,"type":"set_size","extra":[1]})", WindowSize{40, 120}},
      {R"( {"type": "set_size", "rows": 0, "cols": 0} )", WindowSize{0, 0}},
      {R"({"type":"set_size","rows":65536,"cols":65535})", WindowSize{0, 65535}},
      {R"({"type":"set_size","rows":70000,"cols":1})", WindowSize{4464, 1}},
      {R"({"type":"set_size","rows":18446744073709551615,"cols":1})", WindowSize{65535, 1}},
      {R"({"type":"set_size","rows":1,"rows":2,"cols":3})", WindowSize{2, 3}},
      {R"({"type":"set_size","rows":18446744073709551616,"cols":1})", std::nullopt},
      {R"({"type":"set_size","rows":"40","cols":120})", std::nullopt},
      {R"({"type":"set_size","rows":40.5,"cols":120})", std::nullopt},
      {R"({"type":"set_size","rows":40.0,"cols":120})", std::nullopt},
      {R"({"type":"set_size","rows":4e1,"cols":120})", std::nullopt},
      {R"({"type":"set_size","rows":-1,"cols":120})", std::nullopt},
      {R"({"type":"set_size","rows":-0,"cols":120})", std::nullopt},
      {R"({"type":"set_size","rows":40})", std::nullopt},
      {R"({"type":"set_size","rows":40,"cols":null})", std::nullopt},
      {R"({"type":"resize","rows":40,"cols":120})", std::nullopt},
      {R"({"type":["set_size"],"rows":40,"cols":120})", std::nullopt},
      {R"({"rows":40,"cols":120})", std::nullopt},
      {R"([{"type":"set_size","rows":40,"cols":120}])", std::nullopt},
      {R"({"type":"set_size","rows":40,"cols":120} x)", std::nullopt},
      {"set_size 40 120", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set_size_of(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace tolvar::term

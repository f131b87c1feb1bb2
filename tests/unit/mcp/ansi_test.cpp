#include "mcp/ansi.hpp"

#include <gtest/gtest.h>

namespace {

using tolvar::mcp::strip_ansi;

TEST(StripAnsi, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text\r\n\b", "plain text\r\n\b"},
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b[1;32mword rest", "word rest"},
      {"\x1b]0;title\x07text", "text"},
      {"\x1b]8;;http://x\x1b\\label\x1b]8;;\x1b\\", "label"},
      {"end\x1b", "end"},
      {"a\x1b[12;", "a"},
      {"a\x1b]no end", "a"},
      {"\x1b(B", "B"},
      {"\x1b\x1b[31m", "[31m"},
      {"\x1b[1\x1b[31m", "31m"},
      {"\x1b]t\x1b\x1b\\x", "x"},
      {"\x1b]t\x1b\x07x", "x"},
      {"bel\x07 and \xc2\x9b kept", "bel\x07 and \xc2\x9b kept"},
      {"h\xc3\xa9llo \x1b[1m\xe6\x97\xa5\xe6\x9c\xac\x1b[0m \xf0\x9f\x98\x80",
       "h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      // The character after an ESC goes whole, even when it takes several bytes.
      {"\x1b\xc3\xa9x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.in), c.out) << c.in;
}

}  // namespace

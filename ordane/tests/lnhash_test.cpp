#include <ordane/lnhash.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ordane::lnhash {
namespace {

TEST(LineHash, KnownValues) {
  struct Case {
    std::string line;
    std::uint16_t hash;
    const char* written;
  };
  const Case cases[] = {
      {"abc", 0x41c2, "41c2"},
      {"123456789", 0x3926, "3926"},
      {"", 0x0000, "0000"},
      {"abc\r", static_cast<std::uint16_t>(line_hash("abc\r")), nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line_hash(c.line), c.hash) << c.line;
    if (c.written) {
      EXPECT_EQ(format_hash(c.hash), c.written);
    }
  }
  // A carriage return that is not part of a CRLF belongs to the line and changes its hash.
  EXPECT_NE(line_hash("abc\r"), line_hash("abc"));
  EXPECT_EQ(format_hash(0x03af), "03af");
  EXPECT_EQ(line_address(12, 0x3926), "12|3926|");
  EXPECT_EQ(line_address(0, 0), "0|0000|");
}

TEST(SplitLines, DivisionRules) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\n", {"a\rb"}},
      {"abc\r", {"abc\r"}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << quote(c.text);
}

TEST(Quoted, EscapesAndPassThrough) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"-1", "\"-1\""},
      {" 12", "\" 12\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"é日本", "\"é日本\""},
      {"e\xcc\x81", "\"e\\u{301}\""},     // combining acute accent
      {"\xe2\x80\x8b", "\"\\u{200b}\""},  // zero-width space: a format character
      {"it's", "\"it's\""},
      {"\xff", "\"\\xff\""},  // not UTF-8: shown byte by byte
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out);
}

TEST(ParseLnhashPrefix, Accepts) {
  struct Case {
    std::string text;
    std::uint64_t line;
    std::uint16_t hash;
    std::string rest;
  };
  const Case cases[] = {
      {"12|3926|", 12, 0x3926, ""},
      {"12|3926|d", 12, 0x3926, "d"},
      {"0|0000|", 0, 0, ""},
      {"007|3926|", 7, 0x3926, ""},
      {"+7|3926|", 7, 0x3926, ""},
      {"12|ABCD|", 12, 0xabcd, ""},
      {"12|+abc|", 12, 0x0abc, ""},
      {"18446744073709551615|0000| x", 18446744073709551615ull, 0, " x"},
      {"5|abcd|,6|0000|", 5, 0xabcd, ",6|0000|"},
  };
  for (const auto& c : cases) {
    auto r = parse_lnhash_prefix(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().msg;
    EXPECT_EQ(r->line, c.line) << c.text;
    EXPECT_EQ(r->hash, c.hash) << c.text;
    EXPECT_EQ(r->rest, c.rest) << c.text;
  }
}

TEST(ParseLnhashPrefix, RefusesInOrder) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"12", "invalid lnhash: missing '|' after line number"},
      {"", "invalid lnhash: missing '|' after line number"},
      {"|3926|", "invalid lnhash: empty line number"},
      {"-1|3926|", "invalid lnhash: bad line number: \"-1\""},
      {" 12|3926|", "invalid lnhash: bad line number: \" 12\""},
      {"+|3926|", "invalid lnhash: bad line number: \"+\""},
      {"-|3926|", "invalid lnhash: bad line number: \"-\""},
      {"1a|3926|", "invalid lnhash: bad line number: \"1a\""},
      {"++1|3926|", "invalid lnhash: bad line number: \"++1\""},
      // Beyond 64 bits is a bad number, never a wrap-around.
      {"18446744073709551616|3926|", "invalid lnhash: bad line number: \"18446744073709551616\""},
      // The trailing bar is looked for before the hash's length.
      {"12|abc", "invalid lnhash: missing trailing '|' after hash"},
      {"12|3926", "invalid lnhash: missing trailing '|' after hash"},
      {"-1|3926", "invalid lnhash: bad line number: \"-1\""},
      {"12|39|", "invalid lnhash: hash must be 4 hex chars, got \"39\""},
      {"12||", "invalid lnhash: hash must be 4 hex chars, got \"\""},
      {"12|39261|", "invalid lnhash: hash must be 4 hex chars, got \"39261\""},
      {"12|39g6|", "invalid lnhash: bad hash: \"39g6\""},
      {"12|-abc|", "invalid lnhash: bad hash: \"-abc\""},
      {"12|++ab|", "invalid lnhash: bad hash: \"++ab\""},
      {"12| abc|", "invalid lnhash: bad hash: \" abc\""},
  };
  for (const auto& c : cases) {
    auto r = parse_lnhash_prefix(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().msg, c.error) << c.text;
  }
}

TEST(Lnhashview, Views) {
  const std::vector<std::string> three = {"abc", "", "123456789"};
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back("line" + std::to_string(i));
  const std::vector<std::string> empty;
  const std::vector<std::string> crlf = split_lines("abc\r\nx\n");

  struct Case {
    const std::vector<std::string>* lines;
    std::optional<std::uint64_t> start;
    std::optional<std::uint64_t> end;
    std::vector<std::string> view;
    const char* error;
  };
  const Case cases[] = {
      {&empty, std::nullopt, std::nullopt, {}, nullptr},
      {&empty, 0, std::nullopt, {}, nullptr},
      {&empty, 5, 2, {}, nullptr},
      {&three, std::nullopt, std::nullopt, {"1|41c2|abc", "2|0000|", "3|3926|123456789"}, nullptr},
      {&three, 2, 99, {"2|0000|", "3|3926|123456789"}, nullptr},
      {&three, 4, std::nullopt, {}, "start_line 4 is beyond EOF (file has 3 line(s))"},
      {&three, 3, 2, {}, "end_line must be >= start_line"},
      {&three, 0, std::nullopt, {}, "start_line is 1-based (must be >= 1)"},
      {&three, 0, 0, {}, "start_line is 1-based (must be >= 1)"},
      {&three, 5, 4, {}, "end_line must be >= start_line"},
      {&crlf, 1, 1, {"1|41c2|abc"}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = lnhashview(*c.lines, c.start, c.end);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().msg, c.error);
    } else {
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ(*r, c.view);
    }
  }

  auto whole = lnhashview(twelve, std::nullopt, std::nullopt);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->size(), 12u);
  EXPECT_EQ((*whole)[0], " 1|" + format_hash(line_hash("line1")) + "|line1");
  EXPECT_EQ((*whole)[11], "12|" + format_hash(line_hash("line12")) + "|line12");
  auto first_nine = lnhashview(twelve, 1, 9);
  ASSERT_TRUE(first_nine);
  EXPECT_EQ((*first_nine)[0], "1|" + format_hash(line_hash("line1")) + "|line1");
  auto tail = lnhashview(twelve, 8, 12);
  ASSERT_TRUE(tail);
  EXPECT_EQ((*tail)[0], " 8|" + format_hash(line_hash("line8")) + "|line8");
}

}  // namespace
}  // namespace ordane::lnhash

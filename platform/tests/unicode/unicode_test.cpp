#include <platform/unicode.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace u = platform::unicode;

namespace {

struct PropertyCase {
  char32_t c;
  bool white_space, alphanumeric, uppercase, printable, extend;
};

// Spot checks across scripts; each row states every property of its code point.
const PropertyCase property_cases[] = {
    {U' ', true, false, false, true, false},
    {U'\t', true, false, false, false, false},
    {U'\n', true, false, false, false, false},
    {U'\r', true, false, false, false, false},
    {0x0B, true, false, false, false, false},
    {0x0085, true, false, false, false, false},  // NEXT LINE
    {0x00A0, true, false, false, false, false},  // NO-BREAK SPACE
    {0x1680, true, false, false, false, false},
    {0x2028, true, false, false, false, false},  // LINE SEPARATOR
    {0x2029, true, false, false, false, false},
    {0x3000, true, false, false, false, false},
    {0x200B, false, false, false, false, false},  // ZERO WIDTH SPACE: format, not white space
    {0x00, false, false, false, false, false},
    {0x7F, false, false, false, false, false},
    {U'a', false, true, false, true, false},
    {U'Z', false, true, true, true, false},
    {U'7', false, true, false, true, false},
    {U'_', false, false, false, true, false},
    {U'-', false, false, false, true, false},
    {0x00C9, false, true, true, true, false},       // É
    {0x00E9, false, true, false, true, false},      // é
    {0x0301, false, false, false, true, true},      // COMBINING ACUTE ACCENT
    {0x0663, false, true, false, true, false},      // ARABIC-INDIC DIGIT THREE
    {0x0967, false, true, false, true, false},      // DEVANAGARI DIGIT ONE
    {0xFF11, false, true, false, true, false},      // FULLWIDTH DIGIT ONE
    {0x2167, false, true, true, true, false},       // ROMAN NUMERAL EIGHT (Nl, Other_Uppercase)
    {0x00BD, false, true, false, true, false},      // VULGAR FRACTION ONE HALF (No)
    {0x65E5, false, true, false, true, false},      // 日
    {0x9FFF, false, true, false, true, false},      // inside a First/Last range of the data
    {0x24B6, false, true, true, true, false},       // CIRCLED LATIN CAPITAL A (So, Alphabetic)
    {0x200C, false, false, false, false, true},     // ZERO WIDTH NON-JOINER: format, extends
    {0x200D, false, false, false, false, false},    // ZERO WIDTH JOINER: not Grapheme_Extend
    {0x20E3, false, false, false, true, true},      // COMBINING ENCLOSING KEYCAP
    {0xFE0F, false, false, false, true, true},      // VARIATION SELECTOR-16
    {0xD800, false, false, false, false, false},    // surrogate
    {0xE000, false, false, false, false, false},    // private use
    {0x0378, false, false, false, false, false},    // unassigned
    {0x1F600, false, false, false, true, false},    // 😀
    {0x10FFFF, false, false, false, false, false},  // noncharacter
    {0x110000, false, false, false, false, false},  // beyond the code space
};

TEST(UnicodeProperties, SpotChecks) {
  for (const auto& c : property_cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(c.c));
    EXPECT_EQ(u::is_white_space(c.c), c.white_space);
    EXPECT_EQ(u::is_alphanumeric(c.c), c.alphanumeric);
    EXPECT_EQ(u::is_uppercase(c.c), c.uppercase);
    EXPECT_EQ(u::is_printable(c.c), c.printable);
    EXPECT_EQ(u::is_grapheme_extend(c.c), c.extend);
  }
}

TEST(UnicodeProperties, BlankTexts) {
  for (std::string_view blank : {"", " ", "\t\r\n\v\f", "\u00a0\u2003\u3000 \n"}) {
    EXPECT_TRUE(u::is_blank(blank)) << blank;
  }
  for (std::string_view other : {"x", " \n x", "\u200b", "\xff", " \xc2"}) {
    EXPECT_FALSE(u::is_blank(other)) << other;
  }
}

TEST(UnicodeProperties, TrimsWhiteSpaceOnlyUpToIllFormedBytes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"\u3000 a b\u00a0\r\n", "a b"},
      {"\u200bx\u200b", "\u200bx\u200b"},
      {" \xff \xc2", "\xff \xc2"},
      {"\xe3\x80\x80", ""},
      {"x\x80\x80\x80 ", "x\x80\x80\x80"},
  };
  for (const auto& [text, trimmed] : cases) {
    EXPECT_EQ(u::trim(text), trimmed) << text;
  }
  EXPECT_EQ(u::trim_start(" a "), "a ");
  EXPECT_EQ(u::trim_end(" a "), " a");
}

TEST(UnicodeProperties, DecimalDigitsOfOtherScripts) {
  for (char32_t c : {U'0', U'9', char32_t{0x0660}, char32_t{0x06F5}, char32_t{0x0BE6},
                     char32_t{0xFF10}, char32_t{0x1D7CE}}) {
    EXPECT_TRUE(u::is_decimal_digit(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', char32_t{0x00BD}, char32_t{0x2167}, char32_t{0x00B2}}) {
    EXPECT_FALSE(u::is_decimal_digit(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(UnicodeProperties, TablesAreSortedAndDisjoint) {
  for (auto table : {u::white_space_ranges(), u::alphabetic_beyond_letters_ranges()}) {
    ASSERT_FALSE(table.empty());
    for (std::size_t i = 0; i < table.size(); ++i) {
      EXPECT_LE(table[i].first, table[i].last);
      if (i > 0) {
        EXPECT_LT(table[i - 1].last + 1, table[i].first);
      }
    }
  }
  EXPECT_FALSE(u::data_version().empty());
}

struct DecodeCase {
  std::string bytes;
  char32_t value;
  std::size_t length;
  bool valid;
};

TEST(Utf8, Decode) {
  const DecodeCase cases[] = {
      {"a", U'a', 1, true},
      {"\xC3\xA9x", 0xE9, 2, true},
      {"\xE6\x97\xA5", 0x65E5, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\x80", u::replacement_character, 1, false},              // lone continuation
      {"\xC0\xAF", u::replacement_character, 1, false},          // overlong lead
      {"\xE0\x80\x80", u::replacement_character, 1, false},      // overlong three-byte form
      {"\xED\xA0\x80", u::replacement_character, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", u::replacement_character, 1, false},  // above U+10FFFF
      {"\xE6\x97", u::replacement_character, 2, false},          // truncated: maximal subpart
      {"\xE6\x97x", u::replacement_character, 2, false},
      {"\xF0\x9F\x98", u::replacement_character, 3, false},
      {"\xFF", u::replacement_character, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    auto d = u::decode(c.bytes);
    EXPECT_EQ(d.value, c.value);
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(d.valid, c.valid);
  }
  EXPECT_EQ(u::decode("").length, 0u);
}

TEST(Utf8, EncodeRoundTripsAndReplacesInvalidValues) {
  for (char32_t c : {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                     char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string s = u::encode(c);
    auto d = u::decode(s);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.value, c);
    EXPECT_EQ(d.length, s.size());
  }
  EXPECT_EQ(u::encode(0xD800), "\xEF\xBF\xBD");
  EXPECT_EQ(u::encode(0x110000), "\xEF\xBF\xBD");
}

TEST(Utf8, ValidateAndCount) {
  EXPECT_TRUE(u::is_valid_utf8(""));
  EXPECT_TRUE(u::is_valid_utf8("plain # Été 日本 😀"));
  EXPECT_FALSE(u::is_valid_utf8("ab\xFF"));
  EXPECT_FALSE(u::is_valid_utf8("\xE6\x97"));
  EXPECT_FALSE(u::is_valid_utf8("\xED\xA0\x80"));
  EXPECT_EQ(u::count_scalars(""), 0u);
  EXPECT_EQ(u::count_scalars("Été"), 3u);
  EXPECT_EQ(u::count_scalars("日本"), 2u);
  EXPECT_EQ(u::count_scalars("a\xFF\xE6\x97"), 3u);  // a, one replacement each
  EXPECT_EQ(u::char_length("日本"), 3u);
  EXPECT_EQ(u::char_length("\xFF日"), 1u);
  EXPECT_EQ(u::char_length(""), 0u);
}

TEST(Utf8, Validity) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"eight ascii bytes, then caf\xc3\xa9", true},
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // cut short
      {"\x80", false},
      {"twelve bytes\x80", false},  // after a run checked eight bytes at a time
      {"\xf0\x9f\x98\x80\xf0\x9f\x98", false},
  };
  for (auto [text, valid] : cases) EXPECT_EQ(u::is_valid_utf8(text), valid) << text;
}

TEST(Utf8, LossyReplacesMaximalInvalidSubparts) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\x80z", "a" + r + "z"},
      {"\xE2\x82z", r + "z"},       // truncated sequence: one replacement
      {"\xED\xA0\x80", r + r + r},  // surrogate: each byte replaced
      {"\xF0\x9F\x98", r},          // cut at the end
      {"\xC0\xAF", r + r},          // overlong
      {"\xF5\x80", r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(u::utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8, IncompleteTailIsOnlyAnUnfinishedWellFormedPrefix) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"abc", 0},
      {"a\xC3", 1},
      {"a\xC3\xA9", 0},
      {"\xE2\x82", 2},
      {"\xF0\x9F\x98", 3},
      {"\xF0\x9F\x98\x80", 0},
      {"\xE0\x80", 0},  // cannot become well-formed: published now
      {"\xC0", 0},      // never a lead byte
      {"\xFF", 0},
      {"\x80\x80\x80", 0},
      {"\xED\xA0", 0},  // a surrogate
  };
  for (const auto& [in, tail] : cases) EXPECT_EQ(u::incomplete_tail(in), tail) << in;
}

}  // namespace

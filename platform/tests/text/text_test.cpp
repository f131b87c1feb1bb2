#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <platform/ascii.hpp>
#include <platform/base64.hpp>
#include <platform/hex.hpp>
#include <platform/line_hash.hpp>
#include <platform/percent.hpp>
#include <platform/replace.hpp>

namespace {

TEST(Ascii, CaseOfLettersOnly) {
  EXPECT_EQ(platform::to_ascii_lower("Content-TYPE 7 \xC3\x89"), "content-type 7 \xC3\x89");
  EXPECT_EQ(platform::to_ascii_upper("get [x]"), "GET [X]");
  EXPECT_TRUE(platform::iequals_ascii("Bearer", "bEARER"));
  EXPECT_TRUE(platform::iequals_ascii("", ""));
  EXPECT_FALSE(platform::iequals_ascii("token", "tokens"));
  EXPECT_FALSE(platform::iequals_ascii("[", "{"));  // 0x5B and 0x7B differ by the case bit
  EXPECT_FALSE(platform::iequals_ascii("\xC3\x89", "\xC3\xA9"));
}

TEST(Hex, DigitsBothWays) {
  EXPECT_EQ(platform::hex_encode(std::string_view("\x00\x01\xAB\xFF", 4)), "0001abff");
  EXPECT_EQ(platform::hex_encode(std::string_view()), "");
  const std::pair<char, int> values[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'F', 15},
                                         {'g', -1}, {'/', -1}, {':', -1}, {'@', -1}};
  for (auto [c, v] : values) EXPECT_EQ(platform::hex_value(c), v) << c;
}

TEST(Percent, DecodesEscapesAndKeepsStrayPercents) {
  struct Case {
    std::string_view in;
    bool plus;
    std::string out;
  };
  const Case cases[] = {
      {"a%2Fb%20c", false, "a/b c"},
      {"%zz%4", false, "%zz%4"},
      {"a+b%e2%82%AC", false, "a+b\xe2\x82\xac"},
      {"%", false, "%"},
      {"%%41%", false, "%A%"},
      {"100%", false, "100%"},
      {"%00", false, std::string("\0", 1)},
      {"%FF", false, "\xFF"},  // bytes, not checked for UTF-8
      {"a+b%2B", true, "a b+"},
      {"", true, ""},
      {"caf\xC3\xA9/x", false, "caf\xC3\xA9/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::percent_decode(c.in, c.plus), c.out) << c.in;
}

TEST(Percent, EncodedSizeCountsThreeForAllButUnreservedBytes) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"", 0},    {"aZ09-._~", 8}, {"a b", 5}, {"a/b", 5}, {"caf\xC3\xA9", 9},
      {"%41", 5}, {"!*'()", 15},
  };
  for (auto [in, size] : cases) EXPECT_EQ(platform::percent_encoded_size(in), size) << in;
}

TEST(Base64, EncodesPadded) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {std::string_view("\xFF\xFE", 2), "//4="},
      {std::string_view("\xFF\xFE\x00\x61", 4), "//4AYQ=="},
  };
  for (auto [bytes, text] : cases) {
    EXPECT_EQ(platform::base64_encode(bytes), text);
    EXPECT_EQ(platform::base64_decode(text), std::string(bytes)) << text;
  }
}

TEST(Base64, DecodesCanonicalTextOnly) {
  for (std::string_view bad : {"Zg", "Zg=", "Zm8", "Z===", "====", "Zm9v\n", " Zm9v", "Zm9v====",
                               "Zh==",  // bits after the last byte
                               "Zm9=",  // likewise
                               "Zm-v", "Zm_v", "Z=g=", "=Zg="}) {
    EXPECT_EQ(platform::base64_decode(bad), std::nullopt) << bad;
  }
}

TEST(LineHash, LowSixteenBitsOfTheCrc) {
  // CRC-32 (IEEE) of "hello" is 0x3610a686.
  EXPECT_EQ(platform::line_hash("hello"), 0xa686);
  EXPECT_EQ(platform::line_hash(""), 0);
  EXPECT_EQ(platform::line_address(12, 0xa686), "12|a686|");
  EXPECT_EQ(platform::line_address(1, 0x000f), "1|000f|");
}

}  // namespace

TEST(Replace, EveryOccurrenceLeftToRightNotSearchedAgain) {
  struct Case {
    std::string_view text, from, to, want;
  };
  const Case cases[] = {
      {"", "{f}", "x", ""},
      {"{f}", "{f}", "", ""},
      {"a{f}b{f}", "{f}", "<{f}>", "a<{f}>b<{f}>"},
      {"{{f}}", "{f}", "f", "{f}"},
      {"aaa", "aa", "b", "ba"},
      {"no match", "{f}", "x", "no match"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::replaced_all(c.text, c.from, c.to), c.want) << c.text;
  }
  // A text of many occurrences is made in one pass, not moved along once for each.
  std::string many;
  for (int i = 0; i < 400000; ++i) many += "{connection_file} ";
  const std::string out = platform::replaced_all(many, "{connection_file}", "/tmp/kernel-x.json");
  ASSERT_EQ(out.size(), std::size_t{400000} * 19);
  EXPECT_EQ(out.substr(out.size() - 19), "/tmp/kernel-x.json ");
}
